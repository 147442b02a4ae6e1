#include "DisplayWatch.h"

#include "base/LogOnce.h"

#include "base/ProcessExit.h"
#include "base/ThreadCheck.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QGuiApplication>
#include <qpa/qplatformnativeinterface.h>

#include <glib.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

// The watch as GLib sees it: a source whose functions see the connection.
struct DisplayWatchSource {
    GSource source; // first: GLib hands the source back as this struct
    DisplayWatch* owner;
    xcb_connection_t* connection;
    gpointer tag; // the connection's descriptor in the loop's poll

    static DisplayWatchSource* of(GSource* source) { return reinterpret_cast<DisplayWatchSource*>(source); }

    // Why the connection counts as lost, or an empty text while it holds.
    QString loss()
    {
        if (const int error = xcb_connection_has_error(connection))
            return QStringLiteral("the X connection failed (error %1)").arg(error);
        if (g_source_query_unix_fd(&source, tag) & (G_IO_HUP | G_IO_ERR | G_IO_NVAL))
            return QStringLiteral("the X server closed the connection");
        return QString();
    }

    static gboolean prepare(GSource* source, gint* timeout)
    {
        *timeout = -1;
        return xcb_connection_has_error(of(source)->connection) != 0;
    }

    static gboolean check(GSource* source) { return !of(source)->loss().isEmpty(); }

    static gboolean dispatch(GSource* source, GSourceFunc, gpointer)
    {
        DisplayWatchSource* watch = of(source);
        if (!watch->owner->m_lost)
            watch->owner->onLost(watch->loss());
        return G_SOURCE_CONTINUE;
    }
};

DisplayWatch::DisplayWatch(QObject* parent)
    : QObject(parent)
{
}

DisplayWatch::~DisplayWatch()
{
    if (m_thread.joinable()) {
        const char stop = 0;
        [[maybe_unused]] const ssize_t written = ::write(m_stopPipe[1], &stop, 1);
        // It only waits on the two descriptors: the byte ends it at once,
        // unless the thread itself is stopped.
        const int bound = ProcessExit::boundMs(ProcessExit::kThreadStopMs);
        if (m_threadEnded.wait_for(std::chrono::milliseconds(bound)) == std::future_status::ready) {
            m_thread.join();
        } else {
            ProcessExit::leftBehind(QStringLiteral("display watch"), bound);
            m_thread.detach();
            // Its pipe stays open: it may still poll it.
            m_stopPipe[0] = m_stopPipe[1] = -1;
        }
    }
    for (int& fd : m_stopPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    if (m_source) {
        g_source_destroy(&m_source->source);
        g_source_unref(&m_source->source);
    }
}

void DisplayWatch::onLost(const QString& why)
{
    m_lost = true;
    qCritical().noquote() << "display" << m_display << "lost:" << why << "- shutting down";
    emit lost(why);
}

bool DisplayWatch::start()
{
    ASSERT_MAIN_THREAD("DisplayWatch::start");
    if (m_source || QGuiApplication::platformName() != QLatin1String("xcb"))
        return m_source != nullptr;
    // The GUI thread's loop runs on GLib's default context (Qt's GLib
    // dispatcher takes it for the application's thread).
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib")) {
        qWarning() << "display watch: the event loop is not GLib's, the display is not watched";
        return false;
    }
    // Qt's own connection: the server's end shows on its descriptor in the
    // same moment Qt's X event thread sees it. (A connection of our own would
    // be closed by the server after Qt's, too late.)
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    m_connection = native
        ? static_cast<xcb_connection_t*>(native->nativeResourceForIntegration(QByteArrayLiteral("connection")))
        : nullptr;
    if (!m_connection) {
        qWarning() << "display watch: no X connection, the display is not watched";
        return false;
    }
    m_display = qEnvironmentVariable("DISPLAY");
    static GSourceFuncs funcs
        = { DisplayWatchSource::prepare, DisplayWatchSource::check, DisplayWatchSource::dispatch, nullptr, {}, {} };
    m_source = DisplayWatchSource::of(g_source_new(&funcs, sizeof(DisplayWatchSource)));
    m_source->owner = this;
    m_source->connection = m_connection;
    // Hang-up and error only: what the server sends is Qt's to read, and
    // poll reports those two whatever was asked for.
    m_source->tag = g_source_add_unix_fd(
        &m_source->source, xcb_get_file_descriptor(m_connection), GIOCondition(G_IO_HUP | G_IO_ERR));
    g_source_set_priority(&m_source->source, G_PRIORITY_HIGH);
    g_source_set_name(&m_source->source, "display watch");
    g_source_attach(&m_source->source, g_main_context_default());
    if (::pipe2(m_stopPipe, O_CLOEXEC) == 0) {
        std::promise<void> ended;
        m_threadEnded = ended.get_future();
        m_thread = std::thread([descriptor = xcb_get_file_descriptor(m_connection), stopFd = m_stopPipe[0],
                                   display = m_display, ended = std::move(ended)]() mutable {
            watchFromThread(descriptor, stopFd, display);
            ended.set_value();
        });
    } else
        qCWarning(logOnce) << "display watch: no pipe for its thread, only the GUI thread watches";
    return true;
}

void DisplayWatch::watchFromThread(int descriptor, int stopFd, const QString& display)
{
    pthread_setname_np(pthread_self(), "display watch");
    // No events asked for on the X connection: what the server sends is Qt's
    // to read, and poll reports a hang-up and an error whatever was asked.
    pollfd watched[2] = { { descriptor, 0, 0 }, { stopFd, POLLIN, 0 } };
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (watched[1].revents)
            return;
        if (watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            qCCritical(logOnce).noquote() << "display" << display << "lost, seen by the display watch's thread: the"
                                          << "shutdown's time limit runs";
            ProcessExit::stopRequested();
            return;
        }
    }
}
