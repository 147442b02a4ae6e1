/*
 * Keeps one shared FrameQueue per program id, plus the set of programs whose bus window does not
 * draw, both under one mutex. ofBus picks the program or the preview instance by bus id.
 */
#include "FrameQueueRegistry.h"

#include "PreviewFrame.h"
#include "ProgramFrame.h"
#include "base/BusIds.h"
#include "media/FrameQueue.h"

std::shared_ptr<FrameQueue> FrameQueueRegistry::getFrame(const QString& pro_id)
{
    QMutexLocker lock(&queues_mutex);
    // operator[] inserts an empty pointer for an unknown id, which is filled in below under the
    // same lock, so concurrent callers all receive one queue.
    std::shared_ptr<FrameQueue>& queue = queues[pro_id];
    if (!queue)
        queue = std::make_shared<FrameQueue>();
    return queue;
}

std::shared_ptr<FrameQueue> FrameQueueRegistry::findFrame(const QString& pro_id)
{
    QMutexLocker lock(&queues_mutex);
    return queues.value(pro_id);
}

void FrameQueueRegistry::removeItem(const QString& pro_id)
{
    // Declared before the locker so it is destroyed after the lock is released, and a queue whose
    // last reference this was is freed outside the lock.
    std::shared_ptr<FrameQueue> removed;
    QMutexLocker lock(&queues_mutex);
    removed = queues.take(pro_id);
}

void FrameQueueRegistry::setDrawn(const QString& pro_id, bool drawn)
{
    QMutexLocker lock(&queues_mutex);
    if (drawn)
        undrawn.remove(pro_id);
    else
        undrawn.insert(pro_id);
}

bool FrameQueueRegistry::isDrawn(const QString& pro_id) const
{
    QMutexLocker lock(&queues_mutex);
    return !undrawn.contains(pro_id);
}

FrameQueueRegistry* FrameQueueRegistry::ofBus(const QString& bus)
{
    if (bus == BusId::pgm())
        return ProgramFrame::instance();
    if (bus == BusId::pvw())
        return PreviewFrame::instance();
    return nullptr;
}
