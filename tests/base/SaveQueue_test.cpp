// The save queue: one waiting entry per file, however many changes mark it;
// a mark that comes while its file is being written writes it once more,
// after that write, while other files are written beside it; files go in the
// order they were first marked; drain() and the destructor leave nothing
// unwritten; a written file is in place before the disk is asked to keep it;
// an answer waits for every write marked before it and for none after it.
// A write the disk does not take is answered as such, stays marked and is
// tried again: by itself after a delay, by drain() and by the destructor.
// After stop() nothing is written, whatever the disk does: what failed is
// given up, later marks are refused, and a stalled write is left to itself.
#include "base/SaveQueue.h"

#include "TestSupport.h"
#include "base/JsonFile.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// A writer that can be held inside its write until the test lets it go.
class Gate {
public:
    // True, for writers that store nothing else.
    bool hold()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_inside = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        m_inside = false;
        return true;
    }
    bool waitInside()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_inside; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_inside = false;
    bool m_open = false;
};

class Journal {
public:
    // True, for writers that store nothing else.
    bool note(const QString& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines << what;
        return true;
    }
    QStringList lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    QStringList m_lines;
};

TEST(SaveQueue, MarksOfAWaitingFileJoinAndAMarkDuringItsWriteWritesItAgainAfterIt)
{
    Journal journal;
    Gate gate;
    std::atomic<int> state { 0 }; // the "model": the value a write stores
    SaveQueue queue("test saver", 2);

    // One saver is held inside the first write of "a".
    queue.mark("a", [&] {
        journal.note("a=" + QString::number(state));
        gate.hold();
        return true;
    });
    ASSERT_TRUE(gate.waitInside());

    // Meanwhile many changes of "a": they wait as one entry, which the free
    // saver passes by while "a" is being written, to write "b".
    for (int i = 1; i <= 100; ++i) {
        state = i;
        queue.mark("a", [&] { return journal.note("a=" + QString::number(state)); });
    }
    queue.mark("b", [&] { return journal.note("b"); });
    ASSERT_TRUE(testsupport::waitFor([&] { return journal.lines().contains("b"); }));
    EXPECT_EQ(journal.lines(), QStringList({ "a=0", "b" }));
    gate.open();
    queue.drain();

    // The held write stored the state before the changes; the one write of
    // "a" after it stores the last.
    EXPECT_EQ(journal.lines(), QStringList({ "a=0", "b", "a=100" }));
}

TEST(SaveQueue, TheDestructorWritesWhatIsStillMarked)
{
    Journal journal;
    Gate gate;
    {
        SaveQueue queue("test saver");
        queue.mark("slow", [&] { return gate.hold(); });
        ASSERT_TRUE(gate.waitInside());
        for (const char* file : { "x", "y", "z" })
            queue.mark(file, [&journal, file] { return journal.note(file); });
        queue.whenWritten([&](bool) { journal.note("answered"); });
        gate.open();
    }
    EXPECT_EQ(journal.lines(), QStringList({ "x", "y", "z", "answered" }));
}

TEST(SaveQueue, AnAnswerWaitsForEveryWriteMarkedBeforeItAndForNoneMarkedAfterIt)
{
    Journal journal;
    Gate a, c;
    SaveQueue queue("test saver", 2);
    queue.mark("a", [&] {
        a.hold();
        return journal.note("a");
    });
    ASSERT_TRUE(a.waitInside());
    queue.mark("b", [&] { return journal.note("b"); });
    ASSERT_TRUE(testsupport::waitFor([&] { return journal.lines().contains("b"); }));
    // Marked while "a" is written: only the write after it stores this change.
    queue.mark("a", [&] { return journal.note("a again"); });
    queue.whenWritten([&](bool) { journal.note("first answer"); });
    // Marked after the answer was asked for, and held: it must not hold it back.
    queue.mark("c", [&] {
        c.hold();
        return journal.note("c");
    });
    ASSERT_TRUE(c.waitInside());
    EXPECT_EQ(journal.lines(), QStringList({ "b" }));

    a.open();
    ASSERT_TRUE(testsupport::waitFor([&] { return journal.lines().contains("first answer"); }));
    EXPECT_EQ(journal.lines(), QStringList({ "b", "a", "a again", "first answer" }));

    queue.whenWritten([&](bool) { journal.note("second answer"); });
    c.open();
    ASSERT_TRUE(testsupport::waitFor([&] { return journal.lines().contains("second answer"); }));
    EXPECT_EQ(journal.lines().mid(4), QStringList({ "c", "second answer" }));

    // Nothing waits: answered at once, on the asking thread.
    queue.drain();
    bool answered = false;
    queue.whenWritten([&](bool) { answered = true; });
    EXPECT_TRUE(answered);
}

