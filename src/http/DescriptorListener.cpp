#include "DescriptorListener.h"

#include "TlsStream.h"
#include "base/Clock.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

DescriptorListener::DescriptorListener(std::function<void(qintptr)> onAccept, QObject* parent)
    : QTcpServer(parent)
    , m_onAccept(std::move(onAccept))
{
    connect(this, &QTcpServer::acceptError, this, [this] {
        const bool first = m_pausedSince < 0;
        if (first)
            m_pausedSince = monotonicMs();
        QTimer::singleShot(kAcceptRetryMs, this, [this, first, why = errorString()] {
            // Written here, not at the failure: with no descriptor left even
            // the log may fail. One line per spell.
            if (first && m_pausedSince >= 0)
                qWarning().noquote() << "[listen] port" << serverPort() << "cannot accept:" << why
                                     << "- trying again every" << kAcceptRetryMs << "ms";
            if (isListening())
                restartAccepting();
        });
    });
}

void DescriptorListener::restartAccepting()
{
    // Qt's socket engine keeps its first error for good and reports it again
    // at the end of every later batch of accepts, pausing each time; a new
    // engine on the same listening socket (whose queue the kernel keeps)
    // starts clean. Without a descriptor to spare, the old one goes on.
    const int again = ::dup(int(socketDescriptor()));
    if (again < 0) {
        resumeAccepting();
        return;
    }
    close();
    if (!setSocketDescriptor(again)) {
        qCritical().noquote() << "[listen] cannot listen again on a listening socket:" << errorString();
        ::close(again);
    }
}

void DescriptorListener::incomingConnection(qintptr descriptor)
{
    if (m_pausedSince >= 0) {
        qInfo().noquote() << "[listen] port" << serverPort() << "accepting again after" << monotonicMs() - m_pausedSince
                          << "ms";
        m_pausedSince = -1;
    }
    m_onAccept(descriptor);
}

bool DescriptorListener::listenDeep(const QHostAddress& address, quint16 port, int retryMs)
{
    constexpr int kStepMs = 100;
    QElapsedTimer waited;
    waited.start();
    bool said = false;
    while (!listen(address, port)) {
        if (serverError() != QAbstractSocket::AddressInUseError || waited.elapsed() >= retryMs)
            return false;
        if (!said) {
            qInfo().noquote() << "[listen] port" << port << "is in use; trying again for up to" << retryMs << "ms";
            said = true;
        }
        QThread::msleep(kStepMs);
    }
    if (said)
        qInfo().noquote() << "[listen] port" << port << "free after" << waited.elapsed() << "ms";
    ::listen(static_cast<int>(socketDescriptor()), SOMAXCONN);
    return true;
}

TlsStream* DescriptorListener::takeTls(
    qintptr descriptor, const TlsServerContext& tls, const char* tag, QObject* parent)
{
    auto* socket = new TlsStream(tls, parent);
    if (!socket->takeDescriptor(descriptor)) {
        qWarning().noquote() << tag << "cannot take an accepted connection";
        delete socket;
        ::close(static_cast<int>(descriptor));
        return nullptr;
    }
    return socket;
}
