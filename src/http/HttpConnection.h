#pragma once
// One client connection of an HttpServer: TLS socket, request parsing,
// dispatch through the router, and the replies.
//
// Owned by HttpServer (a child of it) and living on its thread. Requests on
// one connection are parsed and answered strictly in order, one at a time,
// each handler running to completion before the next request is looked at;
// a handler that answers later (HttpResponder::later) holds the next request
// back until its reply has been sent.
// The connection never buffers more than one request: a head over the
// server's limit, or a body over its limit, is refused as soon as that is
// known and the connection is closed without reading the rest.
#include "HttpLaterReply.h"
#include "HttpRequest.h"
#include "HttpResponse.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>

#include <http_parser.h>

class HttpRouter;
class TlsStream;

class HttpConnection : public QObject {
    Q_OBJECT
public:
    // Largest request head (request line and header fields) and body taken.
    static constexpr int kMaxHeadBytes = 64 * 1024;
    static constexpr qint64 kMaxBodyBytes = 16 * 1024 * 1024;

    // Takes ownership of socket, which must already carry its descriptor.
    // Later replies are posted through mailbox.
    // carriesLogin (may be empty) tells whether a request carries a valid login.
    HttpConnection(TlsStream* socket, const HttpRouter& router, int idleTimeoutMs,
        std::shared_ptr<HttpLaterReply::Mailbox> mailbox, std::function<bool(const HttpRequest&)> carriesLogin,
        QObject* parent);
    ~HttpConnection() override;

    // Monotonic time (ms) of its accepting.
    qint64 acceptedAt() const { return m_acceptedAt; }
    // A reply has been sent on it (a newcomer still in its handshake, or
    // waiting for its first reply, has had nothing yet).
    bool replied() const { return m_replied; }
    QString peer() const { return m_peer; }
    // The remote address alone, the key of its repeated log lines.
    QString peerAddress() const { return m_peerAddress; }
    // The key its client's limits count under (base/PeerKey.h).
    QString clientKey() const { return m_clientKey; }
    // A request carried a valid login, or a reply gave one.
    bool carriedLogin() const { return m_carriedLogin; }
    // A request waits for its later reply (a login for its password check).
    bool awaitingReply() const { return m_awaitingLater; }

    // Closes at once, dropping anything not yet sent.
    void abort();
    // The later reply to request number request (see HttpLaterReply); one
    // for another request, or a second one, is dropped.
    void sendLater(quint64 request, const HttpResponse& response);

signals:
    // Emitted once, when the connection is over; the server then deletes it.
    void closed(HttpConnection* self);

private:
    void onReadyRead();
    void processInput();
    void answer();
    void send(const HttpResponse& response, bool keepAlive);
    void refuse(int status, const char* why);
    void closeAfterReply();
    void shutdownWhenFlushed();
    qint64 writeBacklog() const;
    void finish();
    static const http_parser_settings& parserSettings();

    static int onMessageBegin(http_parser* p);
    static int onUrl(http_parser* p, const char* at, size_t len);
    static int onHeaderField(http_parser* p, const char* at, size_t len);
    static int onHeaderValue(http_parser* p, const char* at, size_t len);
    static int onHeadersComplete(http_parser* p);
    static int onBody(http_parser* p, const char* at, size_t len);
    static int onMessageComplete(http_parser* p);
    void flushHeader();

    TlsStream* m_socket;
    const HttpRouter& m_router;
    std::shared_ptr<HttpLaterReply::Mailbox> m_mailbox;
    quint64 m_requestNumber = 0; // of the request answered last
    bool m_awaitingLater = false; // its handler answers later
    QString m_peer;
    QString m_peerAddress;
    QString m_clientKey;
    std::function<bool(const HttpRequest&)> m_carriesLogin;
    bool m_carriedLogin = false;
    QTimer m_idleTimer;
    const qint64 m_acceptedAt;
    bool m_replied = false;

    http_parser m_parser;
    QByteArray m_input; // received bytes the parser has not consumed yet
    HttpRequest m_request; // the request being parsed
    QByteArray m_rawUrl;
    QByteArray m_field, m_value;
    bool m_inValue = false;
    bool m_keepAlive = false;
    int m_refusal = 0; // status that a parser callback decided to answer with
    const char* m_refusalWhy = "";

    bool m_processing = false;
    bool m_closing = false; // the last reply is written; input is discarded
    bool m_writeShut = false; // our side of the stream is closed
    bool m_finished = false;
};
