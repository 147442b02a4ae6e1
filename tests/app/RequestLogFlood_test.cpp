// The built application's log under floods from strangers, each from its
// own loopback address and without a login: broken bodies to the routes
// that change stored state, fields and query strings of many kilobytes,
// and the reads and operations of control panels and viewers (tally reads
// on HTTPS and the WebSocket, offers to view a window, takes and camera
// commands). The log keeps a few short lines per address and counts the
// rest in summary lines; the line written before the flood stays, no file
// is started, and a logged-in client's requests in the middle of it keep
// their start and done lines.
#include "../http/HttpTestClient.h"
#include "../server/ServerTestKit.h"

#include "AppProcess.h"
#include "TestSupport.h"
#include "base/RepeatedLog.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

using apptest::App;

const QList<QByteArray> kRoutes {
    "program/add",
    "program/rename",
    "program/remove",
    "program/set_param",
    "window/add",
    "window/set_param",
    "window/remove",
    "window/set_layout",
    "window/set_source",
    "window/set_output_type",
    "window/set_num_range",
    "window/ndi/set_param",
    "layout/add",
    "layout/rename",
    "layout/remove",
    "source/add",
    "source/modify",
    "take/set",
    "ptz/set",
    "users/add",
    // These two read their body before anything else.
    "program/status",
    "webrtc/remove_session",
};

const QList<QByteArray>& bodies()
{
    static const QList<QByteArray> bodies { "{", QByteArray(1000, '['), "{\"pro_id\":\"" + QByteArray(3000, 'x'),
        QByteArray::fromHex("00ff10fe8081c0c1") + QByteArray(500, '\0') };
    return bodies;
}

QByteArray request(const QByteArray& route, const QByteArray& body)
{
    return "POST /api/v2/" + route
        + ".json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// How many requests the summary lines of kind say were left out.
qint64 leftOut(const QStringList& lines, const QString& kind)
{
    const QRegularExpression summary(QStringLiteral("\\[log\\] (\\d+) \"%1\" lines left out").arg(kind));
    qint64 total = 0;
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = summary.match(line);
        if (match.hasMatch())
            total += match.captured(1).toLongLong();
    }
    return total;
}

int linesWith(const QStringList& lines, const QString& text)
{
    return int(lines.filter(text).size());
}

// Connects client to the application on port, from address from when one
// is given, within connectMs, and logs the operator in; header is then what
// the operator's requests carry.
::testing::AssertionResult operatorLoggedIn(
    httptest::Client& client, quint16 port, const QHostAddress& from, int connectMs, QByteArray* header)
{
    if (!testsupport::waitFor([&] { return client.connectTo(port, from); }, connectMs))
        return ::testing::AssertionFailure() << "no connection to port " << port;
    QString token;
    const ::testing::AssertionResult in = servertest::loggedIn(client, &token);
    if (in)
        *header = servertest::appHeader("admin", token);
    return in;
}

