#pragma once
// Posts from one thread to another held at their last step, the wake-up of
// the receiving thread's event loop, as a busy machine may hold a thread
// anywhere: how a test shows whether a thread can end while a post to it is
// still under way (the post's wake-up would then touch the event loop that
// the thread's end took down).
//
// The event loops are watched through the GLib calls Qt's event dispatcher
// makes. The definitions of those calls below come before GLib's for the
// whole test program and pass every call on: include this header in one
// source file of a program only.
#include "TimeBudget.h"

#include <QByteArray>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

namespace testsupport {

template <typename F> F nextDefinition(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The event loops of the threads of one name, and the posts held at their
// wake-ups while armed.
class HeldWakeUps {
public:
    static HeldWakeUps& instance()
    {
        static HeldWakeUps held;
        return held;
    }

    // From now on, posts to the loops of the threads named name (as the
    // kernel keeps it, its first 15 characters) are held, once such a loop
    // was seen turning, and counted afresh; an empty name disarms and keeps
    // the counts.
    void arm(const QByteArray& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_name = name.left(15);
        m_armed = !name.isEmpty();
        if (!m_armed)
            return;
        m_loops.clear();
        m_postsHeld = m_endedUnderAPost = m_notSettled = 0;
    }
    // How many loops of the threads named so were seen turning.
    int loopsSeen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(m_loops.size());
    }
    int postsHeld()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_postsHeld;
    }
    int endedUnderAPost()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_endedUnderAPost;
    }
    int notSettled()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notSettled;
    }

    // The loop of the calling thread turns.
    void turned(GMainContext* context)
    {
        if (!m_armed)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!onWatchedThread())
            return;
        ++m_loops[context].turns;
        m_changed.notify_all();
    }
    // Its loop is being taken down: the thread's end deletes its dispatcher.
    void ending(GMainContext* context)
    {
        if (!m_armed)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!onWatchedThread())
            return;
        m_loops[context].ended = true;
        m_changed.notify_all();
    }
    // Whether the wake-up of context may go on: held, when armed and it ends
    // a post from another thread to a watched loop, until that loop has
    // turned twice (it has taken the post by then) or has ended; false when
    // it ended, since the wake-up would touch what its end took down.
    bool mayWake(GMainContext* context)
    {
        if (!m_armed || !fromAPost())
            return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (onWatchedThread())
            return true;
        const auto found = m_loops.find(context);
        if (found == m_loops.end())
            return true;
        ++m_postsHeld;
        const long from = found->second.turns;
        const bool settled = m_changed.wait_for(lock, std::chrono::milliseconds(testsupport::budgetMs(10000)),
            [&] { return m_loops[context].ended || m_loops[context].turns >= from + 2; });
        if (!settled)
            ++m_notSettled;
        if (!m_loops[context].ended)
            return true;
        ++m_endedUnderAPost;
        return false;
    }

private:
    struct Loop {
        long turns = 0;
        bool ended = false;
    };

    // A QThread is named before its loop first turns. Under m_mutex.
    bool onWatchedThread() const
    {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        return m_name == name;
    }

    // Called (through the dispatcher's wake-up) from QCoreApplication::postEvent.
    static bool fromAPost()
    {
        static void* const postEvent = ::dlsym(RTLD_DEFAULT, "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
        void* frames[6];
        const int count = ::backtrace(frames, 6);
        for (int i = 1; i < count; ++i) {
            Dl_info info {};
            if (::dladdr(frames[i], &info) && info.dli_saddr == postEvent)
                return true;
        }
        return false;
    }

    std::atomic<bool> m_armed { false };
    std::mutex m_mutex;
    QByteArray m_name;
    std::condition_variable m_changed;
    std::map<GMainContext*, Loop> m_loops; // the watched loops seen turning
    int m_postsHeld = 0;
    int m_endedUnderAPost = 0;
    int m_notSettled = 0;
};

} // namespace testsupport

extern "C" {

gboolean g_main_context_iteration(GMainContext* context, gboolean mayBlock)
{
    static const auto real
        = testsupport::nextDefinition<gboolean (*)(GMainContext*, gboolean)>("g_main_context_iteration");
    testsupport::HeldWakeUps::instance().turned(context);
    return real(context, mayBlock);
}

void g_main_context_pop_thread_default(GMainContext* context)
{
    static const auto real = testsupport::nextDefinition<void (*)(GMainContext*)>("g_main_context_pop_thread_default");
    testsupport::HeldWakeUps::instance().ending(context);
    real(context);
}

void g_main_context_wakeup(GMainContext* context)
{
    static const auto real = testsupport::nextDefinition<void (*)(GMainContext*)>("g_main_context_wakeup");
    if (testsupport::HeldWakeUps::instance().mayWake(context))
        real(context);
}

} // extern "C"
