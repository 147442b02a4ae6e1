/*
 * Accepts TLS connections from the descriptor listener, wraps each in an HttpConnection sharing
 * the router, TLS context and reply mailbox, and keeps them in m_connections in accepting order.
 * At the cap, evictOne ranks every connection by a tuple and aborts the lowest before the new one
 * is taken. A connection leaves the list through its closed() signal, or all at once in close().
 * The destructor clears the mailbox's server pointer under its mutex before closing.
 */
#include "HttpServer.h"

#include "DescriptorListener.h"
#include "HttpConnection.h"
#include "TlsStream.h"
#include "base/Clock.h"
#include "base/RepeatedLog.h"

#include <QDebug>
#include <QHash>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <tuple>

HttpServer::HttpServer(const HttpServerConfig& config, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_mailbox(std::make_shared<HttpLaterReply::Mailbox>())
{
    // The mailbox outlives this object; later replies find the server through this pointer, which
    // the destructor resets to null.
    m_mailbox->server = this;
    m_listener = new DescriptorListener([this](qintptr d) { accept(d); }, this);
}

HttpServer::~HttpServer()
{
    {
        // Later replies still to come are dropped; those posted already go
        // with this object's queued calls.
        QMutexLocker lock(&m_mailbox->mutex);
        m_mailbox->server = nullptr;
    }
    close();
}

bool HttpServer::listen(const QHostAddress& address, int port)
{
    // listen() must run on the server's own thread.
    Q_ASSERT(thread() == QThread::currentThread());
    m_listenError.clear();
    if (port < 1 || port > 65535) {
        m_listenError = QStringLiteral("port %1 is outside 1..65535").arg(port);
        qWarning().noquote() << "[http] refusing to listen on port" << port << "(outside 1..65535)";
        return false;
    }
    const TlsIdentity identity = m_config.identityFolder.isEmpty()
        ? TlsIdentity::load(m_config.certificatePath, m_config.privateKeyPath)
        : TlsIdentity::forInstallation(m_config.identityFolder);
    if (!identity.isValid()) {
        m_listenError = identity.error();
        qCritical().noquote() << "[http] TLS identity not loaded, not listening:" << identity.error();
        return false;
    }
    if (!m_tls.build(identity)) {
        m_listenError = m_tls.error();
        qCritical().noquote() << "[http] TLS settings refused, not listening:" << m_tls.error();
        return false;
    }
    // The cast is lossless: the port was checked to be within 1..65535 above.
    if (!m_listener->listenDeep(address, static_cast<quint16>(port), m_config.addressInUseRetryMs)) {
        m_listenError = m_listener->errorString();
        qCritical().noquote() << "[http] listen on" << address.toString() << "port" << port
                              << "failed:" << m_listener->errorString();
        return false;
    }
    return true;
}

bool HttpServer::isListening() const
{
    return m_listener->isListening();
}

quint16 HttpServer::serverPort() const
{
    return m_listener->serverPort();
}

void HttpServer::close()
{
    m_listener->close();
    m_cutForRoom.clear();
    // The list is emptied before any abort, so nothing that runs during the aborts sees these
    // connections in it.
    const std::vector<HttpConnection*> connections = std::move(m_connections);
    m_connections.clear();
    for (HttpConnection* c : connections) {
        // Cut first so the abort's closed() does not reach onConnectionClosed for an object
        // already scheduled here for deletion.
        c->disconnect(this);
        c->abort();
        c->deleteLater();
    }
}

void HttpServer::accept(qintptr descriptor)
{
    // A cap below 1 counts as 1; the eviction comes before the new socket, so the newcomer always
    // gets a place.
    if (static_cast<int>(m_connections.size()) >= std::max(1, m_config.maxConnections))
        evictOne();
    // A descriptor that cannot be wrapped adds nothing.
    TlsStream* socket = DescriptorListener::takeTls(descriptor, m_tls, "[http]", nullptr);
    if (!socket)
        return;
    auto* connection
        = new HttpConnection(socket, m_router, m_config.idleTimeoutMs, m_mailbox, m_config.carriesLogin, this);
    connect(connection, &HttpConnection::closed, this, &HttpServer::onConnectionClosed);
    m_connections.push_back(connection);
}

void HttpServer::evictOne()
{
    const qint64 now = monotonicMs();
    const int grace = m_config.newcomerGraceMs;
    QHash<QString, int> connectionsOf; // by client key
    for (const HttpConnection* c : m_connections)
        ++connectionsOf[c->clientKey()];
    // One failedLogins callback per client key per eviction, however many connections the client
    // holds.
    QHash<QString, int> failedLogins; // by client key, asked once each
    const auto suspicion = [&](const HttpConnection* c) {
        auto failed = failedLogins.find(c->clientKey());
        if (failed == failedLogins.end()) {
            failed = failedLogins.insert(
                c->clientKey(), m_config.failedLogins ? m_config.failedLogins(c->clientKey()) : 0);
        }
        const auto cut = m_cutForRoom.constFind(c->clientKey());
        // E.g. 3 failed logins plus a cut 2000 ms ago with a 10000 ms grace gives 4; a cut 12000
        // ms ago gives 3.
        return failed.value() + (cut != m_cutForRoom.constEnd() && now - cut.value() < grace ? 1 : 0);
    };
    // The order of the note in the header. m_connections is in the order of
    // their accepting, and of equals the first is taken: the oldest.
    const auto rank = [&](const HttpConnection* c) {
        const int suspect = suspicion(c);
        const bool spared = suspect == 0 && !c->replied() && now - c->acceptedAt() < grace;
        // Tuples compare element by element and the smallest goes: false before true, so a
        // connection without a login and not spared comes first; negating suspicion and connection
        // count puts the largest first.
        return std::make_tuple(
            c->carriedLogin(), spared, -suspect, !spared && c->awaitingReply(), -connectionsOf.value(c->clientKey()));
    };
    HttpConnection* victim = nullptr;
    // Default-constructed, but only read once victim is set.
    decltype(rank(nullptr)) lowest;
    for (HttpConnection* c : m_connections) {
        const auto r = rank(c);
        // Strict less-than keeps the earliest of equal ranks.
        if (!victim || r < lowest) {
            victim = c;
            lowest = r;
        }
    }
    if (!victim)
        return;
    if (logRepeated("evicted connection", victim->clientKey())) {
        qDebug().noquote() << "[http] connection limit reached, closing"
                           << (victim->carriedLogin() ? "a connection with a login" : "a connection without a login")
                           << victim->peer() << "- its client has" << connectionsOf.value(victim->clientKey())
                           << "connections, suspicion" << -std::get<2>(lowest);
    }
    // A logged-in user's connection leaves no mark: only strangers come back as suspects.
    if (!victim->carriedLogin())
        noteCutForRoom(victim->clientKey(), now);
    victim->abort(); // reports closed(), which removes it
}

void HttpServer::noteCutForRoom(const QString& clientKey, qint64 now)
{
    // Bounded: past the limit the marks older than the grace go, and while
    // the rest still fill it a new client goes unmarked.
    if (m_cutForRoom.size() >= kMaxCutClients) {
        // Erasing returns the next iterator; marks within the grace stay.
        for (auto it = m_cutForRoom.begin(); it != m_cutForRoom.end();)
            it = now - it.value() >= m_config.newcomerGraceMs ? m_cutForRoom.erase(it) : std::next(it);
    }
    // A full table still refreshes a key already marked, but takes no new one.
    if (m_cutForRoom.size() < kMaxCutClients || m_cutForRoom.contains(clientKey))
        m_cutForRoom.insert(clientKey, now);
}

void HttpServer::onConnectionClosed(HttpConnection* connection)
{
    // A connection missing from the list is ignored.
    const auto it = std::find(m_connections.begin(), m_connections.end(), connection);
    if (it != m_connections.end())
        m_connections.erase(it);
    // Deferred, since this runs inside the connection's own signal.
    connection->deleteLater();
}