TEST(RequestLogFlood, StrangersGetAFewLinesEachAndTheHistoryStays)
{
    QTemporaryDir home;
    const quint16 httpPort = testsupport::freePort();
    apptest::writeDeviceConfig(home.path(), httpPort);
    App app(home.path());
    ASSERT_TRUE(app.waitForLogLine("show .")) << app.process.readAllStandardError().toStdString();

    const QHostAddress firstStranger(QStringLiteral("127.0.0.101"));
    // The operator works from one of the flooding addresses.
    httptest::Client operatorClient;
    QByteArray header;
    ASSERT_TRUE(operatorLoggedIn(operatorClient, httpPort, firstStranger, 5000, &header));

    const QString marker = QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_EQ(servertest::call(operatorClient, "GET", "/api/v2/config/nav/nav?marker=" + marker.toLatin1(), {}, header)
                  .status,
        200);
    ASSERT_TRUE(app.waitForLogLine("[Request done]  \"https://127.0.0.1/api/v2/config/nav/nav?marker=" + marker));
    const QString runLog = app.runLog();
    const QStringList filesBefore = apptest::logFiles(home.path());

    // Every connection has all its requests sent at once; the server takes
    // them one after the other.
    constexpr int kAddresses = 8, kEach = 250;
    std::vector<std::unique_ptr<httptest::Client>> strangers;
    for (int a = 0; a < kAddresses; ++a) {
        strangers.push_back(std::make_unique<httptest::Client>());
        ASSERT_TRUE(strangers.back()->connectTo(httpPort, QHostAddress(firstStranger.toIPv4Address() + quint32(a))));
        QByteArray flood;
        for (int i = 0; i < kEach; ++i)
            flood += request(kRoutes[(i + a) % kRoutes.size()], bodies()[i % bodies().size()]);
        strangers.back()->send(flood);
    }
    constexpr int kOperatorRequests = 5;
    for (int i = 0; i < kOperatorRequests; ++i) {
        const httptest::Reply reply = servertest::call(
            operatorClient, "GET", "/api/v2/program/list.json?during=" + QByteArray::number(i), {}, header, 30000);
        ASSERT_EQ(reply.status, 200) << ::testing::PrintToString(reply);
    }
    for (auto& stranger : strangers) {
        ASSERT_TRUE(stranger->waitReplies(kEach, 120000)) << stranger->completeCount() << " replies";
        for (const httptest::Reply& reply : stranger->replies())
            ASSERT_EQ(reply.status, 200) << ::testing::PrintToString(reply);
    }

    // Each stranger's request is either written or counted in a summary,
    // which comes once its interval has passed.
    const auto written = [&](const QStringList& lines) {
        int n = 0;
        for (const QByteArray& route : kRoutes)
            n += linesWith(
                lines, "[Request start]  \"https://127.0.0.1/api/v2/" + QString::fromLatin1(route) + ".json\"");
        return n;
    };
    QStringList lines;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            lines = apptest::logLines(home.path(), runLog);
            return written(lines) + leftOut(lines, "request without login") >= kAddresses * kEach;
        },
        120000))
        << written(lines) << " written, " << leftOut(lines, "request without login") << " left out of "
        << kAddresses * kEach;

    EXPECT_EQ(apptest::logFiles(home.path()), filesBefore) << "a log file was started";
    EXPECT_TRUE(apptest::contains(
        lines, "[Request done]  \"https://127.0.0.1/api/v2/config/nav/nav?marker=" + marker + "\" , isMain: false"));
    // A request per address, two if a pause let a quiet interval pass.
    EXPECT_LE(written(lines), 2 * kAddresses);
    for (const char* line : { "json error :", "remove webrtc session.", "request :", "request:" })
        EXPECT_LE(linesWith(lines, QString::fromLatin1(line)), 2 * kAddresses) << line;
    EXPECT_TRUE(linesWith(lines, QStringLiteral("\"request without login\" lines left out")) > 0);
    for (int i = 0; i < kOperatorRequests; ++i) {
        const QString url
            = "\"https://127.0.0.1/api/v2/program/list.json?during=" + QString::number(i) + "\" , isMain: false";
        EXPECT_EQ(linesWith(lines, "[Request start]  " + url), 1) << i;
        EXPECT_EQ(linesWith(lines, "[Request done]  " + url), 1) << i;
    }

    ASSERT_TRUE(app.stopsCleanly(SIGTERM));
}

// Bytes in each log file of home, by name.
std::map<QString, qint64> logSizes(const QString& home)
{
    std::map<QString, qint64> sizes;
    for (const QString& name : apptest::logFiles(home))
        sizes[name] = QFileInfo(apptest::savePathOf(home) + "/" + name).size();
    return sizes;
}

// What the log files gained from before to after: a file started meanwhile
// counts whole, one pruned meanwhile not at all.
qint64 grownBy(const std::map<QString, qint64>& before, const std::map<QString, qint64>& after)
{
    qint64 grown = 0;
    for (const auto& [name, size] : after)
        grown += size - (before.count(name) ? before.at(name) : 0);
    return grown;
}

QStringList startedFiles(const std::map<QString, qint64>& before, const std::map<QString, qint64>& after)
{
    QStringList started;
    for (const auto& file : after)
        if (!before.count(file.first))
            started << file.first;
    return started;
}

// Every line of home's log files, oldest file first.
QStringList allLogLines(const QString& home)
{
    QStringList lines;
    for (const QString& name : apptest::logFiles(home))
        lines += apptest::logLines(home, name);
    return lines;
}

// A log of an earlier run: this run's file is then not the oldest, which
// pruning always keeps, and would go once three newer files are started.
bool writeEarlierLog(const QString& home)
{
    return testsupport::writeFile(apptest::savePathOf(home) + "/log_20200101_000000.000.log", "an earlier run\r\n");
}

