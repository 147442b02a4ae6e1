// The built application and the source names a caller without a login
// sends: a control panel's header on HTTPS, or a WebSocket message, putting
// thousands of names that no source has onto the positions of an ordinary
// window. The file of the sources' labels and mix types keeps what the
// positions show and what operators set, not every name ever sent nor every
// one an operator saw; what a logged-in operator set (a label, a mix type, a
// source put on a position before it was ever seen) is there after a restart.
// Nor does the process keep the names in memory: its size after thousands
// more is what it was.
#include "../http/HttpTestClient.h"
#include "../server/ServerTestKit.h"

#include "AppProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// A request may wait seconds for the program map while a program is built
// (sanitized, on a busy machine).
constexpr int kReplyMs = 60000;
// Until the last of the strangers' assignments is answered: each one is
// answered once stored, sanitized, beside other tests.
constexpr int kFloodMs = 300000;
constexpr int kNames = 3000;
constexpr int kNameBytes = 500;
// Roads the names take side by side: HTTPS connections, and one WebSocket.
constexpr int kPanels = 3;
constexpr int kRoads = kPanels + 1;
constexpr int kPositions = 4;
constexpr qint64 kMostGrowthBytes = 256 * 1024;
// Names a panel sends one at a time while the operator reads, on the first
// three positions.
constexpr int kReadNames = 300;
constexpr int kStrangerPositions = 3;
constexpr qint64 kFewNamesBytes = 10 * (kNameBytes + 100);
// Names a panel sends before the process's size is taken (the allocators'
// and the script engine's own growth under the load comes with the first
// ones), and after it, from connections on addresses of their own.
constexpr int kWarmUpNames = 2000;
constexpr int kMoreNames = 6000;
constexpr int kPanelAddresses = 4;
// What the process may grow by over those names: a kilobyte or more kept
// for each name would pass it several times.
constexpr qint64 kMostResidentGrowthBytes = 4 * 1024 * 1024;

const QByteArray kPanelHeader = "app: {\"terminalType\":1}\r\n";

QString strangerName(int i)
{
    return QStringLiteral("stranger %1 ").arg(i).leftJustified(kNameBytes, QLatin1Char('n'));
}

// A source put on a position of a window, as a panel sends it.
QJsonObject assignment(const QString& pro, const QString& win, int pos, const QString& source)
{
    return { { "to",
        QJsonObject {
            { "pro_id", pro }, { "win_id", win }, { "type", "" }, { "pos_id", pos }, { "stream_id", source } } } };
}

QByteArray postRequest(const QByteArray& path, const QJsonObject& body, const QByteArray& headers)
{
    const QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
        + "Content-Length: " + QByteArray::number(text.size()) + "\r\n\r\n" + text;
}

qint64 sizeOf(const QString& path)
{
    return QFileInfo(path).size(); // 0 while there is no file
}

// The process's resident memory ("VmRSS" of its status), or -1.
qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// One run of the application with the operator logged in.
class AppRun {
public:
    AppRun(const QString& home, const apptest::ServerPorts& ports)
        : app(home)
    {
        up = app.waitForLogLine("show .")
            && testsupport::waitFor([&] { return http.connectTo(ports.http); }, apptest::kStartMs)
            && testsupport::waitFor([&] { return socket.open(ports.websocket); }, apptest::kStartMs);
        if (up) {
            QString token;
            up = servertest::loggedIn(http, &token);
            login = servertest::appHeader("admin", token);
        }
    }

    QJsonObject post(const QByteArray& path, const QJsonObject& body)
    {
        return servertest::post(http, "/api/v2" + path, body, login, kReplyMs);
    }

    // The window's positions by id, as the browser's grid message shows them.
    QMap<int, QJsonObject> grid(const QString& pro, const QString& win)
    {
        socket.send(QString::fromUtf8(QJsonDocument(
            QJsonObject { { "socket_type", "grid" }, { "data", QJsonObject { { "pro_id", pro }, { "win_id", win } } } })
                                          .toJson(QJsonDocument::Compact)));
        QMap<int, QJsonObject> positions;
        for (QJsonObject message = socket.next(kReplyMs); !message.isEmpty(); message = socket.next(kReplyMs)) {
            if (message.value("socket_type") != "grid")
                continue;
            for (const QJsonValue& p : message.value("data").toObject().value("layout").toArray())
                positions.insert(p.toObject().value("id").toInt(), p.toObject());
            break;
        }
        return positions;
    }

