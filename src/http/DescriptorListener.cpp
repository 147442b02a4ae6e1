#include "DescriptorListener.h"

#include "TlsStream.h"
#include "base/Clock.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

DescriptorListener::DescriptorListener(std::function<void(qintptr)> onAccept, QObject* parent)
    : QTcpServer(parent)
    , m_onAccept(std::move(onAccept))
{
}

DescriptorListener::~DescriptorListener()
{
    close();
}

void DescriptorListener::close()
{
    stopWatching();
    QTcpServer::close();
}

void DescriptorListener::stopWatching()
{
    if (!m_ready)
        return;
    // Perhaps inside its own signal: it goes once that has returned.
    m_ready->setEnabled(false);
    m_ready->deleteLater();
    m_ready = nullptr;
}

void DescriptorListener::acceptSome()
{
    // m_ready goes if the function given closes the listener.
    for (int taken = 0; taken < kAcceptBatch && m_ready; ++taken) {
        const int descriptor = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            const int error = errno;
            switch (error) {
            case EAGAIN: // also EWOULDBLOCK here
                return; // none waiting: the watch wakes for the next
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                pauseAfter(error);
                return;
            case EBADF:
            case EINVAL:
            case ENOTSOCK:
                // Not a listening socket any more: nothing will come.
                qCritical().noquote() << "[listen] port" << serverPort()
                                      << "stopped accepting:" << qt_error_string(error);
                stopWatching();
                return;
            default:
                // A connection that failed while it waited (reset, aborted,
                // a network error passed on): the next one is taken.
                continue;
            }
        }
        if (m_pausedSince >= 0) {
            qInfo().noquote() << "[listen] port" << serverPort() << "accepting again after"
                              << monotonicMs() - m_pausedSince << "ms";
            m_pausedSince = -1;
        }
        m_onAccept(descriptor);
    }
}

// Runs when no descriptor may be left, when the undefined-behaviour
// sanitizer cannot check the type of an object it has not seen before (its
// check needs a pipe): the watch is known to be one.
__attribute__((no_sanitize("vptr"))) void DescriptorListener::setWatching(bool on)
{
    if (m_ready)
        m_ready->setEnabled(on);
}

void DescriptorListener::pauseAfter(int error)
{
    const bool first = m_pausedSince < 0;
    if (first)
        m_pausedSince = monotonicMs();
    setWatching(false);
    QTimer::singleShot(kAcceptRetryMs, this, [this, first, why = qt_error_string(error)] {
        // Written here, not at the failure: with no descriptor left even
        // the log may fail. One line per spell.
        if (first && m_pausedSince >= 0)
            qWarning().noquote() << "[listen] port" << serverPort() << "cannot accept:" << why << "- trying again every"
                                 << kAcceptRetryMs << "ms";
        setWatching(true);
    });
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
    // QTcpServer's own watch stays off for good: this one accepts instead.
    pauseAccepting();
    stopWatching();
    m_ready = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_ready, &QSocketNotifier::activated, this, &DescriptorListener::acceptSome);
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
