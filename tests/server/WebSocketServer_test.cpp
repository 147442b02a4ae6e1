// The secure WebSocket channel as browsers use it: the server lives on a
// worker thread of its own, as it does on the controller's worker in the
// application, and clients on the test's thread talk TLS to it.
#include "AppProcess.h"
#include "RawTlsClient.h"
#include "ServerTestKit.h"

#include "LogCapture.h"
#include "TestSupport.h"
#include "app/BaseConfig.h"
#include "base/Clock.h"
#include "base/Globals.h"
#include "base/RepeatedLog.h"
#include "base/ZTLogger.h"
#include "http/DescriptorListener.h"
#include "server/ClientRequests.h"
#include "server/WebSocketServer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSet>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <csignal>

namespace {

using Client = servertest::WssClient;

// Connects and disconnects count times in all, a few sockets at a time:
// every socket closes as soon as its handshake is done, and a new one takes
// its place once it is closed. Destroyed early (a wait that ran out), it
// aborts the sockets still in flight, which then call nothing back.
class Cycles {
public:
    Cycles(quint16 port, int count)
        : m_url(QStringLiteral("wss://127.0.0.1:%1").arg(port))
        , m_left(count)
    {
        for (int i = 0; i < kInFlight; ++i)
            startOne();
    }
    ~Cycles()
    {
        for (QWebSocket* socket : std::as_const(m_sockets)) {
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
            socket->abort();
            delete socket;
        }
    }
    Cycles(const Cycles&) = delete;
    Cycles& operator=(const Cycles&) = delete;

    bool finished() const { return m_left == 0 && m_open == 0; }
    int inFlight() const { return m_open; }

    int done = 0;
    int failed = 0;

private:
    static constexpr int kInFlight = 16;

    void startOne()
    {
        if (m_left == 0)
            return;
        --m_left;
        ++m_open;
        auto* socket = new QWebSocket;
        m_sockets.insert(socket);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(tls);
        const auto end = [this, socket](bool ok) {
            if (socket->property("ended").toBool())
                return; // an error is followed by the disconnection
            socket->setProperty("ended", true);
            ok ? ++done : ++failed;
            --m_open;
            m_sockets.remove(socket);
            socket->deleteLater();
            startOne();
        };
        QObject::connect(socket, &QWebSocket::connected, socket, [socket] { socket->close(); });
        QObject::connect(socket, &QWebSocket::disconnected, socket, [end] { end(true); });
        QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
            [end, socket](QAbstractSocket::SocketError) {
                if (socket->state() != QAbstractSocket::ConnectedState)
                    end(false);
            });
        socket->open(m_url);
    }

    QUrl m_url;
    int m_left;
    int m_open = 0;
    QSet<QWebSocket*> m_sockets; // in flight
};

// A client that completes the TLS and WebSocket handshakes and then only
// sends: it never reads, and its small receive buffer keeps the kernel from
// taking much of what the server sends it.
class SilentClient {
public:
    bool open(quint16 port)
    {
        QByteArray head;
        return m_tls.connect(port) && m_tls.write(servertest::kUpgradeRequest) && m_tls.readUntil("\r\n\r\n", &head)
            && head.startsWith("HTTP/1.1 101");
    }
    // Sends count masked text frames; false once the server has closed.
    bool send(const QByteArray& text, int count)
    {
        Q_ASSERT(text.size() < 126);
        return m_tls.write(servertest::maskedTextFrame(text).repeated(count));
    }

protected:
    testsupport::RawTlsClient m_tls { TLS1_3_VERSION, 4096 };
};

// A client that sends one frame whose head declares more than the server
// takes, followed by some of its payload, and reads what comes back.
class OversizedFrameClient : public SilentClient {
public:
    bool sendOversized(quint64 declared, int payloadBytes)
    {
        // The payload goes out in slices, as a client streaming it would;
        // the server may stop taking it at any point.
        if (!m_tls.write(servertest::clientFrameHead(declared)))
            return false;
        const QByteArray slice(64 * 1024, 'x');
        for (int sent = 0; sent < payloadBytes; sent += slice.size()) {
            if (!m_tls.write(slice.left(payloadBytes - sent)))
                return false;
        }
        return true;
    }
    bool sendRaw(const QByteArray& bytes) { return m_tls.write(bytes); }
    // Reads until text has come, the stream has ended or the suite's budget
    // has passed, over as many reads as it takes.
    bool readUntil(const QByteArray& text, QByteArray* got)
    {
        QElapsedTimer clock;
        clock.start();
        QByteArray piece;
        while (!got->contains(text) && clock.elapsed() < testsupport::budgetMs(10000)) {
            m_tls.readUntil(text, &piece);
            got->append(piece);
        }
        return got->contains(text);
    }
    // What the server sent before it ended the stream.
    QByteArray readToEnd()
    {
        QByteArray got;
        m_tls.readUntil("\xff never comes", &got);
        return got;
    }
};

// The status line of the answer to a WebSocket handshake made from the
// loopback address from, whose Origin header holds origin's bytes as they
// are; empty when none came.
QByteArray answerToOrigin(quint16 port, const char* from, const QByteArray& origin)
{
    testsupport::RawTlsClient tls;
    QByteArray request = servertest::kUpgradeRequest;
    request.insert(request.indexOf("\r\n") + 2, "Origin: " + origin + "\r\n");
    QByteArray head;
    if (!tls.connect(port, from) || !tls.write(request))
        return QByteArray();
    tls.readUntil("\r\n", &head);
    return head.left(head.indexOf("\r\n"));
}

class WebSocketChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        BaseConfig::getInstance(); // made here, on the GUI thread, as in the application
        g_websocketPort = testsupport::freePort();
        m_server = std::make_unique<WebSocketServer>(QHostAddress::LocalHost, m_limits);
        ASSERT_TRUE(m_server->isListening());
        m_port = m_server->serverPort();
        m_server->moveToThread(&m_worker);
        m_worker.start();
    }
    void TearDown() override
    {
        // Waited for: quit() ends the loop without running what is still queued.
        QMetaObject::invokeMethod(m_server.get(), "onDestroyAll", Qt::BlockingQueuedConnection);
        m_worker.quit();
        m_worker.wait();
        m_server.reset();
        // The client sockets this thread scheduled for deletion after its
        // last wait: no event loop of this thread runs them later.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    int clientCount()
    {
        int count = -1;
        QMetaObject::invokeMethod(
            m_server.get(), [&] { count = m_server->clientCount(); }, Qt::BlockingQueuedConnection);
        return count;
    }

    WebSocketServer::Limits m_limits;
    testsupport::TempHome m_home;
    QThread m_worker;
    std::unique_ptr<WebSocketServer> m_server;
    quint16 m_port = 0;
};

TEST_F(WebSocketChannel, EachRequestGetsOneReplyAndTheSocketStaysOpen)
{
    Client client;
    ASSERT_TRUE(client.open(m_port));
    struct Case {
        const char* name;
        QString request; // sent as it is
        QJsonObject reply;
    };
    const std::vector<Case> cases {
        { "program", R"({"socket_type":"program"})",
            { { "result", "ok" }, { "data", QJsonArray() }, { "socket_type", "program" } } },
        { "window", R"({"socket_type":"window","data":{"pro_id":"9"}})",
            { { "result", "error" }, { "socket_type", "window" }, { "pro_id", "9" } } },
        { "live", R"({"socket_type":"live","data":{"pro_id":"9","win_id":"1"}})",
            { { "result", "error" }, { "socket_type", "live" } } },
        { "grid", R"({"socket_type":"grid","data":{"pro_id":"9","win_id":"1"}})",
            { { "result", "error" }, { "socket_type", "grid" } } },
        { "preset", R"({"socket_type":"preset","data":{"pro_id":"9"}})",
            { { "result", "error" }, { "socket_type", "preset" } } },
        { "tool_control", R"({"socket_type":"tool_control","data":{"pro_id":"9","win_id":"1"}})",
            { { "result", "error" }, { "socket_type", "tool_control" } } },
        { "source", R"({"socket_type":"source"})",
            { { "result", "ok" }, { "data", QJsonArray() }, { "socket_type", "source" } } },
        { "tally", R"({"socket_type":"tally","pro_id":"9"})", { { "result", "error" }, { "socket_type", "tally" } } },
        { "ptz_set", R"({"socket_type":"ptz_set","pro_id":"9"})", { { "result", "error" } } },
        { "take_set", R"({"socket_type":"take_set","pro_id":"9"})", { { "result", "error" } } },
        { "window_set_source", R"({"socket_type":"window_set_source"})", { { "result", "error" } } },
        // Requests that cannot be answered get the error reply with their type.
        { "not JSON", "hello", { { "result", "error" }, { "socket_type", "" } } },
        { "empty", "", { { "result", "error" }, { "socket_type", "" } } },
        { "an array", R"([{"socket_type":"program"}])", { { "result", "error" }, { "socket_type", "" } } },
        { "no type", R"({"data":{}})", { { "result", "error" }, { "socket_type", "" } } },
        { "unknown type", R"({"socket_type":"Program"})", { { "result", "error" }, { "socket_type", "Program" } } },
        { "grid without win_id", R"({"socket_type":"grid","data":{"pro_id":"9"}})",
            { { "result", "error" }, { "socket_type", "grid" } } },
        { "window without data", R"({"socket_type":"window","pro_id":"9"})",
            { { "result", "error" }, { "socket_type", "window" } } },
        { "tally with its id under data", R"({"socket_type":"tally","data":{"pro_id":"9"}})",
            { { "result", "error" }, { "socket_type", "tally" } } },
        { "take_set without pro_id", R"({"socket_type":"take_set"})",
            { { "result", "error" }, { "socket_type", "take_set" } } },
    };
    for (const Case& c : cases) {
        client.send(c.request);
        EXPECT_EQ(client.next(), c.reply) << c.name;
        EXPECT_TRUE(client.isOpen()) << c.name;
    }
    // Exactly one reply each.
    EXPECT_FALSE(testsupport::waitFor([&] { return client.messages.size() > int(cases.size()); }, 200));
}

TEST_F(WebSocketChannel, CommandsAreLoggedAsAStrangersAreFewAndCut)
{
    // No login is needed to send these, so whoever reaches the port can
    // repeat them at will: a flood of them, large or small, may not push the
    // kept log history out of the rotation.
    Client client;
    ASSERT_TRUE(client.open(m_port));
    testsupport::LogCapture log;
    const QString pad(64 * 1024, 'a');
    constexpr int kRounds = 30;
    for (int i = 0; i < kRounds; ++i) {
        for (const char* type : { "ptz_set", "take_set", "window_set_source" }) {
            const QJsonObject request { { "socket_type", type }, { "pro_id", "9" }, { "pad", pad } };
            client.send(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
            ASSERT_EQ(client.next().value("result"), "error") << type;
        }
    }
    const QStringList lines = log.lines().filter(QRegularExpression("websocket (ptz_set|take_set|window_set_source) "));
    EXPECT_LE(lines.size(), 3) << lines.join('\n').left(2000).toStdString();
    for (const QString& line : lines)
        EXPECT_LT(line.size(), ZTLogger::kStrangerTextBytes + 300) << line.left(200).toStdString();

    // Messages up to the 1 MiB cap are read whole and answered.
    const QJsonObject big { { "socket_type", "ptz_set" }, { "pro_id", "9" }, { "pad", QString(900 * 1024, 'b') } };
    client.send(QString::fromUtf8(QJsonDocument(big).toJson(QJsonDocument::Compact)));
    EXPECT_EQ(client.next().value("result"), "error");
}

TEST_F(WebSocketChannel, APushReachesEveryConnectedClientExactlyOnce)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->open(m_port));
    }
    Client gone;
    ASSERT_TRUE(gone.open(m_port));
    ASSERT_TRUE(testsupport::waitFor([&] { return clientCount() == 4; }));
    gone.close();
    ASSERT_TRUE(testsupport::waitFor([&] { return clientCount() == 3; }));

    QMetaObject::invokeMethod(m_server.get(), "sendProgramRequest", Qt::QueuedConnection);
    QMetaObject::invokeMethod(m_server.get(), "sendTallyRequest", Qt::QueuedConnection, Q_ARG(QString, "7"));
    for (const auto& client : clients) {
        EXPECT_EQ(client->next().value("socket_type").toString(), "program");
        EXPECT_EQ(client->next().value("socket_type").toString(), "tally");
    }
    EXPECT_FALSE(testsupport::waitFor(
        [&] {
            return std::any_of(clients.begin(), clients.end(), [](const auto& c) { return c->messages.size() > 2; });
        },
        200));
    EXPECT_EQ(clients[0]->messages, clients[1]->messages); // one text for everybody
    EXPECT_TRUE(gone.messages.isEmpty());
}

