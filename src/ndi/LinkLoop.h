#pragma once
// The one thread that moves the bytes of a stand-in sender or receiver.
//
// Owned by a StandInSender (which hands it its listening socket, so the loop
// also accepts receivers) or a StandInReceiver (one channel at a time); the
// owner starts it once and, before it goes, either stops (joins) it or hands
// itself to the thread with stopLater, which then ends it. The loop polls
// its channels and a waker, reads complete messages and hands them to the
// owner's Handler, and writes what other threads queued on the channels.
// Handler calls run on the loop thread and must not stop the loop.
//
// stopLater is for owners whose callers must not wait for the thread: a
// thread that stops answering (held by a debugger, starved) then costs only
// its own connections, which stay open until it ends by itself. Such threads
// are counted until they have ended; the end of the run waits for them within
// a bound (waitForStoppedLater), and one still running then is left behind
// with everything it touches.
#include "LinkChannel.h"

#include <QByteArray>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class LinkLoop {
public:
    class Handler {
    public:
        virtual ~Handler() = default;
        // A receiver connected to the listening socket.
        virtual void onAccepted(const std::shared_ptr<LinkChannel>&) { }
        // A complete message; false rejects it and closes the channel.
        virtual bool onMessage(LinkChannel& channel, linkwire::Type type, LinkBufferPtr payload) = 0;
        // The peer went away, or the channel was closed; the loop has let it go.
        virtual void onClosed(LinkChannel&) { }
    };

    // threadName: at most 15 characters are shown.
    LinkLoop(QByteArray threadName, Handler& handler, std::shared_ptr<LinkBufferPool> pool);
    ~LinkLoop();
    LinkLoop(const LinkLoop&) = delete;
    LinkLoop& operator=(const LinkLoop&) = delete;

    // Owner's thread (never a handler): starts the thread; listenFd (taken
    // over, may be -1) is a listening socket to accept from.
    bool start(int listenFd = -1);
    // Owner's thread (never a handler): joins the thread and closes every
    // channel. Idempotent.
    void stop();
    // Owner's thread (never a handler): asks the thread to end and returns
    // without waiting for it. The thread closes every channel as it ends and
    // then runs ended, its last use of this loop, which may delete the owner
    // and the loop with it. A loop whose thread is not running runs ended
    // here. Nothing but ended may use the loop or its owner afterwards.
    void stopLater(std::function<void()> ended);
    // The end of the run: waits up to ms for the threads of the loops stopped
    // with stopLater. One still running then is left behind by name
    // (ProcessExit): it ends with the process, and what it touches is never
    // deleted. False when one was.
    static bool waitForStoppedLater(int ms);
    // Any thread: serves a connected socket (taken over) from now on.
    std::shared_ptr<LinkChannel> adopt(int fd);

private:
    void run();
    // After run, on the loop thread when it was stopped later, or on the
    // owner's once the thread has ended.
    void closeAll();
    void acceptAll();
    void drop(size_t index);

    const QByteArray m_threadName;
    Handler& m_handler;
    std::shared_ptr<LinkBufferPool> m_pool;
    std::shared_ptr<LinkWaker> m_waker;
    int m_listenFd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };

    std::mutex m_mutex; // guards m_incoming, m_runEnded and m_ended
    std::vector<std::shared_ptr<LinkChannel>> m_incoming;
    bool m_runEnded = false;
    std::function<void()> m_ended;
    // Loop thread only.
    std::vector<std::shared_ptr<LinkChannel>> m_channels;
    std::thread::id m_loopThread;
};
