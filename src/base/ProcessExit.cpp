#include "ProcessExit.h"

#include "LogOnce.h"
#include "ProcessSetup.h"
#include "ThreadCheck.h"
#include "ZTLogger.h"

#include <QDebug>
#include <QMutex>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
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
// What the shutdown could not finish: the threads left behind and the state
// files not stored, by name, for the run's status line.
QBasicMutex g_incompleteMutex;
QStringList g_leftThreads;
QStringList g_unstoredFiles;

// The first stop request, in nanoseconds of the monotonic clock; 0 before.
std::atomic<int64_t> g_firstStopNs { 0 };
// The status the watchdog ends the process with; the restart status, once
// one is asked for (0 while none is).
std::atomic<int> g_watchdogStatus { 1 };
std::atomic<int> g_restartStatus { 0 };

int64_t monotonicNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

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
    const int status = g_watchdogStatus;
    qCCritical(logOnce).noquote() << "shutdown not finished" << limitMs
                                  << "ms after the stop request: ending the process now,"
                                  << "status" << status;
    std::fprintf(stderr,
        "Panoptra_Pro: shutdown not finished %d ms after the stop request: ending the process now, status %d\n",
        limitMs, status);
    // The log's writer is woken by the line and writes it within moments;
    // nothing else may be waited for here.
    ::usleep(300 * 1000);
    endProcess(status);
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
    int64_t none = 0;
    g_firstStopNs.compare_exchange_strong(none, monotonicNs());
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

int ProcessExit::threadStopMs()
{
    return g_firstStopNs != 0 ? boundMs(kThreadStopMs) : kThreadStopRunningMs;
}

int ProcessExit::boundMs(int ms)
{
    const int64_t first = g_firstStopNs;
    if (first == 0)
        return ms;
    const int64_t leftMs = (first + int64_t(kTeardownLimitMs) * 1000000LL - monotonicNs()) / 1000000LL;
    const int left = int(std::max<int64_t>(leftMs, kAfterDeadlineMs));
    return ms < 0 ? left : std::min(ms, left);
}

void ProcessExit::setRestartStatus(int status)
{
    g_restartStatus = status;
    g_watchdogStatus = status;
}

bool ProcessExit::waitForThread(QThread& thread, int ms)
{
    const int bound = boundMs(ms);
    if (thread.wait(bound < 0 ? ULONG_MAX : static_cast<unsigned long>(bound)))
        return true;
    leftBehind(thread.objectName().isEmpty() ? QStringLiteral("(unnamed)") : thread.objectName(), bound);
    return false;
}

void ProcessExit::leftBehind(const QString& name, int ms)
{
    qCCritical(logOnce).noquote() << "thread" << name << "did not stop within" << ms << "ms: left behind";
    {
        const QMutexLocker lock(&g_incompleteMutex);
        if (!g_leftThreads.contains(name))
            g_leftThreads << name;
    }
    g_threadLeftBehind = true;
    skipExitHandlers(QStringLiteral("a thread did not stop"));
}

void ProcessExit::notStored(const QString& file)
{
    const QMutexLocker lock(&g_incompleteMutex);
    if (!g_unstoredFiles.contains(file))
        g_unstoredFiles << file;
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

int ProcessExit::finish(int status)
{
    g_guarded = false;
    // What is left to do may wait for the log's writer on a stalled disk, and
    // the application object's destructor for Qt's threads: the watchdog
    // watches until the process has ended. A start-up that gave up by itself
    // asked for no stop, and its end is bounded all the same.
    stopRequested();
    int code = status == 0 && g_held ? g_heldStatus.load() : status;
    QString incomplete;
    {
        const QMutexLocker lock(&g_incompleteMutex);
        if (!g_leftThreads.isEmpty())
            incomplete = QStringLiteral("thread left running: %1").arg(g_leftThreads.join(QStringLiteral(", ")));
        if (!g_unstoredFiles.isEmpty()) {
            if (!incomplete.isEmpty())
                incomplete += QStringLiteral("; ");
            incomplete += QStringLiteral("not stored: %1").arg(g_unstoredFiles.join(QStringLiteral(", ")));
        }
    }
    if (!incomplete.isEmpty()) {
        if (code == 0)
            code = kIncompleteStatus;
        qCCritical(logOnce).noquote() << "shutdown incomplete:" << incomplete;
        std::fprintf(stderr, "Panoptra_Pro: shutdown incomplete: %s\n", qUtf8Printable(incomplete));
    }
    // The launcher starts the application again only on this status.
    if (const int restart = g_restartStatus)
        code = restart;
    if (g_withoutHandlers || g_held) {
        qCWarning(logOnce).noquote() << "ending the process without its exit handlers, status" << code << ":"
                                     << (g_withoutHandlers ? g_withoutHandlersWhy
                                                           : QStringLiteral("a thread is held in exit()"));
        ZTLogger::getInstance()->logUninit();
        endProcess(code);
    }
    ZTLogger::getInstance()->logUninit();
    return code;
}

void ProcessExit::end(int status)
{
    ProcessSetup::settleThreadsBeforeEnd();
#if defined(__SANITIZE_ADDRESS__)
    // The leak check of a sanitized build reads the whole heap, which takes
    // many seconds on a busy machine, and it is no part of the application's
    // end: the watchdog stops before it.
    if (g_watchdogStarted) {
        g_finished = true;
        ::sem_post(&g_wake);
        g_watchdog->join();
    }
    // Ends the process with the sanitizer's status when it finds a leak.
    __lsan_do_leak_check();
#endif
    endProcess(status);
}