    apptest::App app;
    httptest::Client http;
    servertest::WssClient socket;
    QByteArray login;
    bool up = false;
};

const QJsonObject ok { { "result", "ok" } };

QJsonObject with(QJsonObject object, const QJsonObject& more)
{
    for (auto it = more.begin(); it != more.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// The application running with the operator logged in, who made a program
// and laid its first window out in four positions.
class StrangerSources : public ::testing::Test {
protected:
    void SetUp() override
    {
        apptest::writeDeviceConfig(home.path(), ports.http, ports.websocket);
        ASSERT_NO_FATAL_FAILURE(start());
        const QJsonObject resolution { { "width", 640 }, { "height", 360 }, { "index", 1 }, { "aspect", 1.7778 } };
        ASSERT_EQ(
            run->post("/program/add.json", { { "name", "Show" }, { "frameRate", 25 }, { "resolution", resolution } })
                .value("result"),
            "ok");
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                for (const QJsonValue& p : run->post("/program/list.json", {}).value("data").toArray())
                    pro = p.toObject().value("pro_id").toString();
                for (const QJsonValue& w :
                    run->post("/window/list.json", { { "pro_id", pro } }).value("data").toArray())
                    if (w.toObject().value("name").toString() == "Main")
                        win = w.toObject().value("id").toString();
                return !win.isEmpty();
            },
            apptest::kStartMs));
        at = { { "pro_id", pro }, { "win_id", win } };
        ASSERT_EQ(run->post("/layout/modify.json",
                      with(at,
                          { { "layout_id", "" }, { "layout_count", kPositions },
                              { "position", servertest::sidePositions(kPositions) } })),
            ok);
    }

    void start()
    {
        run = std::make_unique<AppRun>(home.path(), ports);
        ASSERT_TRUE(run->up) << run->app.process.readAllStandardError().toStdString();
    }

    void restart()
    {
        ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
        run.reset();
        start();
    }

    // The operator gives the source on a position a label.
    QJsonObject label(int pos, const QString& name)
    {
        return run->post("/window/set_single_layout.json",
            with(
                at, { { "pos_id", pos }, { "type", "name" }, { "config", QJsonObject { { "pattern_name", name } } } }));
    }

    QTemporaryDir home;
    const apptest::ServerPorts ports = apptest::distinctFreePorts();
    const QString registryFile = apptest::savePathOf(home.path()) + "/source_contents.json";
    std::unique_ptr<AppRun> run;
    QString pro, win;
    QJsonObject at;
};

