#pragma once
// A mutex shared by a link's loop thread and the threads that hand it work
// (a window's render thread, a mixing thread, a request's thread). The loop
// thread takes it as any mutex, for moments. A thread handing work over takes
// it within kBound and, when the loop thread has not let go by then (stopped
// while holding it: by a debugger, or starved for good), drops what it was
// handing over instead of stopping with it. After one such bound the hand-offs
// only try, until one gets the mutex again: a loop that stays stuck costs its
// own output, not a wait per picture.
//
// Any thread; lock() and unlock() make it usable with std::lock_guard, and
// std::condition_variable_any.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class HandOffMutex {
public:
    // Far beyond the moments the loop thread holds it, also on a loaded
    // machine; short beside a picture's time on a window's render thread.
    static constexpr std::chrono::milliseconds kBound { 250 };

    // Held is a flag: the inner mutex is held only inside these calls, never
    // while a caller holds this one, so a thread stopped holding this one
    // does not stop the bounded waits for it.
    void lock()
    {
        std::unique_lock<std::mutex> inner(m_inner);
        m_free.wait(inner, [this] { return !m_held; });
        m_held = true;
    }
    bool try_lock()
    {
        const std::lock_guard<std::mutex> inner(m_inner);
        if (m_held)
            return false;
        m_held = true;
        return true;
    }
    void unlock()
    {
        {
            const std::lock_guard<std::mutex> inner(m_inner);
            m_held = false;
        }
        m_free.notify_all();
    }

    // True with the mutex held; false when it stayed taken past the bound.
    bool lockForHandOff()
    {
        if (m_stalled.load()) {
            if (!try_lock())
                return false;
            m_stalled = false;
            return true;
        }
        std::unique_lock<std::mutex> inner(m_inner);
        if (!m_free.wait_for(inner, kBound, [this] { return !m_held; })) {
            m_stalled = true;
            return false;
        }
        m_held = true;
        return true;
    }

private:
    std::mutex m_inner;
    std::condition_variable m_free;
    bool m_held = false; // under m_inner
    std::atomic<bool> m_stalled { false };
};

// Holds a HandOffMutex taken for a hand-off, when it could be.
class HandOffLock {
public:
    explicit HandOffLock(HandOffMutex& mutex)
        : m_mutex(mutex)
        , m_owns(mutex.lockForHandOff())
    {
    }
    ~HandOffLock()
    {
        if (m_owns)
            m_mutex.unlock();
    }
    HandOffLock(const HandOffLock&) = delete;
    HandOffLock& operator=(const HandOffLock&) = delete;

    explicit operator bool() const { return m_owns; }

private:
    HandOffMutex& m_mutex;
    const bool m_owns;
};
