// A shutdown with one of the application's threads stuck still ends, within
// the shutdown's time limit, says why, and costs nothing that was stored
// before it. The thread is held by the test as a debugger holds a thread:
// the source discovery thread, while the main window is closed as a window
// manager closes it (a WM_DELETE_WINDOW message); a window's render thread,
// the display watch or the savers, while a stop signal ends the run; and the
// log's writer, at the start of a write as on a disk that stalls, while a
// stop signal ends the run. The window's close runs on the same clock as a
// signal, and the clock runs until the log's last lines are written.
#include "AppProcess.h"
#include "AppPrograms.h"
#include "HeldThread.h"
#include "TestSupport.h"
#include "WindowManagerClose.h"
#include "base/ProcessExit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <sys/syscall.h>

namespace {

using namespace apptest;
using testsupport::HeldThread;
using testsupport::SystemCall;
using testsupport::threadsNamed;
using testsupport::threadStates;

using testsupport::XcbReply;

// Asks the main window of process pid to close as a window manager does. The
// main window is the top-level window of the process that the application
// names so (WM_WINDOW_ROLE "main"); the program's output windows and the
// dialogs are others, of any size.
::testing::AssertionResult closeMainWindow(qint64 pid)
{
    int screenNumber = 0;
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> x(
        xcb_connect(nullptr, &screenNumber), &xcb_disconnect);
    if (xcb_connection_has_error(x.get()))
        return ::testing::AssertionFailure() << "no X connection";
    const xcb_atom_t pidAtom = testsupport::internAtom(x.get(), "_NET_WM_PID");
    const xcb_atom_t roleAtom = testsupport::internAtom(x.get(), "WM_WINDOW_ROLE");
    xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(x.get()));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screen);
    const XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), screen.data->root), nullptr), &std::free);
    if (!tree)
        return ::testing::AssertionFailure() << "the root window's children cannot be listed";
    const auto property = [&x](xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        const XcbReply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(x.get(), xcb_get_property(x.get(), 0, window, name, type, 0, 64), nullptr),
            &std::free);
        return reply ? QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                   xcb_get_property_value_length(reply.get()))
                     : QByteArray();
    };
    const uint32_t owner = uint32_t(pid);
    const QByteArray ownerValue(reinterpret_cast<const char*>(&owner), sizeof owner);
    const xcb_window_t* windows = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const xcb_window_t window = windows[i];
        if (property(window, pidAtom, XCB_ATOM_CARDINAL) != ownerValue
            || property(window, roleAtom, XCB_ATOM_STRING) != "main")
            continue;
        testsupport::sendWindowManagerClose(x.get(), window);
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no main window of process " << pid;
}

QString tail(const QStringList& lines)
{
    return lines.mid(std::max(0, int(lines.size()) - 25)).join("\n");
}

bool atPoll(qint64, const SystemCall& call)
{
    return testsupport::waitingForEvents(call);
}

// The file behind the first argument of call, a descriptor of process pid.
QString fileOf(qint64 pid, const SystemCall& call)
{
    return QFile::symLinkTarget(QString("/proc/%1/fd/%2").arg(pid).arg(call.entry.args[0]));
}

// A stop signal or the main window's close, once the thread is held; or a
// stop signal that brings the thread to its call (the log's writer).
enum class Stop { Signal, WindowClosed, SignalThenHeld };

// How one run is stopped with a thread held, and what its end says.
struct Case {
    const char* what;
    QByteArray thread; // its name as the kernel keeps it
    bool everyOne; // every thread of that name held at its call, or the first
    bool (*heldAt)(qint64 pid, const SystemCall& call);
    Stop stop;
    // A change the held thread is to store, asked for once it is traced
    // (and not waited for): it brings the thread to its call.
    bool renameToHold;
    // Said once, in the log or (the log's writer held) on stderr; a text the
    // log must not hold (the wrong thread named); said on stderr.
    QString inLog;
    QString notInLog;
    QString onStderr;
    // Ended by the watchdog, or within the teardown's own bounds.
    bool byWatchdog;
};

