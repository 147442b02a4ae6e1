// Lines that repeat at will are written once per address and interval, at
// most kLinesPerInterval a place, and summed up afterwards.
#include "base/RepeatedLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

const char* const kLogin = "failed login";
const char* const kRefused = "refused request";

TEST(RepeatedLog, OneLinePerAddressAndIntervalThenASummary)
{
    // A step of a timeline: a line of a kind from an address at a time (ms),
    // and whether it is written.
    struct Step {
        const char* kind;
        const char* address;
        int64_t at;
        bool written;
    };
    const std::vector<Step> steps = {
        { kLogin, "10.0.0.1", 0, true }, // the first of a quiet spell
        { kLogin, "10.0.0.1", 1, false }, { kLogin, "10.0.0.1", 2, false }, // repeats are counted
        { kLogin, "10.0.0.2", 3, true }, // another address is not held back by the first
        { kRefused, "10.0.0.1", 4, true }, // nor another kind
        { kLogin, "10.0.0.1", 9999, false },
        { kLogin, "10.0.0.1", 10000, false }, // still flooding: the summary counts it
        { kLogin, "10.0.0.1", 25000, false }, // the flood goes on past the summary
        { kLogin, "10.0.0.2", 30000, true }, // quiet for an interval: written again
    };
    RepeatedLog log(10000);
    QStringList summaries;
    for (const Step& s : steps) {
        EXPECT_EQ(log.allow(s.kind, s.address, s.at), s.written) << s.kind << " " << s.address << " at " << s.at;
        summaries += log.takeSummaries(s.at);
    }
    EXPECT_TRUE(log.counting());
    summaries += log.takeSummaries(60000);
    summaries += log.takeSummaries(70000);
    // Each summary counts what came since the one before.
    EXPECT_EQ(summaries,
        QStringList({
            "[log] 3 \"failed login\" lines left out in the last 10 s, from 1 address, most from 10.0.0.1 (3)",
            "[log] 1 \"failed login\" lines left out in the last 15 s, from 1 address, most from 10.0.0.1 (1)",
            "[log] 1 \"failed login\" lines left out in the last 35 s, from 1 address, most from 10.0.0.1 (1)",
        }));
    EXPECT_FALSE(log.counting()) << "every address quiet again";
}

// However many addresses take part, a kind writes a bounded number of lines
// an interval, and the summary tells what it held back.
TEST(RepeatedLog, ManyAddressesShareOneBoundPerKind)
{
    RepeatedLog log(10000);
    int written = 0;
    const int addresses = RepeatedLog::kMaxKeys + 100;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < addresses; ++i)
            written += log.allow(kLogin, QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250), round) ? 1 : 0;
    }
    EXPECT_EQ(written, RepeatedLog::kLinesPerInterval);
    EXPECT_TRUE(log.counting());
    EXPECT_TRUE(log.takeSummaries(9999).isEmpty()) << "not before the interval has passed";
    const QStringList summary = log.takeSummaries(10000);
    ASSERT_EQ(summary.size(), 1);
    EXPECT_TRUE(summary.at(0).startsWith(QStringLiteral("[log] %1 \"failed login\" lines left out in the last 10 s")
                                             .arg(3 * addresses - RepeatedLog::kLinesPerInterval)))
        << summary.at(0).toStdString();
    EXPECT_TRUE(summary.at(0).contains("300 from addresses past the 1024 remembered")) << summary.at(0).toStdString();
}

// The lines written for strangers are kinds by their place in the code; all
// places together write a bounded number an interval, and the summary shows
// the place and, cut and escaped, the address key.
TEST(RepeatedLog, StrangerLinesAreBoundedPerPlaceAndInAll)
{
    RepeatedLog log(10000);
    const char* const file = "model/Some.cpp";
    const QString address = "10.0.0.1";
    int written = 0;
    for (int line = 1; line <= 3 * RepeatedLog::kStrangerLinesPerInterval; ++line) {
        for (int repeat = 0; repeat < 3; ++repeat)
            written += log.allowLine(file, line, &address, repeat) ? 1 : 0;
    }
    EXPECT_EQ(written, RepeatedLog::kStrangerLinesPerInterval);
    EXPECT_TRUE(log.allow(kRefused, "10.0.0.1", 3)) << "a fixed kind keeps a budget of its own";

    const QString key = "\x1b[2J" + QString(300, 'k');
    for (int i = 0; i < 5; ++i)
        log.allowLine(nullptr, 0, &key, 0);
    const QStringList summaries = log.takeSummaries(10000);
    EXPECT_TRUE(summaries.contains("[log] 2 \"model/Some.cpp:1\" lines left out in the last 10 s, from 1 address, "
                                   "most from 10.0.0.1 (2)"))
        << summaries.join('\n').toStdString();
    const QStringList unplaced = summaries.filter("(no place)");
    ASSERT_EQ(unplaced.size(), 1) << summaries.join('\n').toStdString();
    EXPECT_FALSE(unplaced.first().contains(QChar(0x1b))) << "no control byte reaches the file raw";
    EXPECT_TRUE(unplaced.first().contains("most from \\x1b[2Jkkk")) << unplaced.first().toStdString();
    EXPECT_LT(unplaced.first().toUtf8().size(), 256) << "the key shows cut";
}

