#pragma once
// ProcessExit: how the process ends when its orderly shutdown cannot run as
// written: a library calls exit() in the middle of the run, a thread does
// not stop, or the shutdown does not finish at all.
//
// exit() runs what was registered for the end of the process on the thread
// that called it, the destructors of the process-wide objects (controller,
// servers) among them. Qt's X integration and Xlib call exit() when the X
// connection breaks: on the GUI thread from inside the event loop, or on a
// render thread. Those destructors would then tear objects down under the
// threads they live on, and wait for those threads for ever. From guard()
// on, an exit() gets no further than this class:
//  - on the GUI thread, which can never return to its event loop, it runs
//    the rescue (the pending state files written, within a bound), writes
//    the log and ends the process with the status exit() was given;
//  - on another thread it asks for the orderly shutdown and holds that
//    thread; the GUI thread shuts down and finish() ends the process.
//
// Every stop request (a signal, the main window closed, a lost display, such
// an exit()) starts the watchdog: a process that has not ended
// kShutdownLimitMs after the first is not going to, and the watchdog ends it
// with status 1, or with the restart status once a restart was asked for
// (a launcher waits to start the application again, however this run ends).
// It watches until the process has ended: the log's last lines, written on
// a disk that may stall, and the application object's destructor, which
// waits for the threads of Qt's global pool and its X connection, are on
// its clock too.
//
// The orderly shutdown has one deadline of its own, kTeardownLimitMs after
// the first stop request, well inside the watchdog's: every wait of the
// teardown takes its own bound or what is left of that deadline, whichever
// is shorter (boundMs), so stuck threads do not add up their bounds.
//
// A thread that does not stop within its bound is logged by name and left
// running (waitForThread, leftBehind); the process then ends in finish()
// without its exit handlers, which would destroy the thread's objects under
// it, and the orderly shutdown deletes nothing the thread may still use
// (threadLeftBehind). Such a thread, and a state file the stop could not
// store (notStored), make the run end with kIncompleteStatus instead of 0,
// with one line on stderr that says which. A thread that waits only on
// something outside the process and owns everything it touches (a local
// playback whose sound server stopped answering) is let go instead, by its
// owner: nothing of ours waits for it or deletes what it uses, so it counts
// neither against the run's status nor against its exit handlers.
//
// After the orderly shutdown the process ends in end() without the static
// destructors of the libraries: Qt's sound client aborts in them now and
// then.
//
// Threads: startWatchdog, guard, finish and end are main's, on the GUI thread;
// stopRequested may be called from a signal handler; the rest from any
// thread. The watchdog thread is started by startWatchdog and runs until the
// process ends (a sanitized build joins it before its leak check, in end()).
#include <QString>

#include <functional>

class QThread;

class ProcessExit {
public:
    // Generous: a big show's orderly shutdown on a loaded machine takes tens
    // of seconds; one that takes longer waits for something that never comes.
    static constexpr int kShutdownLimitMs = 60000;
    // How long a thread of our own may take to stop at shutdown.
    static constexpr int kThreadStopMs = 5000;
    // How long a thread of our own may take to stop while the process runs
    // on (a window that goes with its program): a pass on a loaded machine
    // may take seconds, and a thread left behind then is kept, with all it
    // may touch, for the rest of the run, which ends as incomplete.
    static constexpr int kThreadStopRunningMs = 30000;
    // Every wait of the orderly shutdown ends this long after the first stop
    // request: a stuck thread is given up in time for the rest to end in
    // order, long before the watchdog.
    static constexpr int kTeardownLimitMs = 30000;
    // What a wait gets once that deadline has passed: enough for a thread
    // that is on its way out, nothing for one that is stuck.
    static constexpr int kAfterDeadlineMs = 200;
    // The status of a run whose shutdown left a thread behind or a state
    // file unstored. Not the restart status: the launcher ends with it.
    static constexpr int kIncompleteStatus = 1;

    // Starts the watchdog thread, idle until the first stop request (at
    // once when one came before). Called after the launcher's mark is
    // taken: that changes the environment, which is done before any thread
    // exists.
    static void startWatchdog(int limitMs = kShutdownLimitMs);
    // A stop was requested; the watchdog's time runs from the first one, or
    // from its start when that came later. Async-signal-safe, also before
    // startWatchdog.
    static void stopRequested();

    // How long a teardown wait whose own bound is ms may take: ms, or what is
    // left until the shutdown's deadline (at least kAfterDeadlineMs) once a
    // stop was requested.
    static int boundMs(int ms);
    // How long a thread of our own may take to stop now: kThreadStopMs within
    // the shutdown's deadline (boundMs) once a stop was requested, and
    // kThreadStopRunningMs while the process runs on.
    static int threadStopMs();
    // A restart was asked for and a launcher waits for status to start the
    // application again: every end of the process from now on, the
    // watchdog's included, ends with it.
    static void setRestartStatus(int status);

    // From now on an exit() from anywhere ends the process as described
    // above. rescue runs on the GUI thread and must be bounded; requestStop
    // asks the GUI thread for the orderly shutdown from another thread.
    // Called once start-up has made the process-wide objects: what is made
    // later registers its teardown after this and would run before it.
    static void guard(std::function<void()> rescue, std::function<void()> requestStop);

    // Waits up to boundMs(ms) for thread to finish; when it does not, logs
    // its name and leaves it running: the caller must then not delete it (nor
    // the objects living on it), and the process ends in finish().
    static bool waitForThread(QThread& thread, int ms = kThreadStopMs);
    // For threads that are no QThread: name did not stop within ms.
    static void leftBehind(const QString& name, int ms);
    // The shutdown gave up storing file: the run's status says so.
    static void notStored(const QString& file);
    // Whether a thread was left behind: whatever it may touch must then
    // stay until the process ends in finish(), deleted by nobody.
    static bool threadLeftBehind();
    // The process is to end in finish() without its exit handlers, for why
    // (the first reason given is logged).
    static void skipExitHandlers(const QString& why);

    // The end of main, after the orderly shutdown: works out the run's
    // status (status, kIncompleteStatus instead of 0 when a thread was left
    // or a file not stored, the restart status when one was asked for),
    // writes the log's last lines and ends it (ZTLogger::logUninit), and
    // returns the status when the process may go on through its exit
    // handlers, the watchdog still watching. When a thread was left behind or
    // is held in exit(), or they are to be skipped, it ends the process here
    // instead, once the log is written (with the held exit()'s status when
    // there is no other).
    static int finish(int status);
    // The very end of main, once the orderly shutdown has run and what it
    // made is gone: ends the process with status without the static
    // destructors of the libraries. Qt's sound-server plug-in, torn down
    // among them, disconnects from the server while the client library's
    // own thread still runs, without the lock that thread holds, and now and
    // then the library then fails the check of its main loop and aborts the
    // process, after everything was stored. Here the threads settle as at
    // exit, a sanitized build runs its leak check as at exit (what a static
    // object holds counts as reachable), and what stdio holds is written.
    [[noreturn]] static void end(int status);
};
