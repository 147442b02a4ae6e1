#pragma once
// SaveQueue: the state files waiting to be written, one entry per file.
//
// A change marks its file dirty, together with the writer that stores that
// file. A writer runs later on one of the queue's saver threads and stores
// the state as it is when it runs: it writes the file, or removes it when its
// object has gone, and says whether that worked. A mark for a file that is
// still waiting joins the waiting entry, so a burst of changes costs one
// write per file and the backlog is never longer than the number of files.
// A file is written by one saver at a time: a mark that comes while it is
// being written waits for that write and then writes it once more, so every
// change is stored by a write that started after it was made, and a removal
// and a save of one file can never overtake each other. Files start in the
// order they were first marked; different files are written side by side.
//
// A write that fails (a full disk, a read-only folder) leaves its file
// marked: the state in memory is still the user's, and the disk may take it
// later. The file is tried again after a delay that doubles with each
// failure up to a limit, at once when it is marked again, and once more by
// drain() and by stop() (an orderly shutdown), so once the disk takes writes
// again everything changed meanwhile reaches it without a further change.
//
// stop() is the end of the writes: the owner calls it before it tears down
// the state the writers read, since a writer that ran later would store that
// torn-down state over the stored one (a list with nothing left in it).
// What still fails then is logged and left as the disk has it; a mark that
// comes later is refused and logged, and its answer says it was not stored.
// The destructor stops a queue its owner did not stop.
//
// A saver does not wait for the disk: the files its writer replaces
// (AtomicFile::write) are in place, whole, as soon as they are written, which
// is all a killed process needs. Making them durable against a power loss is
// the queue's syncer thread's job: it syncs each written file and its folder
// right after, so a disk that stalls for a second under load delays no
// visible write. A file written again while its sync waits is synced once.
//
// A change that is answered (an API reply) asks whenWritten for a call once
// every file marked before it has been tried: the call says whether all of
// them are in place, so an "ok" tells the truth after a kill and a failed
// write is answered as one. The call runs when the last of those writes
// ends, so the answers waiting on one write all go together (one write, many
// answers, each told how it ended), and marks that come later do not hold it
// back. A file that failed before and was not marked again does not hold an
// answer back for its next try: the answer reports it as not stored.
//
// Owner: the object whose state the files hold (controller, source manager)
// keeps its queue as a member. Threads: the saver threads and the syncer,
// started by the constructor and joined by stop() once everything marked has
// been tried and what was written is synced, within a bound: a saver stuck on
// a stalled disk is left to it, and since the queue cannot go from under it,
// the destructor that meets one ends the process without its exit handlers.
// Any thread may mark; drain() returns once everything marked before it has
// been tried and what was written is synced. Writers take the owner's model
// locks themselves, so nobody drains or stops while holding one.
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include "base/AtomicFile.h"
#include "base/CallerScope.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class SaveQueue {
public:
    // Stores the file; false when it could not (the writer logs why).
    using Writer = std::function<bool()>;
    using Sync = std::function<void(const QString& path)>;
    // stored: every file marked before the call was asked for is in place.
    using Done = std::function<void(bool stored)>;
    using Delay = std::chrono::milliseconds;

    // How long the destructor waits for the last writes of a queue its
    // owner did not stop: they are small, so only a stalled disk takes this long.
    static constexpr int kStopMs = 20000;

    // name: the saver threads' name (at most 15 characters are kept), also
    // used in the idle line of the log; savers: how many files may be
    // written at once; sync: makes a written file durable (tests hold it).
    explicit SaveQueue(const char* name, int savers = 1, Sync sync = AtomicFile::sync);
    ~SaveQueue();
    SaveQueue(const SaveQueue&) = delete;
    SaveQueue& operator=(const SaveQueue&) = delete;

    // The delay before the first retry of a failed file, doubled for each
    // further failure up to longest.
    void setRetryDelays(Delay first, Delay longest);

    // Marks file dirty; writer stores it. A file already waiting keeps its
    // place and its writer (both store the same file).
    void mark(const QString& file, Writer writer);
    // Runs done once everything marked before the call has been tried: at
    // once on the caller's thread when nothing is waiting, else on the saver
    // thread that finished the last of those writes (done must not mark or
    // wait on this queue). The destructor runs every call still waiting.
    void whenWritten(Done done);
    // Tries everything marked before the call, failed files included, and
    // waits until it is written and synced or has failed once more, or for
    // at most ms (a stalled disk; for ever when negative), which sets
    // timedOut. True when every file marked so far is stored.
    bool drain(int ms = -1, bool* timedOut = nullptr);
    // Tries everything marked once more, as drain(), then ends the savers
    // and the syncer: no writer runs after it, what failed is logged as not
    // stored, and later marks are refused. Waits at most ms (for ever when
    // negative); when the threads have not ended by then, sets timedOut and
    // leaves them to their writes (the owner must not go before them). True
    // when every file marked is stored. A repeat only waits for threads
    // still writing, and not for those stopAtShutdown left behind.
    bool stop(int ms = -1, bool* timedOut = nullptr);
    // stop() as an owner's shutdown takes it, within the shutdown's deadline
    // (ProcessExit::boundMs): savers still writing after ms are logged by the
    // queue's name as left behind, the syncer still syncing as "state sync"
    // (ProcessExit), so the owner keeps the state they read and the process
    // ends without its exit handlers; the files given up are reported to
    // ProcessExit as not stored.
    bool stopAtShutdown(int ms = kStopMs, bool* timedOut = nullptr);