// A place is text the limiter owns: a script's message names its file in a
// buffer that dies with the call, so the same place in another buffer is the
// same place, and its summary shows what the place said, not what later came
// to lie in that memory, with control characters escaped. It remembers a
// bounded number of places; the lines of places past them are counted in a
// summary of their own.
TEST(RepeatedLog, PlacesAreOwnedTextAndBounded)
{
    RepeatedLog log(10000);
    const QString stranger = "10.0.0.1";
    for (int i = 0; i < 4; ++i) {
        QByteArray buffer("qrc:/qml/Scene.qml");
        log.allowLine(buffer.constData(), 356, &stranger, i);
        buffer.fill('\x01');
    }
    for (int i = 0; i < 2; ++i)
        log.allowLine("bad\x1b[2Jplace", 7, &stranger, i);
    for (int place = 0; place < RepeatedLog::kMaxPlaces + 10; ++place)
        log.allowLine("Many.cpp", place + 1, &stranger, 1);
    const QStringList summaries = log.takeSummaries(10001);
    EXPECT_TRUE(summaries.contains("[log] 3 \"qrc:/qml/Scene.qml:356\" lines left out in the last 10 s, from 1 "
                                   "address, most from 10.0.0.1 (3)"))
        << summaries.join('\n').toStdString();
    EXPECT_TRUE(summaries.contains("[log] 1 \"bad\\x1b[2Jplace:7\" lines left out in the last 10 s, from 1 "
                                   "address, most from 10.0.0.1 (1)"))
        << summaries.join('\n').toStdString();
    EXPECT_TRUE(summaries.contains("[log] 12 lines left out in the last 10 s, from places past the 1024 remembered"))
        << summaries.join('\n').toStdString();
    for (const QString& line : summaries)
        EXPECT_FALSE(std::any_of(line.begin(), line.end(), [](QChar c) { return c.unicode() < 0x20; }))
            << line.toStdString();

    // Quiet for an interval, the places are forgotten and new ones fit.
    EXPECT_TRUE(log.takeSummaries(30000).isEmpty()) << "nothing more was left out";
    int fits = 0;
    for (int place = 0; place < RepeatedLog::kMaxPlaces; ++place)
        fits += log.allowLine("Later.cpp", place + 1, nullptr, 30001) ? 1 : 0;
    EXPECT_EQ(fits, RepeatedLog::kMaxPlaces);
}

// A line for no caller in particular (a network, discovery or encoder
// thread) is bounded by its place alone: a budget an interval, shared with
// the strangers' lines there, the first of a quiet spell written whatever is
// left of it, and a summary of the rest.
TEST(RepeatedLog, LinesForNoCallerAreBoundedByTheirPlace)
{
    RepeatedLog log(10000);
    const QString stranger = "10.0.0.1";
    int written = 0;
    for (int i = 0; i < 100; ++i)
        written += log.allowLine("Net.cpp", 153, nullptr, i) ? 1 : 0;
    EXPECT_EQ(written, RepeatedLog::kLinesPerInterval);
    EXPECT_FALSE(log.allowLine("Net.cpp", 153, &stranger, 100)) << "the place's budget is spent";
    EXPECT_TRUE(log.counting());
    EXPECT_EQ(log.takeSummaries(10000),
        QStringList("[log] 81 \"Net.cpp:153\" lines left out in the last 10 s, from 1 address, most from "
                    "10.0.0.1 (1)"));

    // Strangers spend a place's budget; a quiet spell's first line for no
    // caller is written all the same.
    RepeatedLog shared(10000);
    for (int a = 0; a < 2 * RepeatedLog::kLinesPerInterval; ++a) {
        const QString address = QStringLiteral("10.0.1.%1").arg(a);
        shared.allowLine("Net.cpp", 153, &address, a);
    }
    EXPECT_TRUE(shared.allowLine("Net.cpp", 153, nullptr, 100));
    EXPECT_FALSE(shared.allowLine("Net.cpp", 153, nullptr, 101));
    EXPECT_TRUE(shared.allowLine("Net.cpp", 153, nullptr, 10050)) << "a new interval, a new budget";
}

} // namespace