// A logged-in request that carries marker in its query, answered and its
// done line written: every line logged before it is in the files by then.
bool markerLogged(App& app, httptest::Client& client, const QByteArray& header, const QByteArray& marker)
{
    const QByteArray target = "/api/v2/config/nav/nav?marker=" + marker;
    const int status = servertest::call(client, "GET", target, {}, header).status;
    return status == 200 && app.waitForLogLine("[Request done]  \"https://127.0.0.1" + target + "\"");
}

QString markerLine(const QByteArray& marker)
{
    return "[Request done]  \"https://127.0.0.1/api/v2/config/nav/nav?marker=" + QString::fromLatin1(marker)
        + "\" , isMain: false";
}

// A control panel's header: it names no user.
const QByteArray kPanelHeader = "app: {\"terminalType\":1}\r\n";

// A control panel's request whose id is many kilobytes long.
QByteArray panelRequest(const QByteArray& route, int idBytes)
{
    const QJsonObject fields { { "pro_id", QString(idBytes, 'p') }, { "win_id", "1" } };
    const QByteArray body = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    return "POST /api/v2/" + route + ".json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kPanelHeader
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

TEST(RequestLogFlood, LongFieldsOfStrangersCostTheLogShortLines)
{
    QTemporaryDir home;
    const quint16 httpPort = testsupport::freePort();
    apptest::writeDeviceConfig(home.path(), httpPort);
    ASSERT_TRUE(writeEarlierLog(home.path()));
    App app(home.path());
    ASSERT_TRUE(app.waitForLogLine("show .")) << app.process.readAllStandardError().toStdString();

    httptest::Client operatorClient;
    QByteArray header;
    ASSERT_TRUE(operatorLoggedIn(operatorClient, httpPort, QHostAddress(), 5000, &header));
    const QByteArray marker = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    ASSERT_TRUE(markerLogged(app, operatorClient, header, marker));
    const std::map<QString, qint64> before = logSizes(home.path());

    // Each address sends, all at once, 1 MiB ids to the panel's routes and
    // 60 KiB query strings to API routes and files.
    const QList<QByteArray> panelRoutes { "ptz/set", "window/set_num_range", "window/get_num_range" };
    const QList<QByteArray> paths { "/api/v2/config/nav/nav", "/api/v2/program/list.json", "/api/v2/source/list.json",
        "/api/v2/layout/template.json", "/index.html", "/no/such/file.js" };
    const QByteArray query = "?q=" + QByteArray(60 * 1024, 'q');
    const QByteArray host = QByteArray(60, 'h').append('.').repeated(32) + "example";
    constexpr int kAddresses = 8, kRounds = 2;
    const int each = kRounds * int(panelRoutes.size() + paths.size());
    const quint32 firstStranger = QHostAddress(QStringLiteral("127.0.0.101")).toIPv4Address();
    std::vector<std::unique_ptr<httptest::Client>> strangers;
    for (int a = 0; a < kAddresses; ++a) {
        strangers.push_back(std::make_unique<httptest::Client>());
        ASSERT_TRUE(strangers.back()->connectTo(httpPort, QHostAddress(firstStranger + quint32(a))));
        QByteArray flood;
        for (int round = 0; round < kRounds; ++round) {
            for (const QByteArray& route : panelRoutes)
                flood += panelRequest(route, 1024 * 1024);
            for (const QByteArray& path : paths)
                flood += "GET " + path + query + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        }
        strangers.back()->send(flood);
    }
    for (auto& stranger : strangers) {
        ASSERT_TRUE(stranger->waitReplies(each, 120000)) << stranger->completeCount() << " replies";
        for (const httptest::Reply& reply : stranger->replies())
            ASSERT_TRUE(reply.status == 200 || reply.status == 404) << ::testing::PrintToString(reply);
    }
    // And one more, from an address of its own, with a 15 MiB id.
    httptest::Client last;
    ASSERT_TRUE(last.connectTo(httpPort, QHostAddress(firstStranger + quint32(kAddresses))));
    last.send(panelRequest("ptz/set", 15 * 1024 * 1024));
    ASSERT_TRUE(last.waitReplies(1, 120000));
    ASSERT_EQ(last.replies().value(0).status, 200);
    ASSERT_TRUE(markerLogged(app, operatorClient, header, "after-" + marker));

    const std::map<QString, qint64> after = logSizes(home.path());
    EXPECT_LE(grownBy(before, after), 512 * 1024);
    EXPECT_EQ(startedFiles(before, after), QStringList());
    EXPECT_TRUE(apptest::contains(allLogLines(home.path()), markerLine(marker)))
        << "the line from before the flood is gone";
    // A line that shows a stranger's id, query or host shows only its start.
    int showing = 0;
    QString longest;
    for (const auto& file : after) {
        for (const QString& line : apptest::logLines(home.path(), file.first)) {
            if (!line.contains("pppppppp") && !line.contains("qqqqqqqq") && !line.contains("hhhhhhhh"))
                continue;
            ++showing;
            if (line.size() > longest.size())
                longest = line;
        }
    }
    EXPECT_GT(showing, 0);
    EXPECT_LT(longest.toUtf8().size(), 1024) << longest.left(300).toStdString();

    ASSERT_TRUE(app.stopsCleanly(SIGTERM));
}

// A control panel's WebSocket connection from a loopback address of its own,
// which a QWebSocket cannot choose. It counts the answers to its commands
// (the messages without a "socket_type": pushes and tally answers carry one)
// and every message it gets by type and result ("tally ok", " error").
class PanelSocket {
public:
    PanelSocket()
    {
        m_socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        QObject::connect(&m_socket, &QSslSocket::readyRead, [this] { read(); });
    }
    bool open(quint16 port, const QHostAddress& from)
    {
        if (!m_socket.bind(from))
            return false;
        m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        if (!testsupport::waitFor([this] { return m_socket.isEncrypted(); }))
            return false;
        m_socket.write(servertest::kUpgradeRequest);
        return testsupport::waitFor([this] { return m_upgraded || !isOpen(); }) && m_upgraded;
    }
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    void send(const QJsonObject& message)
    {
        m_socket.write(servertest::maskedTextFrame(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }

    int answers = 0;
    std::map<QString, int> received;

private:
    void read()
    {
        m_buffer += m_socket.readAll();
        if (!m_upgraded) {
            const int end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            m_upgraded = m_buffer.startsWith("HTTP/1.1 101");
            m_buffer.remove(0, end + 4);
        }
        // The server's frames are not masked (RFC 6455 5.1); a long message
        // may come in fragments, with control frames between them (5.4).
        const auto byte = [this](int i) { return quint8(m_buffer.at(i)); };
        while (m_buffer.size() >= 2) {
            quint64 length = byte(1) & 0x7f;
            const int head = length == 126 ? 4 : length == 127 ? 10 : 2;
            if (m_buffer.size() < head)
                return;
            if (head > 2) {
                length = 0;
                for (int i = 2; i < head; ++i)
                    length = length << 8 | byte(i);
            }
            if (quint64(m_buffer.size()) < head + length)
                return;
            const int opcode = byte(0) & 0x0f;
            const bool last = byte(0) & 0x80;
            if (opcode == 0x0 || opcode == 0x1) {
                m_message += m_buffer.mid(head, int(length));
                if (last)
                    take(std::exchange(m_message, QByteArray()));
            }
            m_buffer.remove(0, head + int(length));
        }
    }
    void take(const QByteArray& text)
    {
        const QJsonObject message = QJsonDocument::fromJson(text).object();
        const QString type = message.value("socket_type").toString();
        answers += type.isEmpty() ? 1 : 0;
        ++received[type + " " + message.value("result").toString()];
    }

    QSslSocket m_socket;
    QByteArray m_buffer, m_message;
    bool m_upgraded = false;
};

// A request may wait seconds for the program map while a program is built
// (sanitized, on a busy machine).
constexpr int kReplyMs = 60000;

const QJsonObject kResolution { { "width", 640 }, { "height", 360 }, { "index", 1 }, { "aspect", 1.7778 } };

// The operator adds a program; its id once it is listed, empty if never.
QString addProgram(const std::function<QJsonObject(const QByteArray&, const QJsonObject&)>& asOperator)
{
    if (asOperator("/program/add.json", { { "name", "Show" }, { "frameRate", 25 }, { "resolution", kResolution } })
            .value("result")
        != "ok")
        return {};
    QString pro;
    testsupport::waitFor(
        [&] {
            for (const QJsonValue& p : asOperator("/program/list.json", {}).value("data").toArray())
                pro = p.toObject().value("pro_id").toString();
            return !pro.isEmpty();
        },
        apptest::kStartMs);
    return pro;
}
// The strangers flood for this long. It is not scaled: what the log may keep
// of a flood depends on how long it lasts, and a slower machine only gets
// fewer requests through in that time.
constexpr int kFloodMs = 20000;

TEST(RequestLogFlood, ReadsAndPanelOperationsWithoutALoginCostTheLogAFewLines)
{
    QTemporaryDir home;
    const quint16 httpPort = testsupport::freePort();
    quint16 websocketPort = testsupport::freePort();
    while (websocketPort == httpPort)
        websocketPort = testsupport::freePort();
    apptest::writeDeviceConfig(home.path(), httpPort, websocketPort);
    ASSERT_TRUE(writeEarlierLog(home.path()));
    App app(home.path());
    ASSERT_TRUE(app.waitForLogLine("show .")) << app.process.readAllStandardError().toStdString();

    // The operator, logged in from one of the flooding addresses, makes a
    // program with a second window and puts a source on each bus.
    const quint32 firstStranger = QHostAddress(QStringLiteral("127.0.0.2")).toIPv4Address();
    httptest::Client operatorClient;
    QByteArray header;
    ASSERT_TRUE(operatorLoggedIn(operatorClient, httpPort, QHostAddress(firstStranger), apptest::kStartMs, &header));
    const auto asOperator = [&](const QByteArray& path, const QJsonObject& body) {
        return servertest::post(operatorClient, "/api/v2" + path, body, header, kReplyMs);
    };
    const QString pro = addProgram(asOperator);
    ASSERT_FALSE(pro.isEmpty());
    ASSERT_EQ(asOperator("/window/add.json",
                  { { "pro_id", pro }, { "win_id", "" }, { "name", "Second" }, { "resolution", kResolution },
                      { "frameRate", 25 } })
                  .value("result"),
        "ok");
    // The windows are made on the GUI thread after the answers.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            QStringList names;
            for (const QJsonValue& w : asOperator("/window/list.json", { { "pro_id", pro } }).value("data").toArray())
                names << w.toObject().value("name").toString();
            return names.contains("Main") && names.contains("Second");
        },
        apptest::kStartMs));
    for (const auto& [bus, source] : { std::pair { "pvw", "CamA" }, std::pair { "pgm", "CamB" } })
        ASSERT_EQ(asOperator("/window/set_source.json",
                      { { "pro_id", pro },
                          { "to",
                              QJsonObject { { "pro_id", pro }, { "win_id", bus }, { "type", bus }, { "pos_id", 1 },
                                  { "stream_id", source } } } })
                      .value("result"),
            "ok")
            << bus;
    const QByteArray marker = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    ASSERT_TRUE(markerLogged(app, operatorClient, header, marker));
    const std::map<QString, qint64> before = logSizes(home.path());

    // Each stranger reads the tally on HTTPS, bare and with a panel's
    // header, and offers to view a window with an ip that is no address;
    // on the WebSocket it reads the tally, takes and moves a camera.
    const QByteArray tallyPath = "/api/v2/tally/" + pro.toLatin1() + "/get.json";
    const QByteArray offer = QJsonDocument(QJsonObject { { "pro_id", pro }, { "win_id", "" }, { "ip", "no address" } })
                                 .toJson(QJsonDocument::Compact);
    struct HttpsKind {
        QByteArray request;
        const char* result;
    };
    const std::vector<HttpsKind> httpsKinds {
        { "GET " + tallyPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "ok" },
        { "GET " + tallyPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kPanelHeader + "\r\n", "ok" },
        { "POST /api/v2/webrtc/get_sdp.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                + QByteArray::number(offer.size()) + "\r\n\r\n" + offer,
            "error" },
    };
    const QList<QJsonObject> socketMessages {
        { { "socket_type", "tally" }, { "pro_id", pro } },
        { { "socket_type", "take_set" }, { "pro_id", pro } },
        { { "socket_type", "ptz_set" }, { "pro_id", pro }, { "win_id", "pgm" }, { "pos_id", 1 }, { "type", "ptz_zoom" },
            { "data", QJsonObject { { "zoom_value", 0.5 } } } },
    };
    constexpr int kCommandsPerRound = 2; // the take and the camera command are answered without a "socket_type"
    // A stranger sends its next rounds once the last ones are answered, as
    // many panels polling as fast as they are served.
    constexpr int kAddresses = 8, kRounds = 10;
    QByteArray httpsRounds;
    for (const HttpsKind& kind : httpsKinds)
        httpsRounds += kind.request;
    httpsRounds = httpsRounds.repeated(kRounds);
    struct Stranger {
        httptest::Client https;
        PanelSocket socket;
        int requests = 0, commands = 0;
        bool httpsIdle() const { return https.completeCount() >= requests; }
        bool socketIdle() const { return socket.answers >= commands; }
    };
    std::vector<std::unique_ptr<Stranger>> strangers;
    for (int a = 0; a < kAddresses; ++a) {
        const QHostAddress from(firstStranger + quint32(a));
        strangers.push_back(std::make_unique<Stranger>());
        ASSERT_TRUE(strangers.back()->https.connectTo(httpPort, from)) << a;
        ASSERT_TRUE(strangers.back()->socket.open(websocketPort, from)) << a;
    }

    // Meanwhile the operator reads the tally, now and then.
    constexpr int kOperatorReads = 10;
    const int operatorBefore = operatorClient.completeCount();
    int operatorReads = 0;
    const auto operatorRead = [&](int i) {
        return "\"https://127.0.0.1" + QString::fromLatin1(tallyPath) + "?during=" + QString::number(i)
            + "\" , isMain: false";
    };
    const auto sendOperatorRead = [&] {
        operatorClient.reopenIfClosed();
        operatorClient.send("GET " + tallyPath + "?during=" + QByteArray::number(operatorReads)
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header + "\r\n");
        ++operatorReads;
    };

    QElapsedTimer flood;
    flood.start();
    const auto operatorDue = [&] {
        return operatorReads < kOperatorReads && flood.elapsed() >= operatorReads * kFloodMs / kOperatorReads
            && operatorClient.completeCount() == operatorBefore + operatorReads;
    };
    while (flood.elapsed() < kFloodMs) {
        for (auto& s : strangers) {
            if (s->httpsIdle()) {
                s->https.send(httpsRounds);
                s->requests += kRounds * int(httpsKinds.size());
            }
            if (s->socketIdle()) {
                for (int r = 0; r < kRounds; ++r)
                    for (const QJsonObject& message : socketMessages)
                        s->socket.send(message);
                s->commands += kRounds * kCommandsPerRound;
            }
        }
        if (operatorDue())
            sendOperatorRead();
        testsupport::waitFor(
            [&] {
                return flood.elapsed() >= kFloodMs || operatorDue()
                    || std::any_of(strangers.begin(), strangers.end(),
                        [](const auto& s) { return s->httpsIdle() || s->socketIdle(); });
            },
            kReplyMs);
    }
    while (operatorReads < kOperatorReads) {
        ASSERT_TRUE(operatorClient.waitReplies(operatorBefore + operatorReads, kReplyMs));
        sendOperatorRead();
    }

    // The flood reached the server: every request was answered as usual.
    std::map<QString, int> received;
    for (size_t a = 0; a < strangers.size(); ++a) {
        Stranger& s = *strangers[a];
        ASSERT_TRUE(s.https.waitReplies(s.requests, kReplyMs)) << a << ": " << s.https.completeCount() << " replies";
        for (int i = 0; i < s.requests; ++i) {
            const httptest::Reply& reply = s.https.replies().at(i);
            ASSERT_EQ(servertest::jsonOf(reply).value("result"), httpsKinds[size_t(i) % httpsKinds.size()].result)
                << a << " " << i << ": " << ::testing::PrintToString(reply);
        }
        ASSERT_TRUE(testsupport::waitFor([&] { return s.socketIdle(); }, kReplyMs))
            << a << ": " << s.socket.answers << " answers";
        for (const auto& [kind, count] : s.socket.received)
            received[kind] += count;
    }
    for (const char* kind : { "tally ok", " ok", " error" })
        EXPECT_GT(received[kind], 0) << kind;
    ASSERT_TRUE(operatorClient.waitReplies(operatorBefore + kOperatorReads, kReplyMs));
    for (int i = 0; i < kOperatorReads; ++i)
        EXPECT_EQ(servertest::jsonOf(operatorClient.replies().at(operatorBefore + i)).value("result"), "ok") << i;
    ASSERT_TRUE(markerLogged(app, operatorClient, header, "after-" + marker));

    const std::map<QString, qint64> after = logSizes(home.path());
    EXPECT_LE(grownBy(before, after), 512 * 1024);
    EXPECT_EQ(startedFiles(before, after), QStringList());
    const QStringList lines = allLogLines(home.path());
    EXPECT_TRUE(apptest::contains(lines, markerLine(marker))) << "the line from before the flood is gone";
    for (int i = 0; i < kOperatorReads; ++i) {
        EXPECT_EQ(linesWith(lines, "[Request start]  " + operatorRead(i)), 1) << i;
        EXPECT_EQ(linesWith(lines, "[Request done]  " + operatorRead(i)), 1) << i;
    }
    // The strangers' requests still show (on the WebSocket a take or a
    // camera command: "websocket take_set ..."), the rest counted.
    for (const QString& shown : { "[Request start]  \"https://127.0.0.1" + QString::fromLatin1(tallyPath) + "\"",
             QStringLiteral("get_sdp refused: ip is not an IPv4 address:"), QStringLiteral("\twebsocket "),
             QStringLiteral("lines left out") })
        EXPECT_GT(linesWith(lines, shown), 0) << shown.toStdString();

    ASSERT_TRUE(app.stopsCleanly(SIGTERM));
}

