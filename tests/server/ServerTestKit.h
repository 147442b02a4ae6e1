#pragma once
// Fixtures for the server tests: a browser-like secure WebSocket client, and
// the application's HTTPS routes started on a thread of their own on a
// loopback port, with a small JSON client for them.
#include "../http/HttpTestClient.h"

#include "TestSupport.h"
#include "app/BaseConfig.h"
#include "app/RegistHttpsRoute.h"
#include "base/Globals.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>
#include <QWebSocket>

#include <memory>
#include <string>

namespace servertest {

// A browser-like client that keeps every text message it receives.
// Whether message is the reply to a request of kind: a reply carries its
// request's kind, an error none. Pushes of other kinds may come before it.
inline bool isReplyTo(const QJsonObject& message, const QString& kind)
{
    const QString type = message.value("socket_type").toString();
    return type.isEmpty() || type == kind;
}

class WssClient {
public:
    explicit WssClient(const QString& origin = QString())
        : m_socket(origin)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_socket.setSslConfiguration(tls);
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString& m) { messages.append(m); });
    }

    bool open(quint16 port)
    {
        m_socket.open(QUrl(QStringLiteral("wss://127.0.0.1:%1").arg(port)));
        testsupport::waitFor([this] {
            return m_socket.state() == QAbstractSocket::ConnectedState
                || m_socket.state() == QAbstractSocket::UnconnectedState;
        });
        return m_socket.state() == QAbstractSocket::ConnectedState;
    }
    void close()
    {
        m_socket.close();
        testsupport::waitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; });
    }
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    // "open", or how the connection ended: the close code and reason.
    std::string describe() const
    {
        if (isOpen())
            return "open";
        return "closed, code " + std::to_string(int(m_socket.closeCode())) + " \""
            + m_socket.closeReason().toStdString() + "\"";
    }
    void send(const QString& text) { m_socket.sendTextMessage(text); }

    // The next message, parsed; empty when none comes within timeoutMs.
    QJsonObject next(int timeoutMs = 5000)
    {
        if (!testsupport::waitFor([this] { return m_read < messages.size(); }, timeoutMs))
            return QJsonObject();
        return QJsonDocument::fromJson(messages.at(m_read++).toUtf8()).object();
    }
    // Sends a request and returns its first unread reply (isReplyTo), empty
    // when none comes within timeoutMs. The application pushes its sources
    // to every client every two seconds: such a push may come first.
    QJsonObject ask(const QJsonObject& request, int timeoutMs = 5000)
    {
        const QString kind = request.value("socket_type").toString();
        send(QString::fromUtf8(QJsonDocument(request).toJson()));
        QJsonObject reply;
        testsupport::waitFor(
            [&] {
                while (m_read < messages.size()) {
                    const QJsonObject message = QJsonDocument::fromJson(messages.at(m_read++).toUtf8()).object();
                    if (isReplyTo(message, kind)) {
                        reply = message;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return reply;
    }

    QStringList messages;

private:
    QWebSocket m_socket;
    int m_read = 0;
};

// The WebSocket upgrade a client without an origin sends (a control panel's).
inline const QByteArray kUpgradeRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                          "Sec-WebSocket-Version: 13\r\n\r\n";

// A client's frames are masked (RFC 6455 5.3); the tests' clients use one key.
inline constexpr unsigned char kMaskKey[4] = { 1, 2, 3, 4 };

// The head of a client's text frame declaring length payload bytes (RFC 6455 5.2).
inline QByteArray clientFrameHead(quint64 length)
{
    QByteArray head(1, char(0x81));
    if (length < 126) {
        head.append(char(0x80 | length));
    } else if (length <= 0xffff) {
        head.append(char(0x80 | 126));
        for (int shift = 8; shift >= 0; shift -= 8)
            head.append(char((length >> shift) & 0xff));
    } else {
        head.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            head.append(char((length >> shift) & 0xff));
    }
    return head.append(reinterpret_cast<const char*>(kMaskKey), 4);
}

inline QByteArray masked(const QByteArray& payload)
{
    QByteArray out = payload;
    for (int i = 0; i < out.size(); ++i)
        out[i] = char(out[i] ^ kMaskKey[i % 4]);
    return out;
}

inline QByteArray maskedTextFrame(const QByteArray& text)
{
    return clientFrameHead(quint64(text.size())) + masked(text);
}

// RegistHttpsRoute on its own thread, as the application starts it, but
// listening on 127.0.0.1 at a free port (g_httpPort).
class HttpsRoutesThread {
public:
    HttpsRoutesThread()
    {
        g_httpPort = testsupport::freePort();
        m_route = new RegistHttpsRoute(QHostAddress::LocalHost);
        m_route->moveToThread(&m_thread);
        QObject::connect(
            &m_thread, &QThread::started, m_route, &RegistHttpsRoute::initHttpServer, Qt::DirectConnection);
        QObject::connect(&m_thread, &QThread::finished, m_route, &RegistHttpsRoute::destroy, Qt::DirectConnection);
        m_thread.start();
        m_listening = testsupport::waitFor([] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, quint16(g_httpPort));
            return probe.waitForConnected(100);
        });
    }
    ~HttpsRoutesThread()
    {
        m_thread.quit();
        m_thread.wait();
        delete m_route;
    }
    bool listening() const { return m_listening; }

private:
    QThread m_thread;
    RegistHttpsRoute* m_route = nullptr;
    bool m_listening = false;
};

// The application's controller (its worker carrying the WebSocket server)
// and HTTPS routes, running as in the application in a temporary home, on
// free loopback ports. One per test program: the controller is the singleton.
class RunningController {
public:
    RunningController()
    {
        g_httpPort = testsupport::freePort();
        g_websocketPort = testsupport::freePort();
        BaseConfig* controller = BaseConfig::getInstance();
        controller->initConfigs(); // the WebSocket server, the users, the (empty) program list
        controller->openWindows(); // starts the worker that carries the WebSocket server
        m_routes = std::make_unique<HttpsRoutesThread>();
    }
    ~RunningController()
    {
        m_routes.reset();
        BaseConfig::getInstance()->destroy();
        BaseConfig::getInstance()->stopWorker();
    }
    bool listening() const { return m_routes->listening(); }

private:
    testsupport::TempHome m_home;
    std::unique_ptr<HttpsRoutesThread> m_routes;
};

// A window layout of `count` side-by-side positions, in the form the browser sends.
inline QJsonArray sidePositions(int count)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i) {
        list.append(QJsonObject { { "id", i + 1 }, { "number", i + 1 }, { "type", "" }, { "z_index", i },
            { "x", i * 100 / count }, { "y", 0 }, { "width", 100 / count }, { "height", 100 } });
    }
    return list;
}

