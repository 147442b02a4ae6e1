// The built application and what a caller without a login leaves behind:
// a control panel's header on HTTPS, or a WebSocket message, carrying a
// window id, a source name or a camera command a mebibyte long. Nothing
// that long is stored; a request goes on without an id that names no
// window (and what it did is stored by the time it is answered), a source
// name that long is refused; the lines of those requests show only the start
// of such a text, and the tally reads that follow, which print the buses'
// stored state, add no long line either.
#include "../http/HttpTestClient.h"
#include "../server/ServerTestKit.h"

#include "AppProcess.h"
#include "AppPrograms.h"
#include "GrabbedPicture.h"
#include "ShowRunning.h"
#include "TestSupport.h"
#include "base/ZTLogger.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QImage>
#include <QJsonArray>
#include <QTcpServer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

namespace {

// A request may wait seconds for the program map while a program is built
// (sanitized, on a busy machine).
constexpr int kReplyMs = 60000;
constexpr char kFill = 'q';
// Until an output shows what was put on it: a few grabs, each of which
// takes a second or more.
constexpr int kPictureMs = 30000;
// A run whose windows were rendering ends them in order.
constexpr int kRenderingStopMs = 20000;
// Longer than any start of a stranger's text that a line may show.
const QByteArray kTooLong(ZTLogger::kStrangerTextBytes + 1, kFill);

// A mebibyte on HTTPS; on the WebSocket as much as a message carries beside
// the rest of it.
QString huge(bool websocket)
{
    return QString(websocket ? 1024 * 1024 - 1024 : 1024 * 1024, QLatin1Char(kFill));
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void send(servertest::WssClient& client, const QJsonObject& message)
{
    client.send(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

// The answers to WebSocket commands carry no "socket_type"; pushes and the
// tally do.
QJsonObject replyOf(servertest::WssClient& client, const QString& socketType = QString())
{
    for (QJsonObject message = client.next(kReplyMs); !message.isEmpty(); message = client.next(kReplyMs)) {
        if (message.value("socket_type").toString() == socketType)
            return message;
    }
    return QJsonObject { { "test client", "no reply" } };
}

// The application running, and the operator's show in it.
class StrangerInput : public apptest::ShowRunning { };

TEST_F(StrangerInput, LongIdsAndNamesAreNeitherStoredNorLogged)
{
    const quint16 httpPort = ports.http;
    const quint16 websocketPort = ports.websocket;
    const QString& pro = show.pro;
    const QString& mainWin = show.mainWin;
    const auto asOperator = [&](const QByteArray& path, const QJsonObject& body) { return show.post(path, body); };

    const QString windowsFolder = apptest::savePathOf(home.path()) + "/programs/program_" + pro + "/windows";

    httptest::Client panel;
    ASSERT_TRUE(panel.connectTo(httpPort));
    const QByteArray panelHeader = "app: {\"terminalType\":1}\r\n";
    servertest::WssClient socket;
    ASSERT_TRUE(testsupport::waitFor([&] { return socket.open(websocketPort); }, apptest::kStartMs));

    enum Road { Https, WebSocket };
    struct Case {
        const char* what;
        Road road;
        QByteArray route; // the HTTPS route, or the WebSocket message's "socket_type"
        QJsonObject request;
        QJsonObject reply;
        QString bus; // "pvw" or "pgm": its source afterwards
        QString busSource;
    };
    const QJsonObject ok { { "result", "ok" } };
    const QJsonObject refused { { "result", "error" } };
    const QJsonObject failed { { "result", "error" }, { "msg", "" } };
    const QJsonObject tooLong { { "result", "error" }, { "msg", "name.tooLong" } };
    const auto assignment = [&](const QString& fromWin, const QString& toWin, const QString& source) {
        return QJsonObject { { "from", QJsonObject { { "win_id", fromWin }, { "pos_id", 1 } } },
            { "to",
                QJsonObject { { "pro_id", pro }, { "win_id", toWin }, { "pos_id", 1 }, { "stream_id", source } } } };
    };
    const auto camera = [&](const QString& win, const QString& type) {
        return QJsonObject { { "pro_id", pro }, { "win_id", win }, { "pos_id", 1 }, { "type", type } };
    };
    const std::vector<Case> cases {
        { "a window id that names no window is left out", Https, "window/set_source",
            assignment(huge(false), "pvw", "CamA"), ok, "pvw", "CamA" },
        { "the same over the WebSocket", WebSocket, "window_set_source", assignment(huge(true), "pgm", "CamB"), ok,
            "pgm", "CamB" },
        { "a source name that long is refused", Https, "window/set_source", assignment("", mainWin, huge(false)),
            tooLong, {}, {} },
        { "the same over the WebSocket, onto a bus", WebSocket, "window_set_source", assignment("", "pvw", huge(true)),
            refused, "pvw", "CamA" },
        { "a camera command to no window", Https, "ptz/set", camera(huge(false), "ptz_auto_focus"), failed, {}, {} },
        { "an unknown camera command", WebSocket, "ptz_set", camera("pvw", huge(true)), refused, {}, {} },
    };
    for (const Case& c : cases) {
        QJsonObject reply;
        if (c.road == Https) {
            reply = servertest::post(panel, "/api/v2/" + c.route + ".json", c.request, panelHeader, kReplyMs);
        } else {
            QJsonObject message = c.request;
            message.insert("socket_type", QString::fromLatin1(c.route));
            send(socket, message);
            reply = replyOf(socket);
        }
        EXPECT_EQ(reply, c.reply) << c.what;
        if (!c.bus.isEmpty()) {
            const QString shown = asOperator("/pvw/stream_get.json", { { "pro_id", pro }, { "win_id", c.bus } })
                                      .value("stream_id")
                                      .toString();
            EXPECT_TRUE(shown == c.busSource) << c.what << ": " << shown.left(80).toStdString();
            // An answer leaves once the change is stored.
            const QString file = windowsFolder + "/window_" + c.bus + ".json";
            EXPECT_TRUE(readAll(file).contains("\"" + c.busSource.toUtf8() + "\"")) << c.what;
        }
    }

    // Tally reads need no login, and each one prints the buses' state.
    httptest::Client reader;
    ASSERT_TRUE(reader.connectTo(httpPort));
    const QByteArray tallyPath = "/api/v2/tally/" + pro.toLatin1() + "/get.json";
    for (int i = 0; i < 5; ++i) {
        if (i % 2 == 0) {
            const httptest::Reply read = servertest::call(reader, "GET", tallyPath, {}, {}, kReplyMs);
            EXPECT_EQ(servertest::jsonOf(read).value("result"), "ok") << i;
        } else {
            send(socket, { { "socket_type", "tally" }, { "pro_id", pro } });
            EXPECT_EQ(replyOf(socket, "tally").value("result"), "ok") << i;
        }
    }
    // The stop writes what is still queued, the log's lines and the files.
    ASSERT_TRUE(app->stopsCleanly(SIGTERM));

    QDirIterator stored(apptest::savePathOf(home.path()), QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    while (stored.hasNext()) {
        const QString path = stored.next();
        if (stored.fileName().startsWith("log_"))
            continue;
        ++files;
        EXPECT_FALSE(readAll(path).contains(kTooLong)) << path.toStdString();
    }
    EXPECT_GT(files, 0);
    for (const QString& line : apptest::allLogLines(home.path()))
        EXPECT_FALSE(line.toUtf8().contains(kTooLong)) << line.left(200).toStdString();
}

// Source names that are also members of every script object, put on the
// buses by control panels without a login from several addresses and taken
// over the WebSocket, are names like any other: the windows' scenes throw
// on none of them (no script error in the log), each is on its bus as an
// ordinary name is, and the process lives on to a clean stop.
TEST_F(StrangerInput, SourcesNamedLikeScriptMembersAreNamesLikeAnyOther)
{
    const QByteArray panelHeader = "app: {\"terminalType\":1}\r\n";
    std::vector<std::unique_ptr<httptest::Client>> panels;
    for (int i = 0; i < 4; ++i) {
        panels.push_back(std::make_unique<httptest::Client>());
        ASSERT_TRUE(panels.back()->connectTo(ports.http, QHostAddress(QStringLiteral("127.0.0.%1").arg(20 + i))));
    }
    servertest::WssClient socket;
    ASSERT_TRUE(testsupport::waitFor([&] { return socket.open(ports.websocket); }, apptest::kStartMs));

    // The Main window laid out in four tiles: a position it does not have
    // takes no source.
    ASSERT_EQ(show.post("/layout/modify.json",
                  { { "pro_id", show.pro }, { "win_id", show.mainWin }, { "layout_id", "" }, { "layout_count", 4 },
                      { "position", servertest::sidePositions(4) } }),
        (QJsonObject { { "result", "ok" } }));
    const QStringList names { "CAM-1", "constructor", "toString", "valueOf", "__proto__", "hasOwnProperty",
        "isPrototypeOf", "propertyIsEnumerable", "__defineSetter__", "CAM-2" };
    const auto assign = [&](httptest::Client& panel, const QString& win, int pos, const QString& source) {
        const QJsonObject to { { "pro_id", show.pro }, { "win_id", win }, { "pos_id", pos }, { "stream_id", source } };
        return servertest::post(panel, "/api/v2/window/set_source.json", { { "to", to } }, panelHeader, kReplyMs)
            .value("result");
    };
    // Each name on a tile of the Main window, then on the buses, and a take
    // that exchanges them (the bus tiles look their labels up by name).
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(assign(*panels[size_t(i) % panels.size()], show.mainWin, 1 + i % 4, names[i]), "ok")
            << names[i].toStdString();
    EXPECT_EQ(assign(*panels[0], "pvw", 1, "constructor"), "ok");
    EXPECT_EQ(assign(*panels[1], "pgm", 1, "__proto__"), "ok");
    send(socket, { { "socket_type", "take_set" }, { "pro_id", show.pro }, { "time", 0 } });
    EXPECT_EQ(replyOf(socket).value("result"), "ok");
    EXPECT_EQ(show.post("/pvw/stream_get.json", { { "pro_id", show.pro }, { "win_id", "pgm" } }).value("stream_id"),
        "constructor");
    ASSERT_TRUE(app->stopsCleanly(SIGTERM));
    for (const QString& line : apptest::allLogLines(home.path()))
        EXPECT_FALSE(line.contains("PanoptraLayout.qml")) << line.left(300).toStdString();
}

// Whether some process holds the named pipe open for reading, or waits in
// its open for a writer.
bool pipeHasReader(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return false; // nobody reads
    ::close(fd);
    return true;
}

// Source names that look like markup, put on the tiles of a window and on
// both buses by control panels without a login and taken over the
// WebSocket, and labels of the same text, are shown as the characters they
// hold: the outputs draw "<b>STRANGER</b>" as wide as its fifteen characters
// need, not as eight bold ones; an image a name points to is neither opened
// (a named pipe, whose opening would hold the GUI thread) nor fetched (from
// a port the test listens on), and the GUI thread goes on answering. A label
// longer than its tile stays in its tile.
TEST_F(StrangerInput, NamesThatLookLikeMarkupAreShownAsTheirCharacters)
{
    const QJsonObject ok { { "result", "ok" } };

    // The operator's program runs, its buses and its Main window in four
    // tiles side by side (tile 4 on top) send their pictures, names shown.
    ASSERT_TRUE(show.onAir({ "pvw", "pgm", show.mainWin }));
    const auto picture = [&](const char* window) {
        return testsupport::grabPicture(QStringLiteral("Show_%1").arg(QLatin1String(window)), home.filePath(window));
    };

    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const QString pipe = home.filePath("picture");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString bold = QStringLiteral("<b>STRANGER</b>");
    const QString fromFile = QStringLiteral("<img src=\"file://%1\">").arg(pipe);
    const QString fromUrl = QStringLiteral("<img src=\"http://127.0.0.1:%1/x\">").arg(listener.serverPort());

    httptest::Client panel;
    ASSERT_TRUE(panel.connectTo(ports.http));
    const QByteArray panelHeader = "app: {\"terminalType\":1}\r\n";
    servertest::WssClient socket;
    ASSERT_TRUE(testsupport::waitFor([&] { return socket.open(ports.websocket); }, apptest::kStartMs));
    const auto assignment = [&](const QString& win, int pos, const QString& source) {
        return QJsonObject { { "to",
            QJsonObject { { "pro_id", show.pro }, { "win_id", win }, { "pos_id", pos }, { "stream_id", source } } } };
    };
    const auto assignOnPanel = [&](const QString& win, int pos, const QString& source) {
        return servertest::post(
            panel, "/api/v2/window/set_source.json", assignment(win, pos, source), panelHeader, kReplyMs);
    };
    // A bus takes no source while a take is under way.
    const auto assignOnSocket = [&](const QString& win, const QString& source) {
        return testsupport::waitForInRealTime(
            [&] {
                QJsonObject message = assignment(win, 1, source);
                message.insert("socket_type", "window_set_source");
                send(socket, message);
                return replyOf(socket) == ok;
            },
            kReplyMs);
    };
    const auto take = [&] {
        send(socket, { { "socket_type", "take_set" }, { "pro_id", show.pro }, { "time", 0 } });
        return replyOf(socket);
    };

    // Images on tiles 2 and 3 of Main (names of their own: a tile's label is
    // the program's name for its source, which the buses would show too).
    // On tile 4 the operator's source, with a label far too long for a tile.
    constexpr int kTile = 160; // 640 / 4
    EXPECT_EQ(assignOnPanel(show.mainWin, 2, fromFile + " on a tile"), ok);
    EXPECT_EQ(assignOnPanel(show.mainWin, 3, fromUrl + " on a tile"), ok);
    EXPECT_EQ(show.post("/window/set_source.json", assignment(show.mainWin, 4, "Desk cam")), ok);
    EXPECT_EQ(show.post("/window/set_single_layout.json",
                  { { "pro_id", show.pro }, { "win_id", show.mainWin }, { "pos_id", 4 }, { "type", "name" },
                      { "config", QJsonObject { { "pattern_name", QString(250, QLatin1Char('W')) } } } }),
        ok);
    QImage main;
    EXPECT_TRUE(testsupport::waitForInRealTime(
        [&] {
            main = picture("Main");
            return !main.isNull()
                && apptest::drawnWidth(main, 3 * kTile, 4 * kTile, main.height() * 7 / 10) > kTile * 3 / 4;
        },
        kPictureMs));
    EXPECT_EQ(apptest::drawnWidth(main, 0, kTile - 2), 0) << "tile 1, which shows nothing";

    // A tile draws the label its program holds for the source, a stranger's
    // source under its position's default label; the operator labels the
    // bus sources with the strangers' texts, which are drawn as they are.
    const auto label = [&](const QString& bus, const QString& text) {
        return show.post("/window/set_single_layout.json",
            { { "pro_id", show.pro }, { "win_id", bus }, { "pos_id", 1 }, { "type", "name" },
                { "config", QJsonObject { { "pattern_name", text } } } });
    };

    // Bold on preview, plain on programme, and a cut.
    EXPECT_EQ(assignOnPanel("pvw", 1, bold), ok);
    EXPECT_TRUE(assignOnSocket("pgm", "STRANGER"));
    EXPECT_EQ(take(), ok);
    EXPECT_EQ(label("pgm", bold), ok);
    EXPECT_EQ(label("pvw", "STRANGER"), ok);
    int plainWidth = 0, markupWidth = 0;
    EXPECT_TRUE(testsupport::waitForInRealTime(
        [&] {
            const QImage pvw = picture("PVW"), pgm = picture("PGM");
            if (pvw.isNull() || pgm.isNull())
                return false;
            plainWidth = apptest::drawnWidth(pvw, 0, pvw.width(), pvw.height() * 7 / 10);
            markupWidth = apptest::drawnWidth(pgm, 0, pgm.width(), pgm.height() * 7 / 10);
            return plainWidth > 0 && markupWidth * 2 > plainWidth * 3;
        },
        kPictureMs))
        << "STRANGER " << plainWidth << " pixels wide, " << bold.toStdString() << " " << markupWidth;

    // An image from a URL onto programme, one from a file onto preview (the
    // programme's scene takes a cut first).
    EXPECT_TRUE(assignOnSocket("pvw", fromUrl));
    EXPECT_TRUE(assignOnSocket("pgm", fromFile));
    EXPECT_EQ(take(), ok);
    EXPECT_EQ(label("pgm", fromUrl), ok);
    EXPECT_EQ(label("pvw", fromFile), ok);
    EXPECT_TRUE(testsupport::waitForInRealTime(
        [&] {
            const QImage pvw = picture("PVW"), pgm = picture("PGM");
            return !pvw.isNull() && !pgm.isNull()
                && apptest::drawnWidth(pvw, 0, pvw.width(), pvw.height() * 7 / 10) > 2 * plainWidth
                && apptest::drawnWidth(pgm, 0, pgm.width(), pgm.height() * 7 / 10) > 2 * plainWidth;
        },
        kPictureMs));
    const QJsonObject resolution { { "width", 640 }, { "height", 360 }, { "index", 1 }, { "aspect", 1.7778 } };
    EXPECT_EQ(
        show.post("/program/add.json", { { "name", "Next" }, { "frameRate", 25 }, { "resolution", resolution } }), ok);
    EXPECT_FALSE(pipeHasReader(pipe));
    EXPECT_FALSE(listener.hasPendingConnections() || listener.waitForNewConnection(0));

    ASSERT_TRUE(app->stopsCleanly(SIGTERM, kRenderingStopMs));
    for (const QString& line : apptest::allLogLines(home.path()))
        EXPECT_FALSE(line.contains("PanoptraLayout.qml")) << line.left(300).toStdString();
}

} // namespace