// Lines no caller's scope reaches are bounded too: offers to view a real
// window and their removals make the network thread reap sessions and the
// window's encoder start and stop, and refreshes remake the finders on the
// discovery thread, all for strangers who never logged in.
TEST(RequestLogFlood, ValidOffersAndRefreshesWithoutALoginCostTheLogAFewLines)
{
    QTemporaryDir home;
    const quint16 httpPort = testsupport::freePort();
    apptest::writeDeviceConfig(home.path(), httpPort);
    ASSERT_TRUE(writeEarlierLog(home.path()));
    App app(home.path());
    ASSERT_TRUE(app.waitForLogLine("show .")) << app.process.readAllStandardError().toStdString();

    httptest::Client operatorClient;
    QByteArray header;
    ASSERT_TRUE(operatorLoggedIn(operatorClient, httpPort, QHostAddress(), apptest::kStartMs, &header));
    const auto asOperator = [&](const QByteArray& path, const QJsonObject& body) {
        return servertest::post(operatorClient, "/api/v2" + path, body, header, kReplyMs);
    };
    const QString pro = addProgram(asOperator);
    ASSERT_FALSE(pro.isEmpty());
    QString win;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const QJsonArray windows = asOperator("/window/list.json", { { "pro_id", pro } }).value("data").toArray();
            win = windows.isEmpty() ? QString() : windows.first().toObject().value("id").toString();
            return !win.isEmpty();
        },
        apptest::kStartMs));
    const QByteArray marker = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    ASSERT_TRUE(markerLogged(app, operatorClient, header, marker));
    const std::map<QString, qint64> before = logSizes(home.path());
    QElapsedTimer logged;
    logged.start();

    const auto post = [](const QByteArray& route, const QJsonObject& body) {
        const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
        return "POST /api/v2/" + route + ".json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + QByteArray::number(json.size()) + "\r\n\r\n" + json;
    };
    const QByteArray offer = post("webrtc/get_sdp", { { "pro_id", pro }, { "win_id", win }, { "ip", "127.0.0.1" } });
    const QByteArray refresh = post("source/refresh", {});
    // Each stranger sends rounds of offers and refreshes, and with each
    // round removes every other session its last round was given.
    enum Kind { Offer, Refresh, Removal };
    struct Stranger {
        httptest::Client https;
        std::vector<Kind> sent;
        int read = 0, sessions = 0, removals = 0;
        QStringList toRemove;
        bool idle() const { return https.completeCount() >= int(sent.size()); }
    };
    constexpr int kAddresses = 8, kRounds = 5;
    const quint32 firstStranger = QHostAddress(QStringLiteral("127.0.0.2")).toIPv4Address();
    std::vector<std::unique_ptr<Stranger>> strangers;
    for (int a = 0; a < kAddresses; ++a) {
        strangers.push_back(std::make_unique<Stranger>());
        ASSERT_TRUE(strangers.back()->https.connectTo(httpPort, QHostAddress(firstStranger + quint32(a)))) << a;
    }
    const auto readReplies = [](Stranger& s) {
        for (; s.read < s.https.completeCount(); ++s.read) {
            const QString id = servertest::jsonOf(s.https.replies().at(s.read))
                                   .value("data")
                                   .toObject()
                                   .value("session_id")
                                   .toString();
            if (s.sent[size_t(s.read)] == Offer && !id.isEmpty() && ++s.sessions % 2 == 0)
                s.toRemove << id;
        }
    };
    QElapsedTimer flood;
    flood.start();
    while (flood.elapsed() < kFloodMs) {
        for (auto& s : strangers) {
            if (!s->idle())
                continue;
            readReplies(*s);
            QByteArray round;
            for (int r = 0; r < kRounds; ++r) {
                round += offer + refresh;
                s->sent.insert(s->sent.end(), { Offer, Refresh });
            }
            for (const QString& id : std::exchange(s->toRemove, {})) {
                round += post("webrtc/remove_session", { { "session_id", id } });
                s->sent.push_back(Removal);
                ++s->removals;
            }
            s->https.send(round);
        }
        testsupport::waitFor(
            [&] {
                return flood.elapsed() >= kFloodMs
                    || std::any_of(strangers.begin(), strangers.end(), [](const auto& s) { return s->idle(); });
            },
            kReplyMs);
    }
    int sessions = 0, removals = 0;
    for (size_t a = 0; a < strangers.size(); ++a) {
        Stranger& s = *strangers[a];
        ASSERT_TRUE(s.https.waitReplies(int(s.sent.size()), kReplyMs)) << a << ": " << s.https.completeCount();
        readReplies(s);
        for (size_t i = 0; i < s.sent.size(); ++i) {
            // An offer may find every place taken.
            const QJsonObject reply = servertest::jsonOf(s.https.replies().at(int(i)));
            if (s.sent[i] != Offer || reply.value("msg").toString().isEmpty()) {
                ASSERT_EQ(reply.value("result"), "ok") << a << " " << i << ": " << ::testing::PrintToString(reply);
            }
        }
        sessions += s.sessions;
        removals += s.removals;
    }
    EXPECT_GT(sessions, kAddresses * kRounds) << "the offers made sessions";
    EXPECT_GT(removals, 0);
    ASSERT_TRUE(markerLogged(app, operatorClient, header, "after-" + marker));
    const qint64 loggedMs = logged.elapsed();

    const std::map<QString, qint64> after = logSizes(home.path());
    EXPECT_LE(grownBy(before, after), 512 * 1024);
    EXPECT_EQ(startedFiles(before, after), QStringList());
    const QStringList lines = allLogLines(home.path());
    EXPECT_TRUE(apptest::contains(lines, markerLine(marker))) << "the line from before the flood is gone";
    // Each place in the code wrote at most its budget for every interval
    // the flood touched (and the first line of a quiet spell), whatever
    // thread wrote it; the limiter's summaries aside.
    const qint64 bound = (loggedMs / RepeatedLog::kIntervalMs + 2) * (RepeatedLog::kLinesPerInterval + 1);
    std::map<QString, int> perPlace;
    const int from = int(std::find_if(lines.begin(), lines.end(), [&](const QString& l) {
        return l.contains("\t" + markerLine(marker));
    }) - lines.begin());
    for (const QString& line : lines.mid(from + 1))
        if (!line.section('\t', 3).startsWith("[log] "))
            ++perPlace[line.section('\t', 2, 2).section(" in ", 0, 0)];
    for (const auto& [place, count] : perPlace)
        EXPECT_LE(count, bound) << place.toStdString();
    // The reaping and the discovery were heard from, and held back.
    for (const QString& shown : { QStringLiteral("del session"), QStringLiteral("create new find instance") })
        EXPECT_GT(linesWith(lines, shown), 0) << shown.toStdString();
    for (const QString& place : { QStringLiteral("WebrtcManager.cpp:"), QStringLiteral("SourceManager.cpp:") })
        EXPECT_GT(lines.filter(QRegularExpression("\\[log\\] \\d+ \".*" + place + "\\d+\" lines left out")).size(), 0)
            << place.toStdString();

    ASSERT_TRUE(app.stopsCleanly(SIGTERM));
}

} // namespace