TEST_F(StrangerSources, NamesNoSourceHasLeaveTheStoredLabelsBoundedAndTheOperatorsOwnStay)
{
    // The operator gives a source a label and a mix type.
    ASSERT_EQ(run->post("/window/set_source.json", assignment(pro, win, 1, "Desk cam")), ok);
    ASSERT_EQ(label(1, "Desk"), ok);
    ASSERT_EQ(run->post("/window/set_audio_type.json", with(at, { { "pos_id", 1 }, { "mix_type", "always" } })), ok);
    const qint64 before = sizeOf(registryFile);
    ASSERT_GT(before, 0);

    // Strangers put a new name on a position, again and again, side by side
    // on three panel connections (each one pipelined) and the WebSocket.
    // Everything is written out first: a client connects when it has
    // something to send, and one that stays silent is closed as idle.
    std::vector<QByteArray> pipelines(kPanels);
    QStringList socketMessages;
    for (int i = 0; i < kNames; ++i) {
        const int road = i % kRoads;
        const QJsonObject request = assignment(pro, win, (i / kRoads) % kPositions + 1, strangerName(i));
        if (road < kPanels) {
            pipelines[road] += postRequest("/api/v2/window/set_source.json", request, kPanelHeader);
        } else {
            QJsonObject message = request;
            message.insert("socket_type", "window_set_source");
            socketMessages.append(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        }
    }
    std::vector<std::unique_ptr<httptest::Client>> panels;
    for (int i = 0; i < kPanels; ++i) {
        panels.push_back(std::make_unique<httptest::Client>());
        ASSERT_TRUE(panels.back()->connectTo(ports.http));
        panels.back()->send(pipelines[i]);
    }
    servertest::WssClient stranger;
    ASSERT_TRUE(stranger.open(ports.websocket));
    for (const QString& message : std::as_const(socketMessages))
        stranger.send(message);
    const int sentOnSocket = int(socketMessages.size());

    // The answers to WebSocket commands carry no "socket_type"; pushes do.
    std::vector<QJsonObject> socketReplies;
    int seen = 0;
    const auto allAnswered = [&] {
        for (; seen < stranger.messages.size(); ++seen) {
            const QJsonObject message = QJsonDocument::fromJson(stranger.messages.at(seen).toUtf8()).object();
            if (!message.contains("socket_type"))
                socketReplies.push_back(message);
        }
        for (const auto& panel : panels) {
            if (panel->completeCount() < kNames / kRoads)
                return false;
        }
        return int(socketReplies.size()) >= sentOnSocket;
    };
    ASSERT_TRUE(testsupport::waitFor(allAnswered, kFloodMs)) << [&] {
        std::string answered = "answered of " + std::to_string(kNames / kRoads) + " each: panels";
        for (const auto& panel : panels)
            answered += ' ' + std::to_string(panel->completeCount()) + (panel->isOpen() ? "" : " (closed)");
        return answered + ", WebSocket " + std::to_string(socketReplies.size()) + " of " + std::to_string(sentOnSocket)
            + " (" + stranger.describe() + ")";
    }();
    for (const auto& panel : panels) {
        for (const httptest::Reply& reply : panel->replies())
            ASSERT_EQ(servertest::jsonOf(reply), ok);
    }
    for (const QJsonObject& reply : socketReplies)
        ASSERT_EQ(reply, ok);
    EXPECT_LE(sizeOf(registryFile) - before, kMostGrowthBytes);

    // Labels as before: the position's number for a source no one named.
    QMap<int, QJsonObject> shown = run->grid(pro, win);
    ASSERT_EQ(shown.size(), kPositions);
    for (int pos = 1; pos <= kPositions; ++pos) {
        EXPECT_TRUE(shown.value(pos).value("stream_id").toString().startsWith("stranger ")) << pos;
        EXPECT_EQ(shown.value(pos).value("pattern_name"), QStringLiteral("Camera_%1").arg(pos));
    }

    // The operator puts a source never seen on a position and sets its mix
    // type, and puts the named source back, whose label and mix type the
    // strangers' names did not push out.
    ASSERT_EQ(run->post("/window/set_source.json", assignment(pro, win, 2, "Studio cam")), ok);
    ASSERT_EQ(run->post("/window/set_audio_type.json", with(at, { { "pos_id", 2 }, { "mix_type", "follow" } })), ok);
    ASSERT_EQ(run->post("/window/set_source.json", assignment(pro, win, 3, "Desk cam")), ok);

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_LE(sizeOf(registryFile) - before, kMostGrowthBytes);

    shown = run->grid(pro, win);
    EXPECT_EQ(shown.value(2).value("stream_id"), "Studio cam");
    EXPECT_EQ(shown.value(2).value("pattern_name"), "Camera_2");
    EXPECT_EQ(shown.value(2).value("audio_mix").toObject().value("mix_type"), "follow");
    EXPECT_EQ(shown.value(3).value("stream_id"), "Desk cam");
    EXPECT_EQ(shown.value(3).value("pattern_name"), "Desk");
    EXPECT_EQ(shown.value(3).value("audio_mix").toObject().value("mix_type"), "always");
    EXPECT_EQ(shown.value(4).value("pattern_name"), "Camera_4");
    ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
}

// An operator at work while a panel puts a new name on a position each time:
// the window's number range changes (each change pushes the window's grid)
// and a position is read, and both show the strangers' names. Showing them
// makes none the operator's own: the file keeps only what positions show.
TEST_F(StrangerSources, AnOperatorsReadsAndPushesKeepNoStrangersNameForGood)
{
    ASSERT_EQ(run->post("/window/set_source.json", assignment(pro, win, 4, "Desk cam")), ok);
    ASSERT_EQ(label(4, "Desk"), ok);
    const qint64 before = sizeOf(registryFile);
    ASSERT_GT(before, 0);

    httptest::Client panel;
    ASSERT_TRUE(panel.connectTo(ports.http));
    for (int i = 0; i < kReadNames; ++i) {
        const int pos = i % kStrangerPositions + 1;
        ASSERT_EQ(servertest::post(panel, "/api/v2/window/set_source.json", assignment(pro, win, pos, strangerName(i)),
                      kPanelHeader, kReplyMs),
            ok);
        if (pos < kStrangerPositions)
            continue;
        const QJsonObject range { { "min", 1 }, { "max", kPositions + i % 2 } };
        ASSERT_EQ(run->post("/window/set_num_range.json", with(at, { { "number_range", range } })), ok);
        const QJsonObject read = run->post("/window/get_single_layout.json", with(at, { { "pos_id", pos } }));
        ASSERT_EQ(read.value("data").toObject().value("pattern_name"), QStringLiteral("Camera_%1").arg(pos));
    }
    // The three names shown now, with room to spare.
    EXPECT_LE(sizeOf(registryFile) - before, kFewNamesBytes);

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_LE(sizeOf(registryFile) - before, kFewNamesBytes);
    const QMap<int, QJsonObject> shown = run->grid(pro, win);
    EXPECT_EQ(shown.value(4).value("stream_id"), "Desk cam");
    EXPECT_EQ(shown.value(4).value("pattern_name"), "Desk");
    for (int pos = 1; pos <= kStrangerPositions; ++pos)
        EXPECT_EQ(shown.value(pos).value("pattern_name"), QStringLiteral("Camera_%1").arg(pos));
    ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
}

// The program and window above, in an application whose address sanitizer
// (in a sanitized build) reuses freed memory at once: its quarantine holds
// up to 256 MB back, by which any load grows the process, whatever the load
// leaves behind.
class StrangerSourcesMemory : public StrangerSources {
protected:
    StrangerSourcesMemory() { qputenv("ASAN_OPTIONS", asanOptions + ":quarantine_size_mb=0"); }
    ~StrangerSourcesMemory() override
    {
        if (asanWasSet)
            qputenv("ASAN_OPTIONS", asanOptions);
        else
            qunsetenv("ASAN_OPTIONS");
    }

    // Panels on addresses of their own put count new names on the window's
    // positions, an equal share on each connection, pipelined; true once
    // every one was answered "ok".
    ::testing::AssertionResult panelsSend(int first, int count)
    {
        std::vector<QByteArray> pipelines(kPanelAddresses);
        for (int i = first; i < first + count; ++i) {
            pipelines[i % kPanelAddresses] += postRequest("/api/v2/window/set_source.json",
                assignment(pro, win, i / kPanelAddresses % kPositions + 1, strangerName(i)), kPanelHeader);
        }
        std::vector<std::unique_ptr<httptest::Client>> panels;
        for (int i = 0; i < kPanelAddresses; ++i) {
            panels.push_back(std::make_unique<httptest::Client>());
            if (!panels.back()->connectTo(ports.http, QHostAddress(QStringLiteral("127.0.0.%1").arg(i + 20))))
                return ::testing::AssertionFailure() << "panel " << i << " could not connect";
            panels.back()->send(pipelines[i]);
        }
        const int each = count / kPanelAddresses;
        testsupport::waitFor(
            [&] {
                return std::all_of(panels.begin(), panels.end(),
                    [&](const auto& panel) { return panel->completeCount() >= each || !panel->isOpen(); });
            },
            kFloodMs);
        for (const auto& panel : panels) {
            if (panel->completeCount() != each)
                return ::testing::AssertionFailure() << "a panel was answered " << panel->completeCount() << " of "
                                                     << each << (panel->isOpen() ? "" : " (closed)");
            for (const httptest::Reply& reply : panel->replies()) {
                if (servertest::jsonOf(reply) != ok)
                    return ::testing::AssertionFailure() << "a name was answered " << reply.body.toStdString();
            }
        }
        return ::testing::AssertionSuccess();
    }

    const bool asanWasSet = qEnvironmentVariableIsSet("ASAN_OPTIONS");
    const QByteArray asanOptions = qgetenv("ASAN_OPTIONS");
};

// A panel puts thousands of new names on the positions of a program that is
// not started (its windows make no render passes): what the window's scene
// and its tiles keep per name goes as the next name comes.
TEST_F(StrangerSourcesMemory, APanelsNewNamesLeaveTheProcessAsLargeAsItWas)
{
    ASSERT_TRUE(panelsSend(0, kWarmUpNames));
    const qint64 pid = run->app.process.processId();
    const qint64 before = residentBytes(pid);
    ASSERT_GT(before, 0);

    ASSERT_TRUE(panelsSend(kWarmUpNames, kMoreNames));
    const qint64 after = residentBytes(pid);
    EXPECT_LE(after - before, kMostResidentGrowthBytes)
        << before / 1024 << " KiB before " << kMoreNames << " names, " << after / 1024 << " KiB after";
    ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
}

} // namespace