TEST(SaveQueue, AWrittenFileIsInPlaceBeforeItsSyncAndItsNextWriteDoesNotWaitForThatSync)
{
    testsupport::TempHome home;
    const QString path = home.savePath() + "/state.json";
    const auto stored = [&] { return JsonFile::load(path).value("v").toInt(); };
    Gate gate;
    Journal synced;
    SaveQueue queue("test saver", 1, [&](const QString& file) {
        gate.hold();
        synced.note(file);
    });

    queue.mark(path, [&] { return JsonFile::save(path, QJsonObject { { "v", 1 } }); });
    ASSERT_TRUE(gate.waitInside());
    // The disk has not been asked yet, but the file holds the new state
    // (a killed process loses nothing), and the next change of it is
    // written while that sync still waits.
    EXPECT_EQ(stored(), 1);
    queue.mark(path, [&] { return JsonFile::save(path, QJsonObject { { "v", 2 } }); });
    ASSERT_TRUE(testsupport::waitFor([&] { return stored() == 2; }));
    EXPECT_TRUE(synced.lines().isEmpty());

    // drain() returns once the second write is synced as well.
    gate.open();
    queue.drain();
    EXPECT_EQ(synced.lines(), QStringList({ path, path }));
}

// A disk that can be made to refuse writes; it counts the tries and notes
// what it took.
class Disk {
public:
    std::atomic<bool> full { false };
    std::atomic<int> tries { 0 };
    SaveQueue::Writer writer(const QString& file)
    {
        return [this, file] {
            ++tries;
            return !full && journal.note(file);
        };
    }
    Journal journal;
};

// The answers a test asked for, as they arrive.
class Answers {
public:
    SaveQueue::Done next()
    {
        return [this](bool stored) { journal.note(stored ? "stored" : "not stored"); };
    }
    QStringList lines() { return journal.lines(); }

private:
    Journal journal;
};

TEST(SaveQueue, AFailedWriteIsAnsweredAsSuchAndTriedAgainByItselfUntilTheDiskTakesIt)
{
    Disk disk;
    Answers answers;
    SaveQueue queue("test saver");
    queue.setRetryDelays(std::chrono::milliseconds(5), std::chrono::milliseconds(40));
    Gate gate;
    disk.full = true;
    // Three answers wait on one write: they leave together, each told it failed.
    queue.mark("held", [&] { return gate.hold(); });
    queue.mark("a", disk.writer("a"));
    for (int i = 0; i < 3; ++i)
        queue.whenWritten(answers.next());
    gate.open();
    ASSERT_TRUE(testsupport::waitFor([&] { return answers.lines().size() == 3; }));
    EXPECT_EQ(answers.lines(), QStringList({ "not stored", "not stored", "not stored" }));

    // It is tried again without a further change, and once the disk takes
    // it, everything marked is stored.
    ASSERT_TRUE(testsupport::waitFor([&] { return disk.tries >= 3; }));
    EXPECT_TRUE(disk.journal.lines().isEmpty());
    disk.full = false;
    ASSERT_TRUE(testsupport::waitFor([&] { return disk.journal.lines().contains("a"); }));
    queue.whenWritten(answers.next());
    ASSERT_TRUE(testsupport::waitFor([&] { return answers.lines().size() == 4; }));
    EXPECT_EQ(answers.lines().last(), "stored");
    EXPECT_TRUE(queue.drain());
}