// What a push asks of the application, counted: the programs' state, taken
// under their lock.
class CountedRequests : public ClientRequests {
public:
    std::atomic<int> built { 0 };
    void getProgramRequest(QJsonObject& message) override
    {
        ++built;
        message.insert("socket_type", "program");
    }
    void getWindowRequest(QJsonObject&, const QString&) override { }
    void getPresetRequest(QJsonObject&, const QString&) override { }
    void getGridRequest(QJsonObject&, const QString&, const QString&) override { }
    void getControlRequest(QJsonObject&, const QString&, const QString&) override { }
    void getLiveRequest(QJsonObject&, const QString&, const QString&) override { }
    void getScreenRequest(QJsonObject&, const QString&, const QString&) override { }
    void getSourceGroups(QJsonObject&) override { }
    void getTallyStates(const QString&, QJsonObject&) override { }
    void setPtzStates(const QString&, const QJsonObject&, QJsonObject&) override { }
    void setTakeStates(const QString&, const QJsonObject&, QJsonObject&) override { }
    void switchSource(const QJsonObject&, QJsonObject&) override { }
    void whenStored(std::function<void(bool)> done) override { done(true); }
};

// Every edit asks for a push; built for nobody, they pile up on the server's
// thread, each waiting for the programs' lock, and hold up its shutdown.
TEST_F(WebSocketChannel, APushIsBuiltOnlyWhenAClientIsThereToGetIt)
{
    CountedRequests counted;
    WebSocketServer::setRequests(&counted);
    const std::shared_ptr<void> restore(
        nullptr, [](void*) { WebSocketServer::setRequests(BaseConfig::getInstance()); });
    const auto push = [this] {
        QMetaObject::invokeMethod(m_server.get(), "sendProgramRequest", Qt::QueuedConnection);
        QMetaObject::invokeMethod(
            m_server.get(), [] {}, Qt::BlockingQueuedConnection); // has run
    };

    push();
    EXPECT_EQ(counted.built, 0);

    Client client;
    ASSERT_TRUE(client.open(m_port));
    ASSERT_TRUE(testsupport::waitFor([&] { return clientCount() == 1; }));
    push();
    EXPECT_EQ(client.next().value("socket_type").toString(), "program");
    EXPECT_EQ(counted.built, 1);
}

TEST_F(WebSocketChannel, HandshakesFromAnotherSiteAreRefused)
{
    struct Case {
        QString origin;
        bool served;
    };
    const std::vector<Case> cases {
        { "", true }, // panels and scripts send none
        { QStringLiteral("https://127.0.0.1:%1").arg(g_httpPort), true },
        { "https://localhost", true },
        { "https://evil.example", false },
        { "https://127.0.0.1.evil.example", false },
        { "null", false },
    };
    for (const Case& c : cases) {
        Client client(c.origin);
        EXPECT_EQ(client.open(m_port), c.served) << c.origin.toStdString();
        if (c.served) {
            EXPECT_EQ(client.ask({ { "socket_type", "source" } }).value("result").toString(), "ok");
        }
    }
    // A stranger repeating refused handshakes writes a line now and then,
    // not one each.
    {
        testsupport::LogCapture log;
        for (int i = 0; i < 30; ++i) {
            Client client("https://evil.example");
            EXPECT_FALSE(client.open(m_port));
        }
        EXPECT_LE(log.lines().filter("refused a handshake from origin").size(), 1);
    }
    // The origin is the stranger's text: its line shows only the start.
    {
        testsupport::LogCapture log;
        const QByteArray origin = "https://" + QByteArray(4000, 'o') + ".example";
        EXPECT_EQ(answerToOrigin(m_port, "127.5.0.9", origin), "HTTP/1.1 403 Access Forbidden");
        const QStringList lines = log.lines().filter("refused a handshake from origin");
        ASSERT_EQ(lines.size(), 1);
        EXPECT_LT(lines[0].size(), ZTLogger::kStrangerTextBytes + 150) << lines[0].left(200).toStdString();
    }
    // The bound is kept by the address that sends the handshakes, whatever
    // Origin each carries: one that changes it every time still writes a
    // line now and then, and each line names it.
    {
        testsupport::LogCapture log;
        const int64_t start = monotonicMs();
        const std::vector<const char*> senders { "127.5.0.1", "127.5.0.2" };
        for (int i = 0; i < 30; ++i) {
            for (const char* from : senders)
                EXPECT_EQ(answerToOrigin(m_port, from, "https://evil" + QByteArray::number(i) + ".example"),
                    "HTTP/1.1 403 Access Forbidden");
        }
        const int64_t intervals = (monotonicMs() - start) / RepeatedLog::kIntervalMs + 1;
        const QStringList lines = log.lines().filter("refused a handshake from origin");
        for (const char* from : senders) {
            const int theirs = lines.filter(QStringLiteral(" sent by %1 port ").arg(from)).size();
            EXPECT_GE(theirs, 1) << from;
            EXPECT_LE(theirs, intervals) << from << ": " << lines.join('\n').left(2000).toStdString();
        }
        EXPECT_EQ(lines.filter(" sent by 127.5.0.").size(), lines.size()) << lines.join('\n').toStdString();
    }
    for (const char* origin : { "https://LOCALHOST:81", "http://[::1]:81" })
        EXPECT_TRUE(WebSocketServer::isOriginAllowed(origin)) << origin;
    for (const char* origin : { "file:///index.html", "https://10.255.255.1", "https://" })
        EXPECT_FALSE(WebSocketServer::isOriginAllowed(origin)) << origin;
}

