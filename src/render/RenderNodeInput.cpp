/*
 * Holds what an item hands its render node: frame slots, look values, names and coordinates under
 * m_mutex, and the per-pass callback under its own m_passMutex. The setters raise m_changed only
 * when a value or picture differs from the last one handed in, and takeChanged reads and lowers it
 * in one step. The node copies the slots with peekFrames or empties them with takeFrames.
 * runPassAhead and runPassOnce share m_ranAhead, so a pass run ahead is not run a second time.
 */
#include "RenderNodeInput.h"

#include "media/VideoFrame.h"

#include <utility>

// Must hold m_mutex.
void RenderNodeInput::setStates(int current, int next, int rendered)
{
    // Only a different state marks a change, so setting the same states again on every pass leaves
    // m_changed alone.
    if (current != m_frames.currentState || next != m_frames.nextState || rendered != m_frames.renderedState)
        m_changed = true;
    m_frames.currentState = current;
    m_frames.nextState = next;
    m_frames.renderedState = rendered;
}

void RenderNodeInput::setVideo(std::shared_ptr<VideoFrame> frame)
{
    // Declared before the lock guard, so the replaced frames are released only after m_mutex is
    // unlocked.
    Frames dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A bus tile hands in the holder's picture on every pass: the same one
    // again changes nothing.
    if (m_lastRendered.lock() != frame)
        m_changed = true;
    m_lastRendered = frame;
    m_lastCurrent.reset();
    m_lastNext.reset();
    // A null frame, as clearPicture passes, leaves all three slots kCleared.
    setStates(kCleared, kCleared, frame ? kSet : kCleared);
    dropped.current = std::move(m_frames.current);
    dropped.next = std::move(m_frames.next);
    // The new picture goes into the rendered slot, and the one it replaces goes to the local so it
    // is released after the lock.
    dropped.rendered = std::exchange(m_frames.rendered, std::move(frame));
}

// Returns false when either frame is null, so the incoming one is kept. For example, waiting
// timecode 100 against incoming 90 returns true and the incoming frame is dropped; with equal
// timecodes the timestamps decide.
bool RenderNodeInput::olderThanWaiting(const VideoFramePtr& waiting, const VideoFramePtr& incoming)
{
    if (!waiting || !incoming)
        return false;
    const int64_t waitingCode = waiting->frame.timecode;
    const int64_t incomingCode = incoming->frame.timecode;
    if (waitingCode != incomingCode)
        return waitingCode > incomingCode;
    return int64_t(waiting->frame.timestamp) > int64_t(incoming->frame.timestamp);
}

void RenderNodeInput::setVideo(VideoFramePtr frame)
{
    VideoFramePtr replaced;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A dropped frame leaves the slot, its state and m_changed as they were.
    if (olderThanWaiting(m_frames.current, frame))
        return;
    if (m_lastCurrent.lock() != frame)
        m_changed = true;
    m_lastCurrent = frame;
    // Only the current slot's state moves to kSet; the next and rendered states are passed through
    // unchanged.
    setStates(kSet, m_frames.nextState, m_frames.renderedState);
    replaced = std::exchange(m_frames.current, std::move(frame));
}

void RenderNodeInput::setNextVideo(VideoFramePtr frame)
{
    VideoFramePtr replaced;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (olderThanWaiting(m_frames.next, frame))
        return;
    if (m_lastNext.lock() != frame)
        m_changed = true;
    m_lastNext = frame;
    setStates(m_frames.currentState, kSet, m_frames.renderedState);
    replaced = std::exchange(m_frames.next, std::move(frame));
}

void RenderNodeInput::clearNextVideo()
{
    VideoFramePtr dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastNext.reset();
    setStates(m_frames.currentState, kCleared, m_frames.renderedState);
    dropped = std::move(m_frames.next);
}

void RenderNodeInput::clearPicture()
{
    setVideo(std::shared_ptr<VideoFrame>());
}

void RenderNodeInput::setAlpha(float alpha)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_look.alpha != alpha)
        m_changed = true;
    m_look.alpha = alpha;
}

