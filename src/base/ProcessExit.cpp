#include "ProcessExit.h"

#include "LogOnce.h"
#include "ProcessSetup.h"
#include "ThreadCheck.h"
#include "ZTLogger.h"

#include <QDebug>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The watchdog sleeps on this semaphore: posted by every stop request (a
// signal handler may post it) and once more by finish. The handlers are
// installed before the watchdog exists: a request posts only once g_wakeReady
// says the semaphore is initialised, and one that came earlier is noted in
// g_stopRequested and posted by startWatchdog.
sem_t g_wake;
std::atomic<bool> g_wakeReady { false };
std::atomic<bool> g_stopRequested { false };
std::atomic<bool> g_watchdogStarted { false };
std::atomic<bool> g_finished { false };
// Not a static object: an exit() before finish() would destroy it joinable.
std::thread* g_watchdog = nullptr;

std::atomic<bool> g_guarded { false };
std::function<void()> g_rescue;
std::function<void()> g_requestStop;
std::atomic<bool> g_rescuing { false };
std::atomic<bool> g_held { false };
std::atomic<int> g_heldStatus { 1 };
// Why the process is to end in finish() without its exit handlers; set on
// the GUI thread, or by leftBehind on whichever thread waited.
std::atomic<bool> g_withoutHandlers { false };
QString g_withoutHandlersWhy;
std::atomic<bool> g_threadLeftBehind { false };

QString currentThreadName()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return QString::fromLocal8Bit(name);
}

// Without the exit handlers: _exit leaves what stdio buffers unwritten.
[[noreturn]] void endProcess(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

void watch(int limitMs)
{
    pthread_setname_np(pthread_self(), "exit watchdog");
    while (::sem_wait(&g_wake) != 0 && errno == EINTR) { }
    if (g_finished)
        return;
    timespec deadline {};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += limitMs / 1000;
    deadline.tv_nsec += long(limitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // Later stop requests post too; the time still runs from the first.
    while (!g_finished) {
        if (::sem_clockwait(&g_wake, CLOCK_MONOTONIC, &deadline) != 0 && errno == ETIMEDOUT)
            break;
    }
    if (g_finished)
        return;
    qCCritical(logOnce).noquote() << "shutdown not finished" << limitMs
                                  << "ms after the stop request: ending the process now";
    std::fprintf(
        stderr, "Panoptra_Pro: shutdown not finished %d ms after the stop request: ending the process now\n", limitMs);
    // The log's writer is woken by the line and writes it within moments;
    // nothing else may be waited for here.
    ::usleep(300 * 1000);
    endProcess(1);
}

// Registered for the end of the process, so that it runs before the
// destructors of everything made before guard().
void onExit(int status, void*)
{
    if (!g_guarded)
        return;
    if (onMainThread()) {
        // The rescue itself may end in another exit(): then nothing more.
        if (g_rescuing.exchange(true))
            endProcess(status);
        ProcessExit::stopRequested();
        qCCritical(logOnce).noquote() << "exit(" << status
                                      << ") called on the GUI thread before the orderly shutdown finished: writing the"
                                         " pending state and ending the process without its exit handlers";
        if (g_rescue)
            g_rescue();
        ZTLogger::getInstance()->logUninit();
        endProcess(status);
    }
    g_heldStatus = status;
    g_held = true;
    ProcessExit::stopRequested();
    qCCritical(logOnce).noquote()
        << "exit(" << status << ") called on thread" << currentThreadName()
        << "before the orderly shutdown finished: the thread is held and the application shuts down"
           " in order";
    if (g_requestStop)
        g_requestStop();
    for (;;)
        ::pause();
}

} // namespace

void ProcessExit::startWatchdog(int limitMs)
{
    if (g_watchdogStarted.exchange(true))
        return;
    ::sem_init(&g_wake, 0, 0);
    g_wakeReady = true;
    g_watchdog = new std::thread(watch, limitMs);
    // Read after g_wakeReady is set, as stopRequested sets g_stopRequested
    // before it reads g_wakeReady: a request that saw no semaphore is seen
    // here (one seen by both posts twice, which the watchdog takes as one).
    if (g_stopRequested)
        ::sem_post(&g_wake);
}

void ProcessExit::stopRequested()
{
    g_stopRequested = true;
    if (g_wakeReady)
        ::sem_post(&g_wake);
}

void ProcessExit::guard(std::function<void()> rescue, std::function<void()> requestStop)
{
    g_rescue = std::move(rescue);
    g_requestStop = std::move(requestStop);
    // One entry per exit() that can be under way at once: each call takes
    // the next entry of the list, and two threads that call exit() together
    // (a render thread and the GUI thread, both finding the X connection
    // broken) would otherwise take this one and a destructor.
    static bool registered = false;
    if (!registered) {
        registered = true;
        for (int i = 0; i < 4; ++i)
            ::on_exit(onExit, nullptr);
    }
    g_guarded = true;
}

bool ProcessExit::waitForThread(QThread& thread, int ms)
{
    if (thread.wait(ms))
        return true;
    leftBehind(thread.objectName().isEmpty() ? QStringLiteral("(unnamed)") : thread.objectName(), ms);
    return false;
}

void ProcessExit::leftBehind(const QString& name, int ms)
{
    qCCritical(logOnce).noquote() << "thread" << name << "did not stop within" << ms << "ms: left behind";
    g_threadLeftBehind = true;
    skipExitHandlers(QStringLiteral("a thread did not stop"));
}

bool ProcessExit::threadLeftBehind()
{
    return g_threadLeftBehind;
}

void ProcessExit::skipExitHandlers(const QString& why)
{
    static QBasicMutex mutex;
    const QMutexLocker lock(&mutex);
    if (!g_withoutHandlers.exchange(true))
        g_withoutHandlersWhy = why;
}

void ProcessExit::finish(int status)
{
    g_guarded = false;
    // The writer of the log may be stuck on a stalled disk: the watchdog
    // still watches while it is waited for. A start-up that gave up by itself
    // asked for no stop, and its end is bounded all the same.
    stopRequested();
    if (g_withoutHandlers || g_held) {
        const int code = status == 0 && g_held ? g_heldStatus.load() : status;
        qCWarning(logOnce).noquote() << "ending the process without its exit handlers, status" << code << ":"
                                     << (g_withoutHandlers ? g_withoutHandlersWhy
                                                           : QStringLiteral("a thread is held in exit()"));
        ZTLogger::getInstance()->logUninit();
        endProcess(code);
    }
    ZTLogger::getInstance()->logUninit();
    if (g_watchdogStarted) {
        g_finished = true;
        ::sem_post(&g_wake);
        g_watchdog->join();
        delete g_watchdog;
        g_watchdog = nullptr;
        g_watchdogStarted = false;
    }
}

void ProcessExit::end(int status)
{
    ProcessSetup::settleThreadsBeforeEnd();
#if defined(__SANITIZE_ADDRESS__)
    // Ends the process with the sanitizer's status when it finds a leak.
    __lsan_do_leak_check();
#endif
    endProcess(status);
}
