#pragma once
// A small HTTP/1.1 server over TLS.
//
// Owned by whoever serves (the HTTPS route object, which builds it on the
// HTTPS server thread). Everything it does — accepting, parsing, calling
// route handlers, replying — happens on the thread it lives on, one request
// at a time. Plain HTTP is not served: every connection starts with a TLS
// handshake (TLS 1.2 or later, no client certificate).
//
// Limits: a request head over 64 KiB is answered 431 and a body over 16 MiB
// 413, in both cases without reading the rest, and the connection is closed;
// a connection that has not completed a request within the idle timeout is
// closed, unless what it sent waits unread on this side (the server is
// behind, not the client). At the connection cap one connection is closed to
// make room, so a new client is always served, in an order that keeps a
// correct login from a fresh address alive through a crowd of guessers that
// come back as soon as they are cut. A client counts as suspect by its
// address's failed logins of late, and by one more when the cap has cut a
// stranger's connection of it within newcomerGraceMs (a crowd that has not
// failed yet still shows by coming back). The order:
// - a connection that carried a valid login goes last of all, so a
//   stranger's connections cannot push out a logged-in user's;
// - a newcomer of a client not suspect (no reply yet, within newcomerGraceMs
//   of its accepting: in its handshake, or waiting for its first reply) only
//   when no other is left: it has had nothing yet, and a newcomer ranked by
//   idleness would be the first victim of the next one;
// - then the most suspect first;
// - those with a request waiting for its reply (a login waiting for its
//   password check) after idle ones;
// - then, of the client holding the most connections, its oldest.
#include "DescriptorListener.h"
#include "HttpLaterReply.h"
#include "HttpRouter.h"
#include "TlsIdentity.h"
#include "TlsServerContext.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class HttpConnection;

struct HttpServerConfig {
    // When set, the installation's own identity kept in this folder
    // (TlsIdentity::forInstallation) and the two paths are not read.
    QString identityFolder;
    QString certificatePath = TlsIdentity::kCertificateResource;
    QString privateKeyPath = TlsIdentity::kKeyResource;
    int idleTimeoutMs = 30000;
    int maxConnections = 512;
    // How long a connection counts as a newcomer at the cap: a handshake and
    // a login's password check take far less even on a loaded machine.
    int newcomerGraceMs = 10000;
    // Whether a request carries a valid login (the server's thread). Asked
    // of each request of a connection until one does; a reply marked
    // HttpResponse::setCarriesLogin (a login's token) counts the same.
    std::function<bool(const HttpRequest&)> carriesLogin;
    // The failed logins of a client (its HttpRequest::clientKey) of late,
    // more while they hold it back; 0 for a clean one or when unset (the
    // server's thread). See the cap's order above.
    std::function<int(const QString& address)> failedLogins;
    // How long listen() keeps trying a port that is in use.
    int addressInUseRetryMs = DescriptorListener::kAddressInUseRetryMs;
};

class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(const HttpServerConfig& config = HttpServerConfig(), QObject* parent = nullptr);
    ~HttpServer() override;

    // Routes are added before or after listen(); see HttpRouter.
    HttpRouter& router() { return m_router; }

    // Loads the TLS identity and listens. False, with a log line, for a port
    // outside 1..65535, an identity that cannot be loaded (a critical line),
    // or a port that cannot be bound (one in use after trying it again for
    // addressInUseRetryMs); listenError() then says why.
    bool listen(const QHostAddress& address, int port);
    QString listenError() const { return m_listenError; }
    bool isListening() const;
    quint16 serverPort() const;
    // Stops listening and closes every connection.
    void close();

    int connectionCount() const { return static_cast<int>(m_connections.size()); }

private:
    void accept(qintptr descriptor);
    // At the cap: the first in the order of the note at the top.
    void evictOne();
    // Remembers that the cap cut a stranger's connection of clientKey.
    void noteCutForRoom(const QString& clientKey, qint64 now);
    static constexpr int kMaxCutClients = 4096;
    void onConnectionClosed(HttpConnection* connection);

    HttpServerConfig m_config;
    HttpRouter m_router;
    std::shared_ptr<HttpLaterReply::Mailbox> m_mailbox; // later replies come through it
    TlsServerContext m_tls; // one for every connection
    DescriptorListener* m_listener = nullptr; // child
    std::vector<HttpConnection*> m_connections; // children, oldest first
    // Client key -> when the cap last cut a stranger's connection of it.
    QHash<QString, qint64> m_cutForRoom;
    QString m_listenError;
};
