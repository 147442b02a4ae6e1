#pragma once
// A listening socket that hands every accepted descriptor to a function,
// so that the socket made for it can be a TLS socket from the start.
//
// Owned by the server that listens with it, on that server's thread.
//
// It accepts by itself, at most kAcceptBatch connections each time the
// thread's event loop comes round, instead of QTcpServer's way of taking
// every waiting connection in one go: under a flood the queue refills as
// fast as it is emptied, and the thread would never return to its event
// loop, where the connections it closed meanwhile are deleted (deleteLater)
// and where new clients' handshakes are read.
#include <QTcpServer>

#include <functional>

class QSocketNotifier;
class TlsServerContext;
class TlsStream;

class DescriptorListener : public QTcpServer {
public:
    DescriptorListener(std::function<void(qintptr)> onAccept, QObject* parent);
    ~DescriptorListener() override;

    // How long a start-up listen keeps trying a port that is in use: a
    // process that held it may still be ending (a quick restart after a
    // crash or from the settings), or a connection of this machine may hold
    // it for a moment.
    static constexpr int kAddressInUseRetryMs = 5000;
    // After a failed accept (out of descriptors, say) the listener pauses
    // for this long and tries again.
    static constexpr int kAcceptRetryMs = 100;
    // Connections accepted at most in one turn of the event loop.
    static constexpr int kAcceptBatch = 64;

    // Listens, with the system's longest queue of connections not yet
    // accepted: the default of 50 overflows when many browsers (or a flood)
    // connect at once, and the kernel then silently drops their handshakes
    // for seconds, where the system's own limit lets the thread catch up.
    // A port in use is tried again, blocking the calling thread, until
    // retryMs have passed; any other failure ends at once. On failure
    // errorString() says why. The only way to listen: QTcpServer::listen
    // alone would accept nothing.
    bool listenDeep(const QHostAddress& address, quint16 port, int retryMs = kAddressInUseRetryMs);
    // Stops listening; the watch on the socket goes before the socket.
    void close();
    // The server side of a TLS connection on an accepted descriptor, waiting
    // for the client's handshake; null, the descriptor closed and a line
    // logged under tag, when the descriptor cannot be taken.
    static TlsStream* takeTls(qintptr descriptor, const TlsServerContext& tls, const char* tag, QObject* parent);
    // A failed accept has paused it, and no accept has succeeded since.
    bool acceptPaused() const { return m_pausedSince >= 0; }

private:
    void acceptSome();
    void pauseAfter(int error);
    void setWatching(bool on);
    void stopWatching();

    std::function<void(qintptr)> m_onAccept;
    QSocketNotifier* m_ready = nullptr; // child: the listening socket has connections waiting
    qint64 m_pausedSince = -1; // monotonic ms of the first failed accept of a spell, -1 when accepting
};
