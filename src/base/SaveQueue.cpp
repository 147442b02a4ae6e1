#include "SaveQueue.h"

#include "CallerScope.h"
#include "ProcessExit.h"

#include <QDateTime>
#include <QDebug>

#include <algorithm>
#include <chrono>
#include <utility>

#include <pthread.h>

SaveQueue::SaveQueue(const char* name, int savers, Sync sync)
    : m_name(name)
    , m_saversRunning(std::max(1, savers))
    , m_sync(std::move(sync))
{
    for (int i = 0; i < m_saversRunning; ++i)
        m_threads.emplace_back(&SaveQueue::run, this);
    m_syncer = std::thread(&SaveQueue::syncWritten, this);
}

SaveQueue::~SaveQueue()
{
    bool timedOut = false;
    stopAtShutdown(kStopMs, &timedOut);
    // A saver still inside a write would go on into members that are about
    // to go: the process ends here instead.
    if (timedOut)
        ProcessExit::finish(1);
}

bool SaveQueue::stopAtShutdown(int ms, bool* timedOut)
{
    // The shutdown's deadline holds for every queue together.
    const int bound = ProcessExit::boundMs(ms);
    bool late = false;
    const bool alreadyLate = givenUp();
    const bool stored = stop(bound, &late);
    QStringList running;
    QStringList lost;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The one that did not stop: a saver in a write (the syncer waits
        // for the savers to end before it is told to), or the syncer in the
        // sync of what was written.
        if (m_saversRunning > 0)
            running << QString::fromStdString(m_name);
        else if (m_syncerRunning)
            running << QStringLiteral("state sync");
        lost = m_notStored;
        // Left behind: the next stop does not wait for them again.
        if (late)
            m_givenUp = true;
    }
    if (late && !alreadyLate) {
        for (const QString& name : running)
            ProcessExit::leftBehind(name, bound);
    }
    for (const QString& file : lost)
        ProcessExit::notStored(file);
    if (timedOut)
        *timedOut = late;
    return stored;
}

bool SaveQueue::givenUp()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_givenUp;
}

bool SaveQueue::stop(int ms, bool* timedOut)
{
    std::vector<std::pair<Done, bool>> answered;
    bool ended = false;
    bool stored = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Threads the shutdown left behind are not waited for again.
        if (m_givenUp)
            ms = 0;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
        const auto waitUntil = [&](const auto& done) {
            if (ms >= 0)
                return m_written.wait_until(lock, deadline, done);
            m_written.wait(lock, done);
            return true;
        };
        if (!m_stop) {
            // The last chance for what failed: the disk may take it by now.
            retryFailedNow();
            m_stop = true;
            m_wake.notify_all();
        }
        // The savers write what is due and end; then the syncer syncs what
        // they wrote, and ends.
        if (waitUntil([this] { return m_saversRunning == 0; }) && !m_stopSync) {
            m_stopSync = true;
            m_syncWake.notify_all();
        }
        ended = waitUntil([this] { return m_saversRunning == 0 && !m_syncerRunning; });
        if (!m_stopped) {
            // From here on no saver takes a file, one still writing included.
            m_stopped = true;
            giveUpWaitingFiles();
            answered = takeAnswered(m_marks + 1); // every answer asked for: none is to wait longer
        }
        stored = m_marks < firstFailed();
    }
    if (ended) {
        for (std::thread& thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
        if (m_syncer.joinable())
            m_syncer.join();
    }
    for (const auto& answer : answered)
        answer.first(answer.second);
    if (timedOut)
        *timedOut = !ended;
    return ended && stored;
}

void SaveQueue::giveUpWaitingFiles()
{
    for (const QString& file : m_order) {
        qWarning() << "[file] not stored before the stop:" << file;
        m_notStored << file;
    }
    for (auto it = m_writing.cbegin(); it != m_writing.cend(); ++it) {
        qWarning() << "[file] still being written at the stop:" << it.key();
        m_notStored << it.key();
    }
    m_firstLost = std::min({ m_firstLost, firstFailed(), firstUntried() });
    m_pending.clear();
    m_order.clear();
}