TEST_F(WebSocketChannel, ALaterConnectionResumesTheTlsSessionOfAnEarlierOne)
{
    const QByteArray upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    for (const int version : { TLS1_2_VERSION, TLS1_3_VERSION }) {
        testsupport::RawTlsClient client(version);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(client.connect(m_port));
            EXPECT_EQ(client.resumed(), i == 1) << std::hex << version;
            ASSERT_TRUE(client.write(upgrade));
            ASSERT_TRUE(client.readUntil("\r\n\r\n"));
            client.close();
        }
    }
}

TEST_F(WebSocketChannel, ManyShortConnectionsLeaveNothingBehind)
{
    // Each cycle is a whole TLS and WebSocket handshake on both sides, which
    // the sanitizer build makes several times slower; its count keeps the
    // test well under a minute there, also on a busy machine.
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kCycles = 3000;
#else
    constexpr int kCycles = 10000;
#endif
    Client steady;
    ASSERT_TRUE(steady.open(m_port));
    const auto cycle = [this](int count) {
        Cycles cycles(m_port, count);
        return testsupport::waitFor([&] { return cycles.finished(); }, 120000) && cycles.failed == 0
            && cycles.done == count;
    };
    ASSERT_TRUE(cycle(100)); // warms up the allocator and the TLS caches
    ASSERT_TRUE(testsupport::waitFor([&] { return clientCount() == 1; }));
    const size_t heapBefore = testsupport::liveHeapBytes();

    EXPECT_TRUE(cycle(kCycles));
    EXPECT_TRUE(testsupport::waitFor([&] { return clientCount() == 1; })) << clientCount();
    EXPECT_EQ(steady.ask({ { "socket_type", "program" } }).value("socket_type").toString(), "program");
    const size_t bound = heapBefore + 4 * 1024 * 1024;
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::liveHeapBytes() < bound; }))
        << heapBefore << " -> " << testsupport::liveHeapBytes();
}

TEST_F(WebSocketChannel, ACycleDriverGoneMidwayLeavesNoSocketBehind)
{
    {
        Cycles cycles(m_port, 1000);
        ASSERT_TRUE(testsupport::waitFor([&] { return cycles.done >= 20; }));
        EXPECT_GT(cycles.inFlight(), 0);
    } // as when a wait runs out: sockets in mid-handshake are cut off
    // The server sees them go, and a whole new connection is served; the
    // events of the cut-off sockets, handled meanwhile, reach nothing gone.
    EXPECT_TRUE(testsupport::waitFor([&] { return clientCount() == 0; })) << clientCount();
    Client later;
    ASSERT_TRUE(later.open(m_port));
    EXPECT_EQ(later.ask({ { "socket_type", "program" } }).value("socket_type").toString(), "program");
}

} // namespace

