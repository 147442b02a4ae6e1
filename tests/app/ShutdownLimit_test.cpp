// A shutdown with one of the application's threads stuck still ends, within
// the shutdown's time limit, says why, and costs nothing that was stored
// before it. The thread is held by the test as a debugger holds a thread:
// the source discovery thread, while the main window is closed as a window
// manager closes it (a WM_DELETE_WINDOW message); and the log's writer, at
// the start of a write as on a disk that stalls, while a stop signal ends the
// run. The window's close runs on the same clock as a signal, and the clock
// runs until the log's last lines are written.
#include "AppProcess.h"
#include "AppPrograms.h"
#include "HeldThread.h"
#include "TestSupport.h"
#include "base/ProcessExit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace {

using namespace apptest;
using testsupport::HeldThread;
using testsupport::SystemCall;
using testsupport::threadNamed;

template <typename T> using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

// Asks the main window of process pid to close as a window manager does: a
// WM_PROTOCOLS message carrying WM_DELETE_WINDOW. The main window is the
// process's 1280 x 800 top-level window (a program's output windows are
// others).
::testing::AssertionResult closeMainWindow(qint64 pid)
{
    int screenNumber = 0;
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> x(
        xcb_connect(nullptr, &screenNumber), &xcb_disconnect);
    if (xcb_connection_has_error(x.get()))
        return ::testing::AssertionFailure() << "no X connection";
    const auto atom = [&x](const char* name) {
        const XcbReply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(x.get(), xcb_intern_atom(x.get(), 0, uint16_t(std::strlen(name)), name), nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    };
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    const xcb_atom_t protocols = atom("WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom("WM_DELETE_WINDOW");
    xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(x.get()));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screen);
    const XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), screen.data->root), nullptr), &std::free);
    if (!tree)
        return ::testing::AssertionFailure() << "the root window's children cannot be listed";
    const xcb_window_t* windows = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        const xcb_window_t window = windows[i];
        const XcbReply<xcb_get_property_reply_t> owner(
            xcb_get_property_reply(
                x.get(), xcb_get_property(x.get(), 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr),
            &std::free);
        if (!owner || xcb_get_property_value_length(owner.get()) != 4
            || *static_cast<const uint32_t*>(xcb_get_property_value(owner.get())) != uint32_t(pid))
            continue;
        const XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), window), nullptr), &std::free);
        if (!geometry || geometry->width != 1280 || geometry->height != 800)
            continue;
        xcb_client_message_event_t message {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = protocols;
        message.data.data32[0] = deleteWindow;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(x.get(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        xcb_flush(x.get());
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no 1280 x 800 window of process " << pid;
}

// Where the threads of process pid stand: name, state and kernel wait of each.
QString threadStates(qint64 pid)
{
    QStringList states;
    const QString tasks = QString("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const auto read = [&](const char* what) {
            QFile file(tasks + "/" + tid + "/" + what);
            return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()).trimmed() : QString();
        };
        states
            << QString("%1 %2 %3").arg(read("comm"), read("stat").section(") ", 1).section(' ', 0, 0), read("wchan"));
    }
    return states.join("\n");
}

QString tail(const QStringList& lines)
{
    return lines.mid(std::max(0, int(lines.size()) - 25)).join("\n");
}

TEST(ShutdownLimit, AThreadThatDoesNotStopCostsNeitherTheEndNorWhatWasStored)
{
    struct Case {
        const char* what;
        QByteArray thread; // its name as the kernel keeps it
        bool (*heldAt)(qint64 pid, const SystemCall& call);
        bool closedByWindow; // or by a stop signal
        // Why the run ended as it did: in the log, or on stderr when the
        // log's writer is the thread held.
        QString why;
        bool whyInLog;
    };
    const Case cases[] = {
        { "discovery waiting for the network, window closed", "source discover",
            [](qint64, const SystemCall& call) { return call.entry.nr == SYS_poll || call.entry.nr == SYS_ppoll; },
            true, "thread source discovery did not stop within", true },
        // At a write to the log file: the stop signal's handler, which may
        // run on this thread, writes too.
        { "log writer in a write to a stalled disk, stop signal", "log writer",
            [](qint64 pid, const SystemCall& call) {
                return call.entry.nr == SYS_write && testsupport::openFile(pid, call.entry.args[0]).endsWith(".log");
            },
            false, "Panoptra_Pro: shutdown not finished", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir home;
        const QList<quint16> ports = testsupport::distinctFreePorts(2);
        writeDeviceConfig(home.path(), ports[0], ports[1]);
        const QString show = "Show kept";
        App app(home.path());
        ASSERT_TRUE(app.waitForLogLine("show .")) << app.process.readAllStandardError().toStdString();
        ASSERT_TRUE(addProgram(ports[0], show));
        const qint64 pid = app.process.processId();
        pid_t tid = 0;
        ASSERT_TRUE(testsupport::waitFor([&] { return (tid = threadNamed(pid, c.thread)) != 0; }, kStartMs));
        HeldThread held(tid, [&](const SystemCall& call) { return c.heldAt(pid, call); });
        ASSERT_TRUE(held.seized()) << "the thread cannot be traced: " << std::strerror(errno);
        if (c.closedByWindow) {
            // Held first: the shutdown would stop it otherwise.
            ASSERT_TRUE(testsupport::waitFor([&] { return held.held(); }, kStartMs));
            ASSERT_TRUE(testsupport::waitFor([&] { return closeMainWindow(pid); }, kStartMs))
                << closeMainWindow(pid).message();
        } else {
            ASSERT_TRUE(testsupport::signalProcess(app.process, SIGTERM));
            // The shutdown's own lines bring the log's writer to a write.
            ASSERT_TRUE(testsupport::waitFor([&] { return held.held(); }, kStartMs));
        }

        // The application has no time limit of its own that a test could
        // shorten: the wait is its shutdown limit and then the libraries' end.
        const bool ended
            = testsupport::waitFor([&] { return held.reaped() && app.process.state() == QProcess::NotRunning; },
                ProcessExit::kShutdownLimitMs + kExitMs);
        const QStringList lines = app.runLogLines();
        ASSERT_TRUE(ended) << "still running after the stop; its threads:\n"
                           << threadStates(pid).toStdString() << "\nthe log ends:\n"
                           << tail(lines).toStdString();
        const QString errors = QString::fromLocal8Bit(app.process.readAllStandardError());
        EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit) << errors.right(6000).toStdString();
        if (c.whyInLog)
            EXPECT_TRUE(contains(lines, c.why)) << tail(lines).toStdString();
        else
            EXPECT_TRUE(errors.contains(c.why)) << errors.right(6000).toStdString();

        App again(home.path());
        ASSERT_TRUE(again.waitForLogLine("show ."));
        EXPECT_TRUE(programNames(ports[0]).contains(show));
        EXPECT_TRUE(again.stopsCleanly(SIGTERM, 20000));
    }
}

} // namespace