int occurrences(const QStringList& lines, const QString& text)
{
    return int(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains("\t" + text); }));
}

void runHeld(const Case& c)
{
    SCOPED_TRACE(c.what);
    QTemporaryDir home;
    const QList<quint16> ports = testsupport::distinctFreePorts(2);
    writeDeviceConfig(home.path(), ports[0], ports[1]);
    const QString show = "Show kept";
    App app(home.path());
    ASSERT_TRUE(app.waitForLogLine("show .")) << app.process.readAllStandardError().toStdString();
    ASSERT_TRUE(addProgram(ports[0], show));
    const qint64 pid = app.process.processId();
    QList<pid_t> tids;
    ASSERT_TRUE(testsupport::waitFor([&] { return !(tids = threadsNamed(pid, c.thread)).isEmpty(); }, kStartMs));
    if (!c.everyOne)
        tids = tids.mid(0, 1);
    testsupport::HeldThreads held;
    for (const pid_t tid : tids) {
        held.push_back(std::make_unique<HeldThread>(tid, [&](const SystemCall& call) { return c.heldAt(pid, call); }));
        ASSERT_TRUE(held.back()->seized()) << "the thread cannot be traced: " << std::strerror(errno);
    }
    const auto oneHeld = [&] { return testsupport::anyHeld(held); };
    httptest::Client https;
    if (c.renameToHold) {
        ASSERT_TRUE(testsupport::waitFor([&] { return https.connectTo(ports[0]); }, kStartMs));
        const QString token = servertest::login(https);
        ASSERT_FALSE(token.isEmpty());
        // The first program of a fresh home is number 1. Its answer waits
        // for the write that is held: only sent here.
        servertest::call(https, "POST", "/api/v2/program/rename.json",
            QJsonDocument(QJsonObject { { "pro_id", "1" }, { "name", "Renamed" } }).toJson(QJsonDocument::Compact),
            servertest::appHeader("admin", token), 1);
    }
    if (c.stop == Stop::WindowClosed) {
        // Held first: the shutdown would stop it otherwise.
        ASSERT_TRUE(testsupport::waitFor(oneHeld, kStartMs));
        ASSERT_TRUE(testsupport::waitFor([&] { return closeMainWindow(pid); }, kStartMs))
            << closeMainWindow(pid).message();
    } else if (c.stop == Stop::Signal) {
        ASSERT_TRUE(testsupport::waitFor(oneHeld, kStartMs));
        ASSERT_TRUE(testsupport::signalProcess(app.process, SIGTERM));
    } else {
        ASSERT_TRUE(testsupport::signalProcess(app.process, SIGTERM));
        // The shutdown's own lines bring the log's writer to a write.
        ASSERT_TRUE(testsupport::waitFor(oneHeld, kStartMs));
    }

    // The application has no time limit of its own that a test could
    // shorten: the wait is its shutdown limit and then the libraries' end.
    // Whether it ended within the teardown's own bounds shows in what it says.
    const bool ended = testsupport::waitFor(
        [&] { return testsupport::allReaped(held) && app.process.state() == QProcess::NotRunning; },
        ProcessExit::kShutdownLimitMs + kExitMs);
    const QStringList lines = app.runLogLines();
    ASSERT_TRUE(ended) << "still running after the stop; its threads:\n"
                       << threadStates(pid).toStdString() << "\nthe log ends:\n"
                       << tail(lines).toStdString();
    const QString errors = QString::fromLocal8Bit(app.process.readAllStandardError());
    const std::string end = (tail(lines) + "\nstderr:\n" + errors.right(6000)).toStdString();
    EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit) << end;
    // A failure, and not the launcher's restart.
    EXPECT_EQ(app.process.exitCode(), ProcessExit::kIncompleteStatus) << end;
    if (!c.inLog.isEmpty()) {
        EXPECT_EQ(occurrences(lines, c.inLog), 1) << end;
    }
    if (!c.notInLog.isEmpty()) {
        EXPECT_FALSE(contains(lines, c.notInLog)) << end;
    }
    EXPECT_TRUE(errors.contains(c.onStderr)) << end;
    EXPECT_EQ(errors.contains("Panoptra_Pro: shutdown not finished"), c.byWatchdog) << end;
    // The teardown ran once.
    EXPECT_LE(occurrences(lines, "BaseConfig::destroy  true"), 1) << end;

    App again(home.path());
    ASSERT_TRUE(again.waitForLogLine("show ."));
    // The program answered "ok" is there; the rename the held thread was to
    // store was never answered, and may or may not have been kept.
    const QStringList names = programNames(ports[0]);
    EXPECT_TRUE(names.contains(show) || (c.renameToHold && names.contains("Renamed")))
        << names.join(", ").toStdString();
    EXPECT_TRUE(again.stopsCleanly(SIGTERM, 20000));
}