namespace {

class WebSocketLimits : public WebSocketChannel {
protected:
    WebSocketLimits()
    {
        m_limits.maxClients = 3;
        m_limits.maxUnsentBytes = 256 * 1024;
        std::signal(SIGPIPE, SIG_IGN); // the silent client writes on after it was dropped
    }
};

TEST_F(WebSocketLimits, AClientThatDoesNotReadIsDroppedOnceItsBacklogPassesTheLimit)
{
    Client reader;
    ASSERT_TRUE(reader.open(m_port));
    const QByteArray request = R"({"socket_type":"program"})";

    // Requests whose replies are never read: well past the limit in all, a
    // batch at a time, until the server lets the client go.
    SilentClient asker;
    ASSERT_TRUE(asker.open(m_port));
    ASSERT_TRUE(testsupport::waitFor([&] { return clientCount() == 2; }));
    const size_t heapBefore = testsupport::liveHeapBytes();
    bool dropped = false;
    for (int batch = 0; batch < 400 && !dropped; ++batch)
        dropped = !asker.send(request, 100) || clientCount() == 1;
    EXPECT_TRUE(testsupport::waitFor([&] { return clientCount() == 1; })) << "the silent client stayed";
    EXPECT_LT(testsupport::liveHeapBytes(), heapBefore + 4 * 1024 * 1024);

    // Pushes to a client that does not read: the same. Big ones, so that a
    // few go past what the kernel buffers; the reader takes each in turn.
    SilentClient listener;
    ASSERT_TRUE(listener.open(m_port));
    ASSERT_TRUE(testsupport::waitFor([&] { return clientCount() == 2; }));
    const QJsonObject big { { "text", QString(64 * 1024, QLatin1Char('x')) } };
    const int readBefore = reader.messages.size();
    int pushes = 0;
    while (pushes < 400 && clientCount() == 2) {
        QMetaObject::invokeMethod(
            m_server.get(), "sendMessages", Qt::QueuedConnection, Q_ARG(QString, "test"), Q_ARG(QJsonObject, big));
        ++pushes;
        ASSERT_TRUE(testsupport::waitFor([&] { return reader.messages.size() == readBefore + pushes; }));
    }
    EXPECT_EQ(clientCount(), 1) << "the silent listener stayed after " << pushes << " pushes";

    // The client that reads was served all along and still is.
    EXPECT_TRUE(reader.isOpen());
    reader.send(R"({"socket_type":"source"})");
    EXPECT_TRUE(testsupport::waitFor([&] { return reader.messages.last().contains(R"("socket_type": "source")"); }));
}

TEST_F(WebSocketLimits, AtTheClientCapTheClientSilentLongestMakesRoom)
{
    const QJsonObject request { { "socket_type", "program" } };
    std::vector<std::unique_ptr<Client>> clients;
    const auto connectOne = [&] {
        clients.push_back(std::make_unique<Client>());
        return clients.back()->open(m_port);
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(connectOne());
    ASSERT_TRUE(testsupport::waitFor([&] { return clientCount() == 3; }));
    // Client 1 stays silent after connecting; 0 and 2 talk after it connected.
    ASSERT_FALSE(clients[0]->ask(request).isEmpty());
    ASSERT_FALSE(clients[2]->ask(request).isEmpty());

    ASSERT_TRUE(connectOne());
    EXPECT_TRUE(testsupport::waitFor([&] { return !clients[1]->isOpen(); }));
    // Now 0 has been silent longest (3 connected after it last spoke).
    ASSERT_FALSE(clients[2]->ask(request).isEmpty());
    ASSERT_FALSE(clients[3]->ask(request).isEmpty());
    ASSERT_TRUE(connectOne());
    EXPECT_TRUE(testsupport::waitFor([&] { return !clients[0]->isOpen(); }));

    EXPECT_EQ(clientCount(), 3);
    for (int i : { 2, 3, 4 }) {
        EXPECT_TRUE(clients[i]->isOpen()) << i;
        EXPECT_EQ(clients[i]->ask(request).value("socket_type").toString(), "program") << i;
    }
}

// A stranger's connection from a loopback address of its own: it sends the
// head of a TLS record (the start of a ClientHello) and nothing more.
std::unique_ptr<QTcpSocket> holdHandshake(quint16 port, const QString& from)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(from), 0);
    socket->connectToHost(QHostAddress::LocalHost, port);
    socket->write(QByteArray::fromHex("1603010200"));
    return socket;
}

bool closedByServer(const std::unique_ptr<QTcpSocket>& socket)
{
    return socket->state() == QAbstractSocket::UnconnectedState;
}

class WebSocketHandshakes : public WebSocketChannel {
protected:
    WebSocketHandshakes()
    {
        m_limits.handshakes.maxPerAddress = 5;
        m_limits.handshakes.maxTotal = 8;
        m_limits.handshakes.deadlineMs = 600000; // never reached here
        m_limits.handshakes.busyAbove = 8; // never busy
    }
    int handshakes(const QString& from = QString())
    {
        int count = -1;
        QMetaObject::invokeMethod(
            m_server.get(),
            [&] { count = from.isEmpty() ? m_server->handshakeCount() : m_server->handshakeCountFrom(from); },
            Qt::BlockingQueuedConnection);
        return count;
    }
    // Opens a holder from the address and waits until the server counts it
    // (or, at a limit, has closed the one it made room with).
    void hold(const QString& from, const std::function<bool()>& counted)
    {
        m_holders.push_back(holdHandshake(m_port, from));
        ASSERT_TRUE(testsupport::waitFor(counted)) << from.toStdString() << " holder " << m_holders.size();
    }
    std::vector<std::unique_ptr<QTcpSocket>> m_holders;
};

TEST_F(WebSocketHandshakes, UnfinishedHandshakesAreBoundedPerAddressAndInAllAndANewClientGetsIn)
{
    const QString a = "127.2.0.1", b = "127.2.0.2";
    // Six from a: the sixth closes the oldest, the other five wait.
    for (int i = 0; i < 5; ++i)
        hold(a, [&] { return handshakes(a) == i + 1; });
    hold(a, [&] { return closedByServer(m_holders[0]); });
    EXPECT_EQ(handshakes(a), 5);
    // Three from b fill the port.
    for (int i = 0; i < 3; ++i)
        hold(b, [&] { return handshakes(b) == i + 1; });
    EXPECT_EQ(handshakes(), 8);

    // A new client is let in at the cap: a, which holds the most, loses its
    // oldest handshake; b and the new client lose nothing.
    Client client;
    ASSERT_TRUE(client.open(m_port));
    EXPECT_EQ(client.ask({ { "socket_type", "program" } }).value("socket_type").toString(), "program");
    EXPECT_TRUE(testsupport::waitFor([&] { return closedByServer(m_holders[1]); }));
    // Its handshakes done, the client no longer counts.
    EXPECT_TRUE(testsupport::waitFor([&] { return handshakes() == 7; })) << handshakes();
    EXPECT_EQ(handshakes(a), 4);
    EXPECT_EQ(handshakes(b), 3);
    for (size_t i = 2; i < m_holders.size(); ++i)
        EXPECT_FALSE(closedByServer(m_holders[i])) << i;

    // Strangers that go are forgotten.
    m_holders.clear();
    EXPECT_TRUE(testsupport::waitFor([&] { return handshakes() == 0; })) << handshakes();
}

// Counts the children its object has at once (of those made after it began
// to count), on the object's thread.
class ChildCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::ChildAdded) {
            ++added;
            peak = std::max(peak.load(), ++live);
        } else if (event->type() == QEvent::ChildRemoved) {
            --live;
        }
        return false;
    }
    std::atomic<int> live { 0 }, peak { 0 }, added { 0 };
};

