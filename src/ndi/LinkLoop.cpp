/*
 * Runs one poll thread per loop, serving a listening socket and the channels it accepts or is
 * given. Channels adopted on other threads wait in m_incoming under m_mutex and join m_channels at
 * the top of each round; the waker's descriptor breaks poll for new channels, posted messages and
 * stop requests. Each round drops close-requested channels, then reads and writes the ready ones,
 * reporting to the handler. stop joins the thread; stopLater detaches it and calls a callback from
 * it when it ends, tracked in a process-wide list that waitForStoppedLater waits on.
 */
#include "LinkLoop.h"

#include "base/ProcessExit.h"
#include "base/ThreadCheck.h"

#include <QDebug>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The threads of the loops stopped with stopLater that have not ended yet,
// by name. Never destroyed: such a thread may end after the static objects.
struct StoppedLater {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<QByteArray> running;
};

StoppedLater& stoppedLater()
{
    // Allocated and never freed, so a detached thread ending during static destruction still finds
    // its mutex and list.
    static StoppedLater* threads = new StoppedLater;
    return *threads;
}

} // namespace

LinkLoop::LinkLoop(QByteArray threadName, Handler& handler, std::shared_ptr<LinkBufferPool> pool)
    : m_threadName(std::move(threadName))
    , m_handler(handler)
    , m_pool(std::move(pool))
    , m_waker(std::make_shared<LinkWaker>())
{
}

LinkLoop::~LinkLoop()
{
    stop();
}

bool LinkLoop::start(int listenFd)
{
    ASSERT_OFF_THREAD(m_thread.get_id(), "LinkLoop::start");
    // A second start, or a waker that failed to open, is refused; the listening socket, handed
    // over with the call, is closed here.
    if (m_thread.joinable() || !m_waker->valid()) {
        if (listenFd >= 0)
            ::close(listenFd);
        return false;
    }
    m_listenFd = listenFd;
    m_thread = std::thread([this] {
        run();
        std::function<void()> ended;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under m_mutex so that stopLater, which checks it under the same lock, knows
            // whether this thread can still take its callback.
            m_runEnded = true;
            ended = std::move(m_ended);
        }
        // No callback: stop or the destructor will join this thread and close the channels.
        if (!ended)
            return; // the owner joins
        // Copied before ended() runs, since the loop and its name may be destroyed from there on.
        const QByteArray name = m_threadName;
        closeAll();
        ended(); // the loop may be gone from here on
        StoppedLater& threads = stoppedLater();
        std::lock_guard<std::mutex> lock(threads.mutex);
        // Removes one entry of this name; loops sharing a name each add and remove one, so the
        // count stays right.
        threads.running.erase(std::find(threads.running.begin(), threads.running.end(), name));
        threads.ended.notify_all();
    });
    return true;
}

void LinkLoop::stop()
{
    // A handler that stopped its own loop would join the thread it runs on.
    ASSERT_OFF_THREAD(m_thread.get_id(), "LinkLoop::stop");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under m_mutex so that adopt, which checks m_stop under the same lock, either queues
        // its channel before closeAll or sees the stop and closes it itself.
        m_stop = true;
    }
    if (m_thread.joinable()) {
        // The wake ends poll's unbounded wait so the thread sees m_stop.
        m_waker->wake();
        m_thread.join();
    }
    // After the join the thread is gone, so only this thread touches the channels.
    closeAll();
}

void LinkLoop::stopLater(std::function<void()> ended)
{
    ASSERT_OFF_THREAD(m_thread.get_id(), "LinkLoop::stopLater");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        // Because m_runEnded is written under this lock, either the thread has not reached that
        // point and will take m_ended, or it has and is joined below.
        if (m_thread.joinable() && !m_runEnded) {
            // Counted before the thread can end; detached and woken before
            // it can take the lock, end and delete the loop with its owner.
            StoppedLater& threads = stoppedLater();
            {
                std::lock_guard<std::mutex> counted(threads.mutex);
                threads.running.push_back(m_threadName);
            }
            m_ended = std::move(ended);
            m_thread.detach();
            m_waker->wake();
            return;
        }
    }
    // Not started, or its loop already ended by itself (poll failed): the
    // thread has nothing left to do but return.
    if (m_thread.joinable())
        m_thread.join();
    closeAll();
    // In this case the callback runs on the caller's thread, not the loop's.
    ended();
}