void SaveQueue::setRetryDelays(Delay first, Delay longest)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firstRetry = first;
    m_longestRetry = longest;
}

void SaveQueue::mark(const QString& file, Writer writer)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_marks;
        m_lastMarkedFor = CallerScope::captured();
        if (m_stop) {
            // Nothing may be written from state its owner is tearing down.
            m_firstLost = std::min(m_firstLost, m_marks);
            qWarning() << "[file] not stored, the saves have stopped:" << file;
            return;
        }
        const auto waiting = m_pending.find(file);
        if (waiting != m_pending.end()) {
            // The write to come covers this mark too; a file whose last
            // write failed is tried again now, for this change.
            waiting->due = true;
        } else {
            Pending pending;
            pending.writer = std::move(writer);
            pending.firstMark = m_marks;
            m_pending.insert(file, pending);
            m_order.push_back(file);
        }
    }
    m_wake.notify_one();
}

void SaveQueue::whenWritten(Done done)
{
    bool stored = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopped && m_marks >= firstUntried()) {
            m_waiting.emplace_back(m_marks, std::move(done));
            return;
        }
        stored = m_marks < firstFailed();
    }
    done(stored);
}

bool SaveQueue::ready(const QString& file, Clock::time_point now) const
{
    if (m_writing.contains(file))
        return false;
    const Pending& pending = *m_pending.constFind(file);
    return pending.due || (!m_stop && pending.failures > 0 && now >= pending.retryAt);
}

SaveQueue::Clock::time_point SaveQueue::nextRetry() const
{
    auto next = Clock::time_point::max();
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
        if (!it->due && !m_writing.contains(it.key()))
            next = std::min(next, it->retryAt);
    }
    return next;
}

bool SaveQueue::settled() const
{
    return m_writing.isEmpty()
        && std::none_of(m_pending.cbegin(), m_pending.cend(), [](const Pending& pending) { return pending.due; });
}

void SaveQueue::retryFailedNow()
{
    for (Pending& pending : m_pending)
        pending.due = true;
}

void SaveQueue::requeue(const QString& file, Pending failed)
{
    const auto marked = m_pending.find(file);
    if (marked != m_pending.end()) {
        // Marked again during the failed write: that entry is due at once
        // and now covers the marks the failed write did not store.
        failed.writer = std::move(marked->writer);
        failed.due = true;
        m_pending.erase(marked);
        m_order.erase(std::find(m_order.begin(), m_order.end(), file));
    }
    const quint64 first = failed.firstMark;
    m_pending.insert(file, failed);
    m_order.insert(std::find_if(m_order.begin(), m_order.end(),
                       [this, first](const QString& other) { return m_pending.constFind(other)->firstMark > first; }),
        file);
}

quint64 SaveQueue::firstUntried() const
{
    quint64 first = m_marks + 1;
    for (const Pending& pending : m_pending) {
        if (pending.due)
            first = std::min(first, pending.firstMark);
    }
    for (const Pending& writing : m_writing)
        first = std::min(first, writing.firstMark);
    return first;
}

quint64 SaveQueue::firstFailed() const
{
    quint64 first = std::min(m_marks + 1, m_firstLost);
    for (const Pending& pending : m_pending)
        first = std::min(first, pending.firstMark);
    return first;
}

std::vector<std::pair<SaveQueue::Done, bool>> SaveQueue::takeAnswered(quint64 untried)
{
    std::vector<std::pair<Done, bool>> answered;
    const quint64 failed = firstFailed();
    while (!m_waiting.empty() && m_waiting.front().first < untried) {
        answered.emplace_back(std::move(m_waiting.front().second), m_waiting.front().first < failed);
        m_waiting.pop_front();
    }
    return answered;
}

SaveQueue::Delay SaveQueue::retryDelay(int failures) const
{
    Delay delay = m_firstRetry;
    for (int i = 1; i < failures && delay < m_longestRetry; ++i)
        delay *= 2;
    return std::min(delay, m_longestRetry);
}