TEST_F(WebSocketHandshakes, StreamsClosedToMakeRoomAreDeletedWhileABurstIsStillBeingTaken)
{
    // A burst of strangers queues up while the server's thread is busy, as
    // under a flood that refills the queue as fast as it is taken. The
    // server's children are its streams still in their TLS handshake.
    std::unique_ptr<ChildCounter> streams;
    QSemaphore busy, go;
    QMetaObject::invokeMethod(
        m_server.get(),
        [&] {
            streams = std::make_unique<ChildCounter>();
            m_server->installEventFilter(streams.get());
            busy.release();
            go.acquire();
        },
        Qt::QueuedConnection);
    busy.acquire();
    constexpr int kBurst = 400;
    for (int i = 0; i < kBurst; ++i)
        m_holders.push_back(holdHandshake(m_port, QStringLiteral("127.2.0.%1").arg(1 + i % 4)));
    const bool queued = testsupport::waitFor([&] {
        return std::all_of(m_holders.begin(), m_holders.end(),
            [](const auto& h) { return h->state() == QAbstractSocket::ConnectedState && h->bytesToWrite() == 0; });
    });
    go.release();
    ASSERT_TRUE(queued);

    // Each one closed at the cap is deleted while the rest are still being
    // taken: only the latest turns' batches wait for their deletion.
    EXPECT_TRUE(testsupport::waitFor([&] { return streams->added == kBurst; })) << streams->added;
    EXPECT_LE(streams->peak, m_limits.handshakes.maxTotal + 3 * DescriptorListener::kAcceptBatch);
    EXPECT_TRUE(testsupport::waitFor([&] { return streams->live == m_limits.handshakes.maxTotal; })) << streams->live;
    QMetaObject::invokeMethod(
        m_server.get(),
        [&] {
            m_server->removeEventFilter(streams.get());
            streams.reset();
        },
        Qt::BlockingQueuedConnection);
}

class WebSocketBusyHandshakes : public WebSocketHandshakes {
protected:
    WebSocketBusyHandshakes()
    {
        m_limits.handshakes.busyAbove = 2;
        m_limits.handshakes.busyDeadlineMs = 300;
    }
};

TEST_F(WebSocketBusyHandshakes, WhileManyWaitHandshakesEndAtTheShortDeadlineAlsoAfterTls)
{
    // A client completes TLS and sends the first line of its WebSocket
    // upgrade, then nothing more; two strangers then hold TLS handshakes.
    testsupport::RawTlsClient slow;
    ASSERT_TRUE(slow.connect(m_port));
    ASSERT_TRUE(slow.write("GET / HTTP/1.1\r\n"));
    hold("127.2.0.1", [&] { return handshakes() == 2; });
    hold("127.2.0.2", [&] { return handshakes() == 3 || closedByServer(m_holders[1]); });
    // More than two wait: the oldest, the client past TLS, ends at the short
    // deadline, not the long one. A sweep ends every handshake past the short
    // deadline at once; a younger one, once two or fewer are left, waits for
    // the long deadline, so which strangers go depends on when a sweep falls.
    EXPECT_TRUE(testsupport::waitFor([&] { return handshakes("127.0.0.1") == 0 && handshakes() <= 2; }))
        << handshakes();
    for (const auto& holder : m_holders) {
        const QString from = holder->localAddress().toString();
        EXPECT_TRUE(testsupport::waitFor([&] { return closedByServer(holder) || handshakes(from) == 1; }))
            << from.toStdString();
    }
    Client client;
    ASSERT_TRUE(client.open(m_port));
    EXPECT_EQ(client.ask({ { "socket_type", "program" } }).value("socket_type").toString(), "program");
}

QStringList g_criticalLines;

void collectCritical(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtCriticalMsg)
        g_criticalLines << text;
}

// A port another program keeps: after the wait for it, the application runs
// on without the channel, and the log says so as an error.
TEST(WebSocketListen, APortThatStaysTakenIsAnErrorInTheLog)
{
    testsupport::TempHome home;
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    g_websocketPort = other.serverPort();
    g_criticalLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectCritical);
    WebSocketServer server(QHostAddress::LocalHost);
    qInstallMessageHandler(previous);
    EXPECT_FALSE(server.isListening());
    EXPECT_EQ(g_criticalLines.filter(QString("[websocket] listen on 127.0.0.1 port %1 failed").arg(other.serverPort()))
                  .size(),
        1)
        << g_criticalLines.join('\n').toStdString();
}

} // namespace

namespace {

struct OversizedFrame {
    const char* name;
    quint64 declared;
    int sent; // payload bytes that follow the head
};
constexpr int kCap = 1024 * 1024;
const std::vector<OversizedFrame> kOversizedFrames {
    { "one byte over, all of it sent", kCap + 1, kCap + 1 },
    { "100 MB declared, 64 KiB sent", 100000000, 64 * 1024 },
    { "2 MB declared, nothing sent", 2000000, 0 },
};

// Sends the frame and reads the server's answer: a close frame with status
// 1009 (message too big), then the end of the stream.
::testing::AssertionResult refusedWith1009(quint16 port, const OversizedFrame& frame)
{
    std::signal(SIGPIPE, SIG_IGN); // the client may still be writing when it is dropped
    OversizedFrameClient client;
    if (!client.open(port))
        return ::testing::AssertionFailure() << "no WebSocket handshake";
    client.sendOversized(frame.declared, frame.sent); // fails once the server has stopped reading: fine
    const QByteArray all = client.readToEnd();
    // The server's own pushes (the source list, every two seconds) may come
    // before the close on a slow machine: whole frames other than a close are
    // passed over.
    QByteArray got = all;
    while (got.size() >= 2 && got.left(1) != QByteArray::fromHex("88")) {
        const int length = uchar(got[1]) & 0x7f;
        int head = 2;
        qint64 payload = length;
        if (length == 126 && got.size() >= 4) {
            head = 4;
            payload = (qint64(uchar(got[2])) << 8) | uchar(got[3]);
        } else if (length == 127) {
            break; // no push is that large
        }
        if (got.size() < head + payload)
            break;
        got = got.mid(int(head + payload));
    }
    if (got.size() < 4 || got.left(1) != QByteArray::fromHex("88") || got.mid(2, 2) != QByteArray::fromHex("03f1"))
        return ::testing::AssertionFailure() << "got " << all.left(32).toHex().toStdString();
    return ::testing::AssertionSuccess();
}

TEST_F(WebSocketChannel, AFrameOverTheCapIsRefusedFromItsHeadAndTheChannelServesOn)
{
    // No login guards the channel: one frame must not be able to stop it.
    for (const OversizedFrame& c : kOversizedFrames) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(refusedWith1009(m_port, c));
        EXPECT_TRUE(testsupport::waitFor([&] { return clientCount() == 0; })) << clientCount();

        Client next;
        ASSERT_TRUE(next.open(m_port));
        EXPECT_EQ(next.ask({ { "socket_type", "program" } }).value("socket_type").toString(), "program");
        next.close();
        ASSERT_TRUE(testsupport::waitFor([&] { return clientCount() == 0; }));
    }
}