// A thread of the application's own that does not stop is left behind, named,
// within the teardown's bounds (each taken once, and all of them within one
// deadline, well inside the watchdog's), and the run ends with a failure.
TEST(ShutdownLimit, AThreadThatDoesNotStopIsLeftBehindByName)
{
    const Case cases[] = {
        { "discovery waiting for the network, window closed", "source discover", false, atPoll, Stop::WindowClosed,
            false, "thread source discovery did not stop within", "",
            "shutdown incomplete: thread left running: source discovery", false },
        // Waiting for its next render event, holding none of the window's
        // locks: its clean-up never comes.
        { "a window's render thread in its event loop, stop signal", "panoptra-render", false, atPoll, Stop::Signal,
            false, "thread panoptra-render", "", "shutdown incomplete: thread left running: panoptra-render", false },
        // Waiting for the X server's hang-up, which never comes: the stop
        // byte the shutdown writes to it is never read.
        { "the display watch waiting for the X server, stop signal", "display watch", false, atPoll, Stop::Signal,
            false, "thread display watch did not stop within", "",
            "shutdown incomplete: thread left running: display watch", false },
        // Any of the savers may take the file.
        { "program savers in a write of a state file, stop signal", "program saver", true,
            [](qint64 pid, const SystemCall& call) {
                return call.entry.nr == SYS_write && fileOf(pid, call).contains("/programs.json");
            },
            Stop::Signal, true, "thread program saver did not stop within", "",
            "thread left running: program saver; not stored: ", false },
        // The syncers of the program files and of the sources file share the
        // name; only the first syncs a program file.
        { "the program files' syncer in an fsync, stop signal", "state sync", true,
            [](qint64 pid, const SystemCall& call) {
                return (call.entry.nr == SYS_fsync || call.entry.nr == SYS_fdatasync)
                    && fileOf(pid, call).contains("/programs.json");
            },
            Stop::Signal, true, "thread state sync did not stop within", "thread program saver did not stop",
            "shutdown incomplete: thread left running: state sync", false },
    };
    for (const Case& c : cases)
        runHeld(c);
}

// Where no bound of the teardown's own can help, the watchdog ends the run,
// however late in it the end is stuck.
TEST(ShutdownLimit, AnEndThatIsStuckIsEndedByTheWatchdog)
{
    const Case cases[] = {
        // At a write to the log file: the stop signal's handler, which may
        // run on this thread, writes too.
        { "log writer in a write to a stalled disk, stop signal", "log writer", false,
            [](qint64 pid, const SystemCall& call) {
                return call.entry.nr == SYS_write && fileOf(pid, call).endsWith(".log");
            },
            Stop::SignalThenHeld, false, "", "", "Panoptra_Pro: shutdown not finished", true },
        // Qt's X event reader, which the application object's destructor
        // joins without a bound, after the orderly shutdown.
        { "X event reader waiting for the server, stop signal", "QXcbEventQueue", false, atPoll, Stop::Signal, false,
            "", "", "Panoptra_Pro: shutdown not finished", true },
    };
    for (const Case& c : cases)
        runHeld(c);
}

} // namespace