bool SaveQueue::drain(int ms, bool* timedOut)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopped) {
        if (timedOut)
            *timedOut = false;
        return m_marks < firstFailed();
    }
    retryFailedNow();
    m_wake.notify_all();
    const auto done = [this] { return settled() && synced(); };
    bool late = false;
    if (ms < 0)
        m_written.wait(lock, done);
    else
        late = !m_written.wait_for(lock, std::chrono::milliseconds(ms), done);
    if (timedOut)
        *timedOut = late;
    return !late && idle() && m_marks < firstFailed();
}

void SaveQueue::run()
{
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    {
        // What the writers replace is in place at once; its sync comes after.
        const AtomicFile::DeferSync syncLater([this](const QString& path) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_toSync.insert(path);
            }
            m_syncWake.notify_one();
        });
        writeFiles();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_saversRunning;
    m_written.notify_all();
}

void SaveQueue::writeFiles()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // The oldest file that is due, or whose retry time has come, and
        // that no other saver is writing.
        auto next = m_order.end();
        for (;;) {
            if (m_stopped)
                return;
            const Clock::time_point now = Clock::now();
            next = std::find_if(
                m_order.begin(), m_order.end(), [this, now](const QString& file) { return ready(file, now); });
            if (next != m_order.end())
                break;
            if (m_stop) // everything was tried once more
                return;
            const Clock::time_point retry = nextRetry();
            if (retry == Clock::time_point::max())
                m_wake.wait(lock);
            else
                m_wake.wait_until(lock, retry);
        }
        // The entry leaves the queue before its writer looks at the state:
        // a change made from here on marks the file again.
        const QString file = *next;
        m_order.erase(next);
        const Writer writer = m_pending.value(file).writer;
        m_writing.insert(file, m_pending.take(file));
        lock.unlock();
        const bool stored = writer();
        lock.lock();
        Pending written = m_writing.take(file);
        if (m_stopped) // the stop gave up waiting for this write and answered for it
            return;
        if (!stored) {
            ++written.failures;
            const Delay delay = retryDelay(written.failures);
            written.due = false;
            written.retryAt = Clock::now() + delay;
            if (written.failures == 1)
                qWarning().noquote() << "[file] not stored, kept marked and tried again from" << delay.count()
                                     << "ms on:" << file;
            requeue(file, std::move(written));
        } else if (written.failures > 0) {
            qWarning().noquote() << "[file] stored after" << written.failures << "failed writes:" << file;
        }
        std::vector<std::pair<Done, bool>> answered = takeAnswered(firstUntried());
        if (!answered.empty()) {
            lock.unlock();
            for (const auto& answer : answered)
                answer.first(answer.second);
            lock.lock();
        }
        // A mark of this file made during the write may wait for a saver,
        // and a failed file's retry time may be the nearest now.
        m_wake.notify_all();
        if (idle()) {
            // The marker that everything marked so far is stored; the time
            // is taken while no mark can come in between. A stranger's
            // changes can make the savers go idle at will: the line is the
            // last mark's caller's.
            const CallerScope scope(m_lastMarkedFor);
            qDebug().noquote() << "state saves idle:" << QString::fromStdString(m_name) << "at"
                               << QDateTime::currentMSecsSinceEpoch();
        }
        if (settled())
            m_written.notify_all();
    }
}

void SaveQueue::syncWritten()
{
    pthread_setname_np(pthread_self(), "state sync");
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_syncWake.wait(lock, [this] { return !m_toSync.isEmpty() || m_stopSync; });
        if (m_toSync.isEmpty()) { // stopping, and everything is synced
            m_syncerRunning = false;
            m_written.notify_all();
            return;
        }
        const QSet<QString> written = std::exchange(m_toSync, {});
        m_syncing = true;
        lock.unlock();
        for (const QString& path : written)
            m_sync(path);
        lock.lock();
        m_syncing = false;
        m_written.notify_all();
    }
}
