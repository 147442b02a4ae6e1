/*
 * Turns SIGTERM, SIGINT and SIGHUP into a Qt signal through a self-pipe: the handler writes the
 * signal number as one byte to a non-blocking pipe and tells ProcessExit, and a QSocketNotifier on
 * the read end calls drain(), which empties the pipe and emits requested() with the last byte.
 * install() must run before a ShutdownSignal is built, or it gets no notifier; request() writes 0
 * to mean the process itself asked.
 */
#include "ShutdownSignal.h"

#include "LogOnce.h"
#include "ProcessExit.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

int s_pipe[2] = { -1, -1 };

extern "C" void onSignal(int signalNumber)
{
    // write() may change errno under the interrupted code, so it is put back.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Non-blocking: with the pipe full a request is pending already.
    [[maybe_unused]] ssize_t written = ::write(s_pipe[1], &byte, 1);
    // The watchdog too: the loop that reads the pipe may not be running.
    ProcessExit::stopRequested();
    errno = savedErrno;
}

} // namespace

bool ShutdownSignal::install()
{
    if (s_pipe[0] >= 0)
        return true;
    // Non-blocking reads let drain() stop at an empty pipe instead of blocking.
    if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : { SIGTERM, SIGINT, SIGHUP }) {
        if (::sigaction(signalNumber, &action, nullptr) != 0)
            return false;
    }
    return true;
}

void ShutdownSignal::request()
{
    onSignal(0);
}

bool ShutdownSignal::pending()
{
    if (s_pipe[0] < 0)
        return false;
    // A zero timeout only peeks: nothing is read, so drain() still sees the bytes.
    pollfd waiting = { s_pipe[0], POLLIN, 0 };
    int ready = 0;
    do {
        ready = ::poll(&waiting, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (waiting.revents & POLLIN);
}

ShutdownSignal::ShutdownSignal(QObject* parent)
    : QObject(parent)
{
    if (s_pipe[0] < 0)
        return;
    m_notifier = new QSocketNotifier(s_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ShutdownSignal::drain);
}

void ShutdownSignal::drain()
{
    unsigned char byte = 0;
    int last = -1;
    // With several requests queued, only the latest one is reported.
    while (::read(s_pipe[0], &byte, 1) == 1)
        last = byte;
    if (last < 0)
        return;
    if (last == 0)
        qCDebug(logOnce) << "shutdown requested by the process";
    else
        qCDebug(logOnce) << "shutdown requested by signal" << last;
    emit requested(last);
}