TEST(SaveQueue, AFailedFileHoldsNoAnswerBackAndDrainAndTheDestructorTryItOnceMore)
{
    Disk disk;
    Answers answers;
    {
        SaveQueue queue("test saver");
        // No retry of its own within the test: only what the queue is asked for.
        queue.setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
        disk.full = true;
        queue.mark("a", disk.writer("a"));
        queue.whenWritten(answers.next());
        ASSERT_TRUE(testsupport::waitFor([&] { return answers.lines().size() == 1; }));

        // A later change of another file is written and answered at once,
        // not after the failed file's next try; the answer says that not
        // everything is stored. A drain with the disk still full ends too.
        disk.full = false;
        queue.mark("b", disk.writer("b"));
        queue.whenWritten(answers.next());
        ASSERT_TRUE(testsupport::waitFor([&] { return answers.lines().size() == 2; }));
        EXPECT_EQ(answers.lines(), QStringList({ "not stored", "not stored" }));
        EXPECT_EQ(disk.journal.lines(), QStringList({ "b" }));
        disk.full = true;
        EXPECT_FALSE(queue.drain());
        EXPECT_EQ(disk.tries, 3);

        // Space is back: a drain (an orderly shutdown) writes it.
        disk.full = false;
        EXPECT_TRUE(queue.drain());
        EXPECT_EQ(disk.journal.lines(), QStringList({ "b", "a" }));

        // And the destructor, for a file that failed after the last drain.
        disk.full = true;
        queue.mark("c", disk.writer("c"));
        queue.whenWritten(answers.next());
        ASSERT_TRUE(testsupport::waitFor([&] { return answers.lines().size() == 3; }));
        disk.full = false;
    }
    EXPECT_EQ(disk.journal.lines(), QStringList({ "b", "a", "c" }));
    EXPECT_EQ(answers.lines().last(), "not stored");
}

TEST(SaveQueue, AMarkDuringAFailingWriteIsTriedAtOnceAfterIt)
{
    Disk disk;
    Answers answers;
    Gate gate;
    SaveQueue queue("test saver");
    queue.setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
    // The first write of "a" fails after the change below was made.
    queue.mark("a", [&] {
        gate.hold();
        ++disk.tries;
        return false;
    });
    ASSERT_TRUE(gate.waitInside());
    // The change the failing write may not hold: its own write follows at
    // once, and its answer tells how that one ended.
    queue.mark("a", disk.writer("a"));
    queue.whenWritten(answers.next());
    gate.open();
    ASSERT_TRUE(testsupport::waitFor([&] { return answers.lines().size() == 1; }));
    EXPECT_EQ(answers.lines(), QStringList({ "stored" }));
    EXPECT_EQ(disk.tries, 2);
}

TEST(SaveQueue, AfterTheStopNothingIsWrittenEvenOnceTheDiskTakesWritesAgain)
{
    Disk disk;
    Answers answers;
    SaveQueue queue("test saver", 2);
    queue.setRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
    disk.full = true;
    queue.mark("a", disk.writer("a"));
    queue.whenWritten(answers.next());
    ASSERT_TRUE(testsupport::waitFor([&] { return answers.lines().size() == 1; }));

    // The stop tries it once more; the disk still refuses it.
    bool timedOut = true;
    EXPECT_FALSE(queue.stop(-1, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(disk.tries, 2);

    // Space comes back: neither a drain, a mark, an answer nor a repeated
    // stop writes anything now, and the new change is told it was not stored.
    disk.full = false;
    EXPECT_FALSE(queue.drain());
    queue.mark("b", disk.writer("b"));
    queue.whenWritten(answers.next());
    EXPECT_EQ(answers.lines(), QStringList({ "not stored", "not stored" }));
    EXPECT_FALSE(queue.stop());
    EXPECT_EQ(disk.tries, 2);
    EXPECT_TRUE(disk.journal.lines().isEmpty());
}

TEST(SaveQueue, AStopThatMeetsAStalledWriteEndsWithinItsBoundAndTheSaverTakesNothingMore)
{
    Disk disk;
    Answers answers;
    Gate stalled;
    {
        SaveQueue queue("test saver");
        queue.mark("slow", [&] { return stalled.hold(); });
        ASSERT_TRUE(stalled.waitInside());
        queue.mark("next", disk.writer("next"));
        queue.whenWritten(answers.next());

        bool timedOut = false;
        EXPECT_FALSE(queue.stop(10, &timedOut));
        EXPECT_TRUE(timedOut);
        EXPECT_EQ(answers.lines(), QStringList({ "not stored" }));

        // The stalled write ends; its saver leaves the waiting file alone.
        stalled.open();
    }
    EXPECT_EQ(disk.tries, 0);
}

} // namespace