// The reply's JSON object; when no reply came, an object saying so (so a
// failed comparison shows it, rather than an empty object).
inline QJsonObject jsonOf(const httptest::Reply& reply)
{
    if (!reply.failure.isEmpty())
        return QJsonObject { { "test client", QString::fromUtf8(reply.failure) } };
    return QJsonDocument::fromJson(reply.body).object();
}

inline QByteArray appHeader(const QString& username, const QString& token)
{
    return "app: "
        + QJsonDocument(QJsonObject { { "username", username }, { "token", token } }).toJson(QJsonDocument::Compact)
        + "\r\n";
}

inline httptest::Reply call(httptest::Client& c, const QByteArray& method, const QByteArray& target,
    const QByteArray& body = QByteArray(), const QByteArray& headers = QByteArray(), int ms = 5000)
{
    c.reopenIfClosed();
    const int before = c.completeCount();
    c.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    return c.replyAt(before, ms);
}

inline QJsonObject post(httptest::Client& c, const QByteArray& path, const QJsonObject& body,
    const QByteArray& headers = QByteArray(), int ms = 5000)
{
    return jsonOf(call(c, "POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact), headers, ms));
}

// Logs in as the default administrator: success with the token in *token,
// or a failure that shows the reply (ASSERT_TRUE(loggedIn(c, &token))).
inline ::testing::AssertionResult loggedIn(httptest::Client& c, QString* token)
{
    const QJsonObject reply
        = post(c, "/api/v2/users/login.json", QJsonObject { { "username", "admin" }, { "password", "vexmo" } });
    *token = reply.value("data").toObject().value("token").toString();
    if (token->isEmpty())
        return ::testing::AssertionFailure() << "login as admin replied " << ::testing::PrintToString(reply);
    return ::testing::AssertionSuccess();
}

// Logs in as the default administrator; the token, empty on failure.
inline QString login(httptest::Client& c)
{
    QString token;
    loggedIn(c, &token);
    return token;
}

} // namespace servertest