TEST_F(WebSocketChannel, AFrameTheWebSocketLayerRefusesEndsOnlyItsConnection)
{
    // Under the cap, but invalid: a control frame longer than 125 bytes.
    std::signal(SIGPIPE, SIG_IGN);
    OversizedFrameClient client;
    ASSERT_TRUE(client.open(m_port));
    ASSERT_TRUE(testsupport::waitFor([&] { return clientCount() == 1; }));
    QByteArray ping = servertest::clientFrameHead(126);
    ping[0] = char(0x89);
    ASSERT_TRUE(client.sendRaw(ping + servertest::masked(QByteArray(126, 'p'))));
    client.readToEnd();
    EXPECT_TRUE(testsupport::waitFor([&] { return clientCount() == 0; })) << clientCount();
    Client next;
    ASSERT_TRUE(next.open(m_port));
    EXPECT_EQ(next.ask({ { "socket_type", "program" } }).value("socket_type").toString(), "program");
}

// A message sent in pieces with pauses between them, as from a client on a
// slow link or one the machine does not schedule for a while.
void sendInPieces(OversizedFrameClient& client, const QByteArray& message, int pieces, int pauseMs)
{
    const int size = (message.size() + pieces - 1) / pieces;
    for (int at = 0; at < message.size(); at += size) {
        if (at > 0)
            QThread::msleep(ulong(pauseMs)); // the client's silence under test
        ASSERT_TRUE(client.sendRaw(message.mid(at, size)));
    }
}

const QByteArray kProgramRequest = R"({"socket_type":"program"})";
const QByteArray kProgramReply = R"("socket_type": "program")";

TEST_F(WebSocketChannel, AMessageWhoseClientPausesLongerThanFiveSecondsInItIsAnswered)
{
    // Five seconds is as long as the WebSocket layer itself waits for the
    // rest of a frame it has begun to read.
    std::signal(SIGPIPE, SIG_IGN);
    OversizedFrameClient client;
    ASSERT_TRUE(client.open(m_port));
    ASSERT_TRUE(testsupport::waitFor([&] { return clientCount() == 1; }));
    sendInPieces(client, servertest::maskedTextFrame(kProgramRequest), 3, 6500);
    QByteArray got;
    EXPECT_TRUE(client.readUntil(kProgramReply, &got)) << got.toHex().toStdString();
    EXPECT_EQ(clientCount(), 1);
}

TEST_F(WebSocketChannel, APushGoesOutWholeAlsoWhenTheServersThreadIsBusyRightAfter)
{
    // A WebSocket client closes a connection whose frame stays incomplete for
    // five seconds: what the server has written must not wait on its thread.
    Client reader;
    ASSERT_TRUE(reader.open(m_port));
    ASSERT_TRUE(testsupport::waitFor([&] { return clientCount() == 1; }));
    const QJsonObject big { { "text", QString(512 * 1024, QLatin1Char('x')) } };
    QMetaObject::invokeMethod(
        m_server.get(),
        [this, big] {
            m_server->sendMessages("test", big);
            // A turn of the thread's event loop, then work that holds the
            // thread longer than the client waits (a burst of commands).
            QCoreApplication::processEvents();
            QThread::msleep(6500);
        },
        Qt::QueuedConnection);
    EXPECT_TRUE(testsupport::waitFor([&] { return !reader.messages.isEmpty(); }, 20000)) << reader.describe();
    EXPECT_TRUE(reader.isOpen()) << reader.describe();
}

class WebSocketSilence : public WebSocketChannel {
protected:
    WebSocketSilence()
    {
        m_limits.incompleteMessageSilenceMs = testsupport::budgetMs(2000);
        std::signal(SIGPIPE, SIG_IGN);
    }
};

TEST_F(WebSocketSilence, AClientIsClosedOnceItSendsNothingForTheLimitInTheMiddleOfAMessage)
{
    OversizedFrameClient client;
    ASSERT_TRUE(client.open(m_port));
    ASSERT_TRUE(testsupport::waitFor([&] { return clientCount() == 1; }));
    // In six pieces, each well inside the limit, the whole twice as long.
    const int limit = m_limits.incompleteMessageSilenceMs;
    const QByteArray request = servertest::maskedTextFrame(kProgramRequest);
    sendInPieces(client, request, 6, limit * 2 / 5);
    QByteArray got;
    ASSERT_TRUE(client.readUntil(kProgramReply, &got)) << got.toHex().toStdString();

    // Half a message, then nothing: closed, "going away".
    ASSERT_TRUE(client.sendRaw(request.left(10)));
    EXPECT_TRUE(testsupport::waitFor([&] { return clientCount() == 0; }, 3 * limit)) << "still open";
    EXPECT_EQ(client.readToEnd().left(4).toHex(), "880203e9");
}

} // namespace

