/*
 * Implements the process-wide driver lock as one recursive timed mutex, with a per-thread depth
 * counting nested holds and process-wide counters for the record. Hold locks the mutex and raises
 * the depth. Only the thread's outermost entry counts a hold and marks it inside, and only its
 * last exit clears that mark. Release unlocks every nested level at once and, on leaving its
 * scope, relocks as many and restores the depth.
 */
#include "GlDriverLock.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

std::recursive_timed_mutex& driverMutex()
{
    static std::recursive_timed_mutex mutex;
    return mutex;
}

std::atomic<int> inside { 0 };
std::atomic<int64_t> holds { 0 };
std::atomic<int64_t> overlaps { 0 };
thread_local int depth = 0;

// The calling thread comes to hold the lock, or lets it go, at depth 0.
void firstIn()
{
    holds.fetch_add(1, std::memory_order_relaxed);
    // inside counts threads past their outermost entry, so a prior value above 0 means another
    // thread was already inside: 0 gives no overlap, 1 gives one.
    if (inside.fetch_add(1) != 0)
        overlaps.fetch_add(1, std::memory_order_relaxed);
}

void lastOut()
{
    inside.fetch_sub(1);
}

} // namespace

GlDriverLock::Hold::Hold()
    : Hold(-1)
{
}

GlDriverLock::Hold::Hold(int waitMs)
{
    if (waitMs < 0)
        driverMutex().lock();
    else if (!driverMutex().try_lock_for(std::chrono::milliseconds(waitMs)))
        return;
    entered();
}

void GlDriverLock::Hold::entered()
{
    owned = true;
    if (depth++ == 0)
        firstIn();
}

GlDriverLock::Hold::~Hold()
{
    if (!owned)
        return;
    if (--depth == 0)
        lastOut();
    driverMutex().unlock();
}

GlDriverLock::Release::Release()
    : released(depth)
{
    if (released == 0)
        return;
    depth = 0;
    lastOut();
    // The mutex is unlocked once per level, because a recursive mutex stays taken until every
    // nested lock is undone: depth 3 needs three unlocks.
    for (int i = 0; i < released; ++i)
        driverMutex().unlock();
}

GlDriverLock::Release::~Release()
{
    if (released == 0)
        return;
    for (int i = 0; i < released; ++i)
        driverMutex().lock();
    depth = released;
    firstIn();
}

GlDriverLock::Record GlDriverLock::record()
{
    Record out;
    out.holds = holds.load(std::memory_order_relaxed);
    out.overlaps = overlaps.load(std::memory_order_relaxed);
    return out;
}

bool GlDriverLock::heldHere()
{
    return depth > 0;
}