void RenderNodeInput::setTransitionEffect(int type)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_look.transitionType != type)
        m_changed = true;
    m_look.transitionType = type;
}

void RenderNodeInput::setWin_type(const QString& type)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_winType = type;
}

void RenderNodeInput::setAngle(int angle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_look.angle != angle)
        m_changed = true;
    m_look.angle = angle;
}

void RenderNodeInput::setSourceName(const QString& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sourceName = name;
}

void RenderNodeInput::setOption(const RenderOptions& options)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_look.options != options)
        m_changed = true;
    m_look.options = options;
}

void RenderNodeInput::updateCoordinateSystem(
    double winW, double winH, double offset, double itemX, double itemY, double width, double height)
{
    // A window of zero or negative size is ignored, which also keeps the divisions below from
    // dividing by zero.
    if (winW <= 0 || winH <= 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_coordinates[0] = offset;
    // The item centre as a position from -1 to 1 across the window. For example, winW 1920, itemX
    // 0 and width 960 give (480 - 960) / 960 = -0.5.
    m_coordinates[1] = (itemX + width / 2 - winW / 2) / (winW / 2);
    // Y grows upward here, and offset moves the item down.
    m_coordinates[2] = (winH / 2 - (itemY + height / 2 + offset)) / (winH / 2);
    m_coordinates[3] = width / winW;
    m_coordinates[4] = height / winH;
}

RenderNodeInput::Frames RenderNodeInput::peekFrames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The copy shares the frames, so the slots stay filled for the next takeFrames.
    return m_frames;
}

RenderNodeInput::Frames RenderNodeInput::takeFrames()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Frames taken;
    taken.current = std::move(m_frames.current);
    taken.next = std::move(m_frames.next);
    taken.rendered = std::move(m_frames.rendered);
    m_frames.current.reset();
    m_frames.next.reset();
    m_frames.rendered.reset();
    // The states are copied, not reset, so the node still sees what was last handed in.
    taken.currentState = m_frames.currentState;
    taken.nextState = m_frames.nextState;
    taken.renderedState = m_frames.renderedState;
    return taken;
}

RenderNodeInput::Look RenderNodeInput::look() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_look;
}

QString RenderNodeInput::winType() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_winType;
}

QString RenderNodeInput::sourceName() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sourceName;
}

void RenderNodeInput::setPassCallback(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(m_passMutex);
    m_callback = std::move(callback);
}

void RenderNodeInput::enablePass()
{
    m_callbackEnabled = true;
}

// Disabled first, then waited for: a pass that starts after the flag is down
// sees it and skips the callback, one that started before has the pass lock.
void RenderNodeInput::disablePass()
{
    m_callbackEnabled = false;
    // Taking and at once releasing the pass lock blocks until a pass already in progress returns.
    std::lock_guard<std::mutex> wait(m_passMutex);
}

void RenderNodeInput::clearPassCallback()
{
    m_callbackEnabled = false;
    // Declared before the lock, so the old callback and its captures are destroyed after
    // m_passMutex is unlocked.
    std::function<void()> cleared;
    std::lock_guard<std::mutex> lock(m_passMutex);
    cleared.swap(m_callback);
}

void RenderNodeInput::runPass()
{
    std::lock_guard<std::mutex> lock(m_passMutex);
    if (!m_callback || !m_callbackEnabled)
        return;
    m_inPass = true;
    m_callback();
    m_inPass = false;
}

void RenderNodeInput::runPassAhead()
{
    runPass();
    // Set even when the callback was skipped, so the next runPassOnce still does nothing.
    m_ranAhead = true;
}

void RenderNodeInput::dropPassAhead()
{
    m_ranAhead = false;
}

void RenderNodeInput::runPassOnce()
{
    // The exchange lowers the flag, so one pass run ahead skips exactly one runPassOnce.
    if (!m_ranAhead.exchange(false))
        runPass();
}

bool RenderNodeInput::takeChanged()
{
    // Reading and lowering in one step keeps a change made between the two from being lost.
    return m_changed.exchange(false);
}