private:
    using Clock = std::chrono::steady_clock;
    // A waiting file: its writer, the number of the first mark not yet
    // stored, whether a change came since its last try (it is due at once),
    // and for a file whose writes failed, how many did and when it is next
    // tried.
    struct Pending {
        Writer writer;
        quint64 firstMark = 0;
        bool due = true;
        int failures = 0;
        Clock::time_point retryAt;
    };

    void run();
    // A saver's loop: takes files until the stop.
    void writeFiles();
    void syncWritten();
    // Whether stopAtShutdown left the threads behind.
    bool givenUp();
    // Whether a saver may take file now.
    bool ready(const QString& file, Clock::time_point now) const;
    // When the earliest failed file not being written is tried again.
    Clock::time_point nextRetry() const;
    // Everything is stored.
    bool idle() const { return m_order.empty() && m_writing.isEmpty(); }
    // Every file has been tried since its last mark (failed ones wait).
    bool settled() const;
    // Failed files are due once more (drain, stop).
    void retryFailedNow();
    // Puts a file whose write failed back, keeping the order of first marks.
    void requeue(const QString& file, Pending failed);
    // The number of the first mark that has not been tried (an answer asked
    // before it may go), and of the first that failed or was refused (it is
    // not stored).
    quint64 firstUntried() const;
    quint64 firstFailed() const;
    // The marks that will never be stored once the writes have ended.
    void giveUpWaitingFiles();
    // The answers asked for before mark untried, each with whether its
    // marks are stored.
    std::vector<std::pair<Done, bool>> takeAnswered(quint64 untried);
    bool synced() const { return m_toSync.isEmpty() && !m_syncing; }
    Delay retryDelay(int failures) const;

    const std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_written;
    std::deque<QString> m_order; // waiting files, oldest first mark first
    QHash<QString, Pending> m_pending;
    QHash<QString, Pending> m_writing; // file -> its entry while a saver writes it
    quint64 m_marks = 0; // marks so far, numbered from 1
    std::deque<std::pair<quint64, Done>> m_waiting; // by mark number, rising
    bool m_stop = false; // stop() has begun: no retry waits, no mark is taken
    bool m_stopped = false; // the savers took their last file
    bool m_givenUp = false; // stopAtShutdown left the threads behind
    QStringList m_notStored; // files the stop gave up
    std::optional<CallerScope::Caller> m_lastMarkedFor; // whom the last mark was made for
    quint64 m_firstLost = ~quint64(0); // the first mark never to be stored
    int m_saversRunning = 0;
    bool m_syncerRunning = true;
    Delay m_firstRetry { 1000 };
    Delay m_longestRetry { 15000 };
    std::vector<std::thread> m_threads;

    const Sync m_sync;
    std::condition_variable m_syncWake;
    QSet<QString> m_toSync; // written since the syncer last looked
    bool m_syncing = false;
    bool m_stopSync = false;
    std::thread m_syncer;
};
