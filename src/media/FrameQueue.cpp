#include "FrameQueue.h"

#include "VideoFrame.h"

#include "base/Clock.h"

#include <algorithm>
#include <atomic>

#include <utility>

void FrameQueue::addNewFrame(std::shared_ptr<VideoFrame> newFrame)
{
    std::shared_ptr<VideoFrame> replaced;
    {
        QMutexLocker lock(&frame_mutex);
        if (!requested)
            return;
        replaced = std::exchange(frame, std::move(newFrame));
    }
    // The older frame (and its slot) goes outside the lock when nobody else holds it.
}

std::shared_ptr<VideoFrame> FrameQueue::getFrameData()
{
    QMutexLocker lock(&frame_mutex);
    requested = true;
    return frame;
}

bool FrameQueue::isRequested() const
{
    QMutexLocker lock(&frame_mutex);
    return requested;
}

bool FrameQueue::holds(const std::shared_ptr<VideoFrame>& candidate) const
{
    QMutexLocker lock(&frame_mutex);
    return candidate && frame == candidate;
}

void FrameQueue::destroy()
{
    std::shared_ptr<VideoFrame> dropped;
    QMutexLocker lock(&frame_mutex);
    dropped.swap(frame);
}

namespace {

// Beyond a take's own length: the wait for the new source's first picture
// (about a second) and the passes that carry it out, late on a busy machine.
constexpr int64_t kTakeGraceMs = 3000;

// One count for every queue: a serial names one take, even across the
// queues a program gets anew when its bus window is rebuilt.
std::atomic<unsigned> lastTakeSerial { 0 };

} // namespace

bool FrameQueue::getTakeState() const
{
    QMutexLocker lock(&take_mutex);
    return takeState && monotonicMs() < takeDeadlineMs;
}

void FrameQueue::setTakeState(bool state)
{
    if (state) {
        beginTake(0);
        return;
    }
    QMutexLocker lock(&take_mutex);
    takeState = false;
}

int FrameQueue::beginTake(int64_t lastsMs)
{
    // Positive, so that 0 stays "no take" and a serial fits where scripts carry it.
    int serial;
    do {
        serial = int(++lastTakeSerial & 0x7fffffffu);
    } while (serial == 0);
    QMutexLocker lock(&take_mutex);
    takeState = true;
    takeDeadlineMs = monotonicMs() + std::max<int64_t>(lastsMs, 0) + kTakeGraceMs;
    takeSerial = serial;
    return serial;
}

void FrameQueue::endTake(int serial)
{
    QMutexLocker lock(&take_mutex);
    if (serial == takeSerial)
        takeState = false;
}

void FrameQueue::stopTake()
{
    QMutexLocker lock(&take_mutex);
    takeState = false;
    stoppedSerial = takeSerial;
}

bool FrameQueue::takeStopped(int serial) const
{
    QMutexLocker lock(&take_mutex);
    return serial != 0 && serial == stoppedSerial;
}

bool FrameQueue::takeFlagSet() const
{
    QMutexLocker lock(&take_mutex);
    return takeState;
}

bool FrameQueue::getIsTaking() const
{
    QMutexLocker lock(&frame_mutex);
    return isTaking;
}

void FrameQueue::setIsTaking(bool taking)
{
    QMutexLocker lock(&frame_mutex);
    isTaking = taking;
}
