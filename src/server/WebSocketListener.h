#pragma once
// WebSocketListener: the WebSocket layer's listener, which also tells on
// which connection the handshake it is answering came.
//
// The listener answers a handshake in its own slot for that connection's
// readyRead, and asks whether the Origin is allowed from inside it; the
// question carries the Origin only. So that a refusal is told, and bounded,
// by the address that sent it, handshakeSocket() names the connection that
// slot runs for: the sender of that readyRead.
//
// Owner and thread: as its base; WebSocketServer's child, on its thread.
#include <QTcpSocket>
#include <QWebSocketServer>

class WebSocketListener : public QWebSocketServer {
public:
    using QWebSocketServer::QWebSocketServer;

    // While the listener answers a handshake (originAuthenticationRequired),
    // the connection it came on; null otherwise.
    QTcpSocket* handshakeSocket() const { return qobject_cast<QTcpSocket*>(sender()); }
};
