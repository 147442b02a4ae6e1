// A take's values as its caller sent them, read once and bounded, and the
// position of a transition read from the clock since it set out.
#include "media/TakeMove.h"

#include <gtest/gtest.h>

#include <QJsonValue>

#include <limits>

namespace {

TEST(TakeMove, ACallersProgressIsBoundedAndDecidesTheExchangeOnce)
{
    struct Case {
        const char* what;
        QJsonValue progress;
        float expected;
        bool completes;
    };
    const Case cases[] = {
        { "absent", QJsonValue::Undefined, 1.0f, true },
        { "half way", 0.5, 0.5f, false },
        { "half way, as text", "0.5", 0.5f, false },
        { "the end", 1.0, 1.0f, true },
        { "past the float range", 1e39, 1.0f, true },
        { "the float range's end", 3.5e38, 1.0f, true },
        { "infinite, as text", "inf", 1.0f, true },
        { "past the float range, as text", "1e39", 1.0f, true },
        { "past the double range, as text", "1e400", 1.0f, true },
        { "1 as a float", 0.99999999, 1.0f, true },
        { "below 0", -0.5, 0.0f, false },
        { "minus infinity, as text", "-inf", 0.0f, false },
        { "not a number, as text", "nan", 0.0f, false },
        { "text", "half", 0.0f, false },
        { "null", QJsonValue::Null, 0.0f, false },
        { "below the float range", 1e-50, 0.0f, false },
    };
    for (const Case& c : cases) {
        const TakeMove move = TakeMove::asked(3, c.progress);
        EXPECT_EQ(move.progress, c.expected) << c.what;
        EXPECT_EQ(move.completes, c.completes) << c.what;
        EXPECT_EQ(move.seconds, 3) << c.what;
    }
}

TEST(TakeMove, EveryTakeTimeLastsItsMillisecondsIn64Bits)
{
    EXPECT_EQ(TakeMove::asked(0, QJsonValue()).lengthMs(), 0);
    EXPECT_EQ(TakeMove::asked(2147484, QJsonValue()).lengthMs(), int64_t(2147484000));
    EXPECT_EQ(TakeMove::asked(std::numeric_limits<int>::max(), QJsonValue()).lengthMs(), int64_t(2147483647000));
    EXPECT_EQ(TakeMove::asked(-1, QJsonValue()).lengthMs(), 0);
}

// The position comes from the time since the transition set out: half a
// take of decades is half way, its last millisecond is not yet the end, and
// a transition goes back as it goes forward, at the same pace.
TEST(TakeMove, ATransitionStandsWhereTheClockSaysHoweverLong)
{
    const int64_t longest = int64_t(std::numeric_limits<int>::max()) * 1000;
    struct Case {
        const char* what;
        float from, to;
        int64_t elapsedMs, lengthMs;
        double expected;
    };
    const Case cases[] = {
        { "at once", 0.0f, 1.0f, 0, 0, 1.0 },
        { "set out", 0.0f, 1.0f, 0, 4000, 0.0 },
        { "half of 4 s", 0.0f, 1.0f, 2000, 4000, 0.5 },
        { "past its time", 0.0f, 1.0f, 9000, 4000, 1.0 },
        { "half of the longest", 0.0f, 1.0f, longest / 2, longest, 0.5 },
        { "a millisecond of 600,000 s", 0.5f, 1.0f, 1, 600000000, 0.5 + 1.0 / 600000000 },
        { "back from 0.7 towards 0.2", 0.7f, 0.2f, 250, 1000, double(0.7f) - 0.25 },
        { "back, arrived", 0.7f, 0.2f, 600, 1000, double(0.2f) },
        { "the clock behind", 0.3f, 1.0f, -5, 1000, double(0.3f) },
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(transitionPosition(c.from, c.to, c.elapsedMs, c.lengthMs), c.expected) << c.what;
    EXPECT_LT(transitionPosition(0.0f, 1.0f, longest - 1, longest), 1.0) << "the last millisecond";
    EXPECT_EQ(transitionPosition(0.0f, 1.0f, longest, longest), 1.0);
}

} // namespace
