#pragma once
// DisplayWatch: notices, on the GUI thread, that the X server the
// application draws on has gone, before Qt's X integration ends the process.
//
// Qt's X integration looks at its connection whenever the GUI thread's event
// loop dispatches X events, and calls exit() once the connection is broken;
// the destructors exit() runs would tear the controller down under its
// threads. This watch adds a GLib source to the GUI thread's loop, of a
// higher priority than Qt's sources, which is ready once Qt's X connection
// reports an error or its descriptor the server's hang-up. GLib does not
// dispatch sources of a lower priority in a turn of the loop in which one of
// a higher priority is ready, so from the turn in which the server's end
// shows, Qt's X source is never dispatched again. lost() is emitted in the
// first such turn; its receiver quits the
// loop, and the same orderly shutdown as for a stop signal runs. The
// source stays ready: nothing may run the GUI thread's loop after that.
//
// The GUI thread may itself be stuck, and then never turns its loop: a
// thread of the watch's own ("display watch") waits for the same hang-up on
// the connection's descriptor and starts the shutdown's clock
// (ProcessExit::stopRequested) from there, so a process without its display
// ends by the watchdog at the latest.
//
// Owner: the application shell, on the GUI thread, while the event loop
// runs; the destructor stops and joins the watch's thread, within a bound: a
// thread that does not end (stopped by a debugger) is left behind by name
// (ProcessExit), with its pipe left open, and uses nothing of this object. With no X
// display, or with an event loop that is not GLib's, start() returns false
// and nothing is watched: an exit() from Qt is then left to ProcessExit. So
// is Xlib's, when the OpenGL integration draws through it on the broken
// connection (taking a window's surfaces down in the shutdown does): told to
// go on instead, the driver crashes.
#include <QObject>
#include <QString>

#include <future>
#include <thread>

struct xcb_connection_t;
struct DisplayWatchSource;

class DisplayWatch : public QObject {
    Q_OBJECT
public:
    explicit DisplayWatch(QObject* parent = nullptr);
    ~DisplayWatch() override;

    bool start();
    bool isLost() const { return m_lost; }

signals:
    // Once; why: the reason, for the log and the operator.
    void lost(const QString& why);

private:
    friend struct DisplayWatchSource;
    void onLost(const QString& why);

    // The watch's thread: waits for the hang-up of descriptor, or a byte on
    // stopFd; display names it in the log.
    static void watchFromThread(int descriptor, int stopFd, const QString& display);

    xcb_connection_t* m_connection = nullptr;
    std::thread m_thread;
    std::future<void> m_threadEnded;
    int m_stopPipe[2] = { -1, -1 };
    DisplayWatchSource* m_source = nullptr;
    QString m_display;
    bool m_lost = false;
};