bool LinkLoop::waitForStoppedLater(int ms)
{
    StoppedLater& threads = stoppedLater();
    std::unique_lock<std::mutex> lock(threads.mutex);
    // A negative ms counts as zero: a check with no wait.
    if (threads.ended.wait_for(
            lock, std::chrono::milliseconds(std::max(ms, 0)), [&threads] { return threads.running.empty(); }))
        return true;
    // A set, so each name left running is reported once however many threads share it.
    QSet<QByteArray> names;
    for (const QByteArray& name : threads.running)
        names.insert(name);
    lock.unlock();
    for (const QByteArray& name : qAsConst(names))
        ProcessExit::leftBehind(QString::fromLatin1(name), ms);
    return false;
}

void LinkLoop::closeAll()
{
    // Marking closed makes posts from threads still holding a share fail instead of queuing to a
    // channel no loop serves.
    for (auto& channel : m_channels)
        channel->markClosed();
    m_channels.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& channel : m_incoming)
        channel->markClosed();
    m_incoming.clear();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

std::shared_ptr<LinkChannel> LinkLoop::adopt(int fd)
{
    auto channel = std::make_shared<LinkChannel>(fd, m_pool, m_waker);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // After a stop the thread may never take m_incoming again, so the channel comes back
        // already closed and its posts fail.
        if (m_stop.load()) {
            channel->markClosed();
            return channel;
        }
        m_incoming.push_back(channel);
    }
    m_waker->wake();
    return channel;
}

void LinkLoop::drop(size_t index)
{
    ASSERT_ON_THREAD(m_loopThread, "LinkLoop::drop");
    // The copy keeps the channel alive through onClosed after it leaves the vector.
    std::shared_ptr<LinkChannel> channel = m_channels[index];
    m_channels.erase(m_channels.begin() + long(index));
    channel->markClosed();
    m_handler.onClosed(*channel);
}

void LinkLoop::acceptAll()
{
    ASSERT_ON_THREAD(m_loopThread, "LinkLoop::acceptAll");
    for (;;) {
        // Accepts until the backlog is empty; the new socket is non-blocking and close-on-exec
        // from the same call.
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                qWarning() << "[ndi] link: accept failed:" << strerror(errno);
            return;
        }
        auto channel = std::make_shared<LinkChannel>(fd, m_pool, m_waker);
        m_channels.push_back(channel);
        m_handler.onAccepted(channel);
    }
}

void LinkLoop::run()
{
    m_loopThread = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), m_threadName.left(15).constData());
    std::vector<pollfd> fds;
    while (!m_stop.load()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& channel : m_incoming)
                m_channels.push_back(std::move(channel));
            m_incoming.clear();
        }
        // Backwards, so the erase in drop does not shift channels not yet visited.
        for (size_t i = m_channels.size(); i-- > 0;) {
            if (m_channels[i]->closeRequested())
                drop(i);
        }

        fds.clear();
        fds.push_back({ m_waker->fd(), POLLIN, 0 });
        // fds layout: the waker at 0, the listener at 1 when there is one, then channel i at first
        // + i.
        const size_t first = m_listenFd >= 0 ? 2 : 1;
        if (m_listenFd >= 0)
            fds.push_back({ m_listenFd, POLLIN, 0 });
        for (auto& channel : m_channels)
            fds.push_back({ channel->fd(), short(POLLIN | (channel->wantsWrite() ? POLLOUT : 0)), 0 });

        // No timeout: only the waker or socket activity ends the wait.
        if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0) {
            if (errno == EINTR)
                continue;
            qWarning() << "[ndi] link: poll failed:" << strerror(errno);
            // A failed poll ends the thread without a stop request; stopLater then finds
            // m_runEnded set and joins it.
            break;
        }
        if (fds[0].revents)
            m_waker->drain();
        // Channels accepted below are not in fds yet; they are polled next round.
        const size_t polled = m_channels.size();
        if (m_listenFd >= 0 && fds[1].revents)
            acceptAll();

        // Backwards, since drop(i) erases and shifts the later channels.
        for (size_t i = polled; i-- > 0;) {
            LinkChannel& channel = *m_channels[i];
            const short revents = fds[first + i].revents;
            bool alive = true;
            // POLLHUP and POLLERR also go to readAvailable, whose read then returns 0 or an error
            // and so ends the channel.
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                alive = channel.readAvailable([this, &channel](linkwire::Type type, LinkBufferPtr payload) {
                    return m_handler.onMessage(channel, type, std::move(payload));
                });
            }
            // Write whatever is queued, including what a handler just posted;
            // a full socket reports would-block and is polled for POLLOUT.
            if (alive && channel.wantsWrite())
                alive = channel.writeAvailable();
            if (!alive)
                drop(i);
        }
    }
}
