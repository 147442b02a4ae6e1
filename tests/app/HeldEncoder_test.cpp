// A window's preview encoder whose streaming thread stops dead costs only the
// preview. A browser's offer plays the window's encoder; the test holds the
// thread that runs the encoder, as a debugger
// holds a thread, in a wait of the library's between two pictures. When the
// session that never connects is reaped, the encoder stops without waiting
// for that thread; requests are answered meanwhile, the pipeline is let go
// once its stop outlasts its bound, the window's removal is answered, and a
// stop signal ends the run in order, with the status its stored state
// deserves.
#include "AppPrograms.h"
#include "HeldThread.h"
#include "TestSupport.h"
#include "base/ProcessExit.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <linux/futex.h>
#include <sys/syscall.h>

namespace {

using namespace apptest;

// The encoder's streaming thread, which runs the encoder itself, named by
// the library after the queue before it and its pad. It calls none of the
// application's code, so it holds none of its locks.
const QByteArray kEncodingThread = "img_queue:src";

// A futex wait: where a streaming thread sleeps between buffers, the
// library's lock given up for it.
bool atFutexWait(const testsupport::SystemCall& call)
{
    if (call.entry.nr != SYS_futex)
        return false;
    const int op = int(call.entry.args[1]) & FUTEX_CMD_MASK;
    return op == FUTEX_WAIT || op == FUTEX_WAIT_BITSET;
}

} // namespace

TEST(HeldEncoder, APreviewWhoseEncoderThreadStopsDeadCostsOnlyThePreview)
{
    QTemporaryDir home;
    const ServerPorts ports = distinctFreePorts();
    writeDeviceConfig(home.path(), ports.http, ports.websocket);
    App app(home.path());
    ASSERT_TRUE(app.waitForLogLine("show .")) << app.process.readAllStandardError().toStdString();
    ASSERT_TRUE(addProgram(ports.http, "Show"));

    httptest::Client https;
    ASSERT_TRUE(testsupport::waitFor([&] { return https.connectTo(ports.http); }, kStartMs));
    QString token;
    ASSERT_TRUE(servertest::loggedIn(https, &token));
    const int replyMs = testsupport::budgetMs(20000);
    const auto ask = [&](const QByteArray& path, const QJsonObject& body) {
        return servertest::post(https, "/api/v2" + path, body, servertest::appHeader("admin", token), replyMs);
    };
    const auto answered = [&](const QByteArray& path, const QJsonObject& body) {
        return ask(path, body).value("result").toString() == "ok";
    };
    // The first program of a fresh home is number 1.
    QString win;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const QJsonArray windows = ask("/window/list.json", { { "pro_id", "1" } }).value("data").toArray();
            win = windows.isEmpty() ? QString() : windows.first().toObject().value("id").toString();
            return !win.isEmpty();
        },
        kStartMs));
    ASSERT_TRUE(answered("/webrtc/get_sdp.json", { { "pro_id", "1" }, { "win_id", win }, { "ip", "127.0.0.1" } }));

    const qint64 pid = app.process.processId();
    QList<pid_t> tids;
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return !(tids = testsupport::threadsNamed(pid, kEncodingThread)).isEmpty(); }, kStartMs))
        << "the preview's encoder did not play";
    testsupport::HeldThread held(tids.first(), atFutexWait);
    ASSERT_TRUE(held.seized()) << "the thread cannot be traced: " << std::strerror(errno);
    ASSERT_TRUE(testsupport::waitFor([&] { return held.held(); }, kStartMs));

    // The session never connects and is reaped: the encoder stops.
    ASSERT_TRUE(app.waitForLogLine("#1 del session"));
    EXPECT_TRUE(answered("/window/list.json", { { "pro_id", "1" } }));
    const auto letGo = [](const QString& line) { return line.contains("did not finish within"); };
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            const QStringList lines = app.runLogLines();
            return std::any_of(lines.begin(), lines.end(), letGo);
        },
        kStartMs))
        << "the stop was not let go; the threads:\n"
        << testsupport::threadStates(pid).toStdString();
    EXPECT_TRUE(answered("/window/remove.json", { { "pro_id", "1" }, { "win_id", win }, { "session_id", "" } }));
    EXPECT_FALSE(programNames(ports.http).isEmpty());
    EXPECT_TRUE(held.held()) << "the thread was let go by the test";

    ASSERT_TRUE(testsupport::signalProcess(app.process, SIGTERM));
    const bool ended
        = testsupport::waitFor([&] { return held.reaped() && app.process.state() == QProcess::NotRunning; },
            ProcessExit::kShutdownLimitMs + kExitMs);
    const QStringList lines = app.runLogLines();
    const QString errors = QString::fromLocal8Bit(app.process.readAllStandardError());
    const std::string end
        = (lines.mid(std::max(0, int(lines.size()) - 30)).join("\n") + "\nstderr:\n" + errors.right(4000))
              .toStdString();
    ASSERT_TRUE(ended) << "still running after the stop; its threads:\n"
                       << testsupport::threadStates(pid).toStdString() << "\n"
                       << end;
    EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit) << end;
    EXPECT_EQ(app.process.exitCode(), 0) << end;
    EXPECT_TRUE(contains(lines, "shutdown complete .")) << end;
    EXPECT_FALSE(errors.contains("shutdown not finished")) << end;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), letGo), 1) << end;
}
