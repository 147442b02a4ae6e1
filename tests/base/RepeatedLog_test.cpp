// Lines a stranger can repeat at will are written once per address and
// interval, at most kLinesPerInterval a kind, and summed up afterwards.
#include "base/RepeatedLog.h"

#include <gtest/gtest.h>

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
    int written = 0;
    for (int line = 1; line <= 3 * RepeatedLog::kStrangerLinesPerInterval; ++line) {
        for (int repeat = 0; repeat < 3; ++repeat)
            written += log.allowStrangerLine(file, line, "10.0.0.1", repeat) ? 1 : 0;
    }
    EXPECT_EQ(written, RepeatedLog::kStrangerLinesPerInterval);
    EXPECT_TRUE(log.allow(kRefused, "10.0.0.1", 3)) << "a fixed kind keeps a budget of its own";

    const QString key = "\x1b[2J" + QString(300, 'k');
    for (int i = 0; i < 5; ++i)
        log.allowStrangerLine(nullptr, 0, key, 0);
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

} // namespace
