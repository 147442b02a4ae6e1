// A window's network output whose sender thread stops answering costs that
// output only. The thread is held by the test as a debugger holds a thread, in
// two windows of a started program: at its wait for the network, or at its
// wake-up in the middle of a receiver's hello, with the sender's own lock
// taken (the lock the window's render thread takes to send a picture). The
// window "Main" is removed, the program is stopped and then removed (which
// ends its programme window), and each of these is answered, as is every
// request sent while it runs. The stop signal then ends the run within the
// teardown's own bounds, naming the held threads, and no window's render
// thread, as left running.
#include "../http/HttpTestClient.h"
#include "../ndi/NdiTestKit.h"
#include "../server/ServerTestKit.h"
#include "AppProcess.h"
#include "HeldThread.h"
#include "TestSupport.h"
#include "base/ProcessExit.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/syscall.h>

namespace {

using namespace apptest;
using testsupport::HeldThread;
using testsupport::SystemCall;

// Where the sender threads are held, and whether receivers connect to the
// windows' outputs to bring them there.
struct Case {
    const char* what;
    bool (*heldAt)(qint64 pid, const SystemCall& call);
    bool received;
};

void runHeld(const Case& c)
{
    SCOPED_TRACE(c.what);
    ndikit::ScopedRegistry registry; // the application's outputs and the test's receivers meet in it
    QTemporaryDir home;
    const QList<quint16> ports = testsupport::distinctFreePorts(2);
    writeDeviceConfig(home.path(), ports[0], ports[1]);
    App app(home.path());
    ASSERT_TRUE(app.waitForLogLine("show .")) << app.process.readAllStandardError().toStdString();
    const qint64 pid = app.process.processId();

    httptest::Client https;
    ASSERT_TRUE(testsupport::waitFor([&] { return https.connectTo(ports[0]); }, kStartMs));
    const QJsonObject login = servertest::post(
        https, "/api/v2/users/login.json", { { "username", "admin" }, { "password", "vexmo" } }, {}, kStartMs);
    const QByteArray header = servertest::appHeader("admin", login.value("data").toObject().value("token").toString());
    const auto ok = [&](httptest::Client& client, const QByteArray& path, const QJsonObject& body, int ms) {
        const QJsonObject reply = servertest::post(client, "/api/v2" + path, body, header, ms);
        EXPECT_EQ(reply.value("result").toString(), "ok") << path.constData() << " " << testing::PrintToString(reply);
        return reply.value("result").toString() == "ok";
    };
    ASSERT_TRUE(ok(https, "/program/add.json",
        { { "name", "Held" }, { "frameRate", 25 },
            { "resolution",
                QJsonObject { { "width", 640 }, { "height", 360 }, { "index", 1 }, { "aspect", 1.7778 } } } },
        kStartMs));
    QString pro, main;
    // The windows are made on the GUI thread after the reply.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            for (const QJsonValue& p :
                servertest::post(https, "/api/v2/program/list.json", {}, header).value("data").toArray())
                pro = p.toObject().value("pro_id").toString();
            for (const QJsonValue& w :
                servertest::post(https, "/api/v2/window/list.json", { { "pro_id", pro } }, header)
                    .value("data")
                    .toArray())
                if (w.toObject().value("name").toString() == "Main")
                    main = w.toObject().value("id").toString();
            return !main.isEmpty();
        },
        kStartMs));
    ASSERT_TRUE(ok(https, "/program/set_status.json", { { "pro_id", pro }, { "status", true } }, kStartMs));
    for (const QString& win : { main, QStringLiteral("pgm") })
        ASSERT_TRUE(ok(https, "/window/set_output_type.json",
            { { "pro_id", pro }, { "win_id", win }, { "select", "ndi" } }, kStartMs));

    // Each window's output makes its sender with its first picture.
    QList<pid_t> senders;
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return (senders = testsupport::threadsNamed(pid, "ndi-send")).size() == 2; }, kStartMs))
        << testsupport::threadStates(pid).toStdString();
    testsupport::HeldThreads held;
    for (const pid_t tid : senders) {
        held.push_back(std::make_unique<HeldThread>(tid, [&](const SystemCall& call) { return c.heldAt(pid, call); }));
        ASSERT_TRUE(held.back()->seized()) << "the thread cannot be traced: " << std::strerror(errno);
    }
    std::vector<ndikit::Receiver> receivers;
    if (c.received) {
        const ndikit::Finder finder = ndikit::makeFinder();
        ndikit::Listing outputs;
        ASSERT_TRUE(testsupport::waitFor([&] { return (outputs = ndikit::sources(finder)).size() == 2; }, kStartMs));
        for (const auto& output : outputs)
            receivers.push_back(ndikit::makeReceiver(output.first.c_str()));
    }
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            bool all = true;
            for (const auto& thread : held)
                all = thread->held() && all;
            return all;
        },
        kStartMs));

    // Sent on a connection of its own; the program list is asked for on
    // another meanwhile, and both are answered within a request's usual time.
    httptest::Client changes;
    ASSERT_TRUE(changes.connectTo(ports[0]));
    const auto answeredWhileListed = [&](const QByteArray& path, const QJsonObject& body) {
        SCOPED_TRACE(path.constData());
        changes.reopenIfClosed();
        const int index = changes.completeCount();
        const QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Compact);
        changes.send("POST /api/v2" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header
            + "Content-Length: " + QByteArray::number(text.size()) + "\r\n\r\n" + text);
        for (int i = 0; i < 3; ++i) {
            const QJsonObject list = servertest::post(https, "/api/v2/program/list.json", {}, header);
            EXPECT_EQ(list.value("result").toString(), "ok") << testing::PrintToString(list);
        }
        const QJsonObject reply = servertest::jsonOf(changes.replyAt(index));
        EXPECT_EQ(reply.value("result").toString(), "ok") << testing::PrintToString(reply);
    };
    answeredWhileListed("/window/remove.json", { { "pro_id", pro }, { "win_id", main }, { "session_id", "" } });
    answeredWhileListed("/program/set_status.json", { { "pro_id", pro }, { "status", false } });
    answeredWhileListed("/program/remove.json", { { "pro_id", pro } });

    ASSERT_TRUE(testsupport::signalProcess(app.process, SIGTERM));
    const bool ended = testsupport::waitFor(
        [&] { return testsupport::allReaped(held) && app.process.state() == QProcess::NotRunning; },
        ProcessExit::kShutdownLimitMs + kExitMs);
    const QStringList lines = app.runLogLines();
    const QString log = lines.mid(std::max(0, int(lines.size()) - 25)).join("\n");
    ASSERT_TRUE(ended) << "still running after the stop; its threads:\n"
                       << testsupport::threadStates(pid).toStdString() << "\nthe log ends:\n"
                       << log.toStdString();
    const QString errors = QString::fromLocal8Bit(app.process.readAllStandardError());
    const std::string end = (log + "\nstderr:\n" + errors.right(6000)).toStdString();
    EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit) << end;
    EXPECT_EQ(app.process.exitCode(), ProcessExit::kIncompleteStatus) << end;
    EXPECT_TRUE(errors.contains("shutdown incomplete: thread left running: ndi-send")) << end;
    EXPECT_FALSE(errors.contains("panoptra-render")) << end;
    EXPECT_FALSE(errors.contains("Panoptra_Pro: shutdown not finished")) << end;
}

TEST(HeldOutput, AWindowWhoseSenderIsHeldEndsAndEveryRequestIsAnswered)
{
    const Case cases[] = {
        { "at its wait for the network",
            [](qint64, const SystemCall& call) { return testsupport::waitingForEvents(call); }, false },
        // Its only write to its waker: a receiver's hello, answered with the
        // output's connection metadata under the sender's lock.
        { "at its wake-up with the sender's lock taken",
            [](qint64 pid, const SystemCall& call) {
                return call.entry.nr == SYS_write
                    && testsupport::openFile(pid, call.entry.args[0]).endsWith("anon_inode:[eventfd]");
            },
            true },
    };
    for (const Case& c : cases)
        runHeld(c);
}

} // namespace
