// The built application's log under floods from strangers: eight
// keep-alive connections, each from its own loopback address and without a
// login, post broken bodies to the routes that change stored state and to a
// few that need no login, or send fields and query strings of many
// kilobytes. The log keeps a few short lines per address and counts the
// rest in summary lines; the line written before the flood stays in the
// same file, no file is started, and a logged-in client's requests in the
// middle of it keep their start and done lines.
#include "../http/HttpTestClient.h"
#include "../server/ServerTestKit.h"

#include "AppProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <csignal>
#include <map>
#include <memory>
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
    ASSERT_TRUE(testsupport::waitFor([&] { return operatorClient.connectTo(httpPort, firstStranger); }));
    QString token;
    ASSERT_TRUE(servertest::loggedIn(operatorClient, &token));
    const QByteArray header = servertest::appHeader("admin", token);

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

// A control panel's request: its header names no user, and the id it sends
// is many kilobytes long.
QByteArray panelRequest(const QByteArray& route, int idBytes)
{
    const QJsonObject fields { { "pro_id", QString(idBytes, 'p') }, { "win_id", "1" } };
    const QByteArray body = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    return "POST /api/v2/" + route + ".json HTTP/1.1\r\nHost: 127.0.0.1\r\napp: {\"terminalType\":1}\r\n"
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

TEST(RequestLogFlood, LongFieldsOfStrangersCostTheLogShortLines)
{
    QTemporaryDir home;
    const quint16 httpPort = testsupport::freePort();
    apptest::writeDeviceConfig(home.path(), httpPort);
    // A log of an earlier run: this run's file is then not the oldest, which
    // pruning always keeps, and would go once three newer files are started.
    {
        QFile earlier(apptest::savePathOf(home.path()) + "/log_20200101_000000.000.log");
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write("an earlier run\r\n");
    }
    App app(home.path());
    ASSERT_TRUE(app.waitForLogLine("show .")) << app.process.readAllStandardError().toStdString();

    httptest::Client operatorClient;
    ASSERT_TRUE(testsupport::waitFor([&] { return operatorClient.connectTo(httpPort); }));
    QString token;
    ASSERT_TRUE(servertest::loggedIn(operatorClient, &token));
    const QByteArray header = servertest::appHeader("admin", token);
    // Every line logged before a logged-in request's done line is in the
    // files once that line is.
    const auto logged = [&](const QByteArray& marker) {
        const QByteArray target = "/api/v2/config/nav/nav?marker=" + marker;
        const int status = servertest::call(operatorClient, "GET", target, {}, header).status;
        return status == 200 && app.waitForLogLine("[Request done]  \"https://127.0.0.1" + target + "\"");
    };
    const QByteArray marker = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    ASSERT_TRUE(logged(marker));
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
    ASSERT_TRUE(logged("after-" + marker));

    const std::map<QString, qint64> after = logSizes(home.path());
    qint64 grown = 0;
    for (const auto& [name, size] : after)
        grown += size - (before.count(name) ? before.at(name) : 0);
    EXPECT_LE(grown, 512 * 1024);
    QStringList started;
    for (const auto& file : after)
        if (!before.count(file.first))
            started << file.first;
    EXPECT_TRUE(started.isEmpty()) << started.join(' ').toStdString();
    const QByteArray markerTarget = "/api/v2/config/nav/nav?marker=" + marker;
    bool kept = false;
    for (const auto& file : after)
        kept = kept
            || apptest::contains(apptest::logLines(home.path(), file.first),
                "[Request done]  \"https://127.0.0.1" + markerTarget + "\" , isMain: false");
    EXPECT_TRUE(kept) << "the line from before the flood is gone";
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

} // namespace