namespace {

int descriptorsOf(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// The application as the operator runs it, in a home of its own, started.
class WebSocketApplication : public ::testing::Test {
protected:
    void SetUp() override
    {
        apptest::writeDeviceConfig(m_home.path(), testsupport::freePort(), m_websocketPort);
        m_app = std::make_unique<apptest::App>(m_home.path());
        ASSERT_TRUE(m_app->waitForLogLine("show .")) << m_app->process.readAllStandardError().toStdString();
    }

    QTemporaryDir m_home;
    const quint16 m_websocketPort = testsupport::freePort();
    std::unique_ptr<apptest::App> m_app;
};

TEST_F(WebSocketApplication, StrangersHoldingHandshakesFromManyAddressesLeaveRoomForANewClient)
{
    const qint64 pid = m_app->process.processId();
    const int descriptorsBefore = descriptorsOf(pid);

    // 40 addresses, 20 unfinished handshakes each: more than the port keeps.
    constexpr int kAddresses = 40, kEach = 20;
    const HandshakeGate::Limits limits;
    std::vector<std::unique_ptr<QTcpSocket>> holders;
    holders.reserve(kAddresses * kEach);
    for (int i = 0; i < kAddresses * kEach; ++i)
        holders.push_back(holdHandshake(m_websocketPort, QStringLiteral("127.3.0.%1").arg(1 + i % kAddresses)));
    const auto open = [&] {
        return int(std::count_if(holders.begin(), holders.end(), [](const auto& h) { return !closedByServer(h); }));
    };
    ASSERT_TRUE(testsupport::waitFor([&] { return open() <= limits.maxTotal; }, 30000)) << open();
    EXPECT_LE(descriptorsOf(pid), descriptorsBefore + limits.maxTotal + 32);

    Client client;
    ASSERT_TRUE(client.open(m_websocketPort));
    EXPECT_EQ(client.ask({ { "socket_type", "program" } }).value("socket_type").toString(), "program");
    client.close();
    holders.clear();
    Client after;
    ASSERT_TRUE(after.open(m_websocketPort));
    EXPECT_EQ(after.ask({ { "socket_type", "program" } }).value("socket_type").toString(), "program");
    EXPECT_TRUE(m_app->stopsCleanly(SIGTERM));
}

// What a stranger puts in its Origin reaches the log file with its control
// characters escaped, and however it varies the Origin its refused
// handshakes are bounded, and summed up, by its address.
TEST_F(WebSocketApplication, RefusedOriginsReachTheLogEscapedAndBoundedByTheirAddress)
{
    const QByteArray origin = QByteArray("https://a\x1b[31mEVIL\x07\x7f\x01\xc2\x85") + '\0' + ".example";
    constexpr int kHandshakes = 30;
    const int64_t start = monotonicMs();
    for (int i = 0; i < kHandshakes; ++i)
        EXPECT_EQ(answerToOrigin(m_websocketPort, "127.6.0.1", origin + QByteArray::number(i)),
            "HTTP/1.1 403 Access Forbidden");
    const int64_t intervals = (monotonicMs() - start) / RepeatedLog::kIntervalMs + 1;
    const auto linesWith = [&](const QString& text) { return m_app->runLogLines().filter(text); };
    ASSERT_TRUE(testsupport::waitFor([&] { return !linesWith("refused a handshake from origin").isEmpty(); }));
    const auto rawLine = [&] {
        QFile log(apptest::savePathOf(m_home.path()) + "/" + m_app->runLog());
        return log.open(QIODevice::ReadOnly) ? testsupport::firstRawControlLine(log.readAll()) : "not read";
    };
    EXPECT_EQ(rawLine().toStdString(), "");
    // What the lines left out is written once the limiter's interval is over.
    const QString leftOut = "\"websocket origin refused\" lines left out";
    ASSERT_TRUE(testsupport::waitFor([&] { return !linesWith(leftOut).isEmpty(); }, int(3 * RepeatedLog::kIntervalMs)))
        << linesWith("websocket").join('\n').toStdString();
    EXPECT_TRUE(linesWith(leftOut).first().contains(", from 1 address, most from 127.6.0.1 ("))
        << linesWith(leftOut).first().toStdString();

    const QStringList refused = linesWith("refused a handshake from origin");
    EXPECT_LE(refused.size(), intervals) << refused.join('\n').toStdString();
    EXPECT_TRUE(refused.first().contains("https://a\\x1b[31mEVIL\\x07\\x7f\\x01")) << refused.first().toStdString();
    EXPECT_TRUE(QRegularExpression(" sent by (::ffff:)?127\\.6\\.0\\.1 port \\d+$").match(refused.first()).hasMatch())
        << refused.first().toStdString();
    EXPECT_EQ(rawLine().toStdString(), "");
    EXPECT_TRUE(m_app->stopsCleanly(SIGTERM));
}

TEST_F(WebSocketApplication, OversizedFramesLeaveTheChannelServingAndTheProcessStoppable)
{
    for (const OversizedFrame& c : kOversizedFrames)
        EXPECT_TRUE(refusedWith1009(m_websocketPort, c)) << c.name;
    Client next;
    ASSERT_TRUE(next.open(m_websocketPort));
    EXPECT_EQ(next.ask({ { "socket_type", "program" } }).value("socket_type").toString(), "program");
    next.close();
    EXPECT_FALSE(apptest::contains(m_app->runLogLines(), "QIODevice::read (TlsStream): device not open"));
    EXPECT_TRUE(m_app->stopsCleanly(SIGTERM));
}

} // namespace
