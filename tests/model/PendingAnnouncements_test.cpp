// What a window's scene is still to be told, coalesced: the scene does the
// work of the last state only, and ends where the changes one by one would
// have left it.
#include "model/PendingAnnouncements.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

using Kind = PendingAnnouncements::Kind;

struct Step {
    Kind kind;
    int pos;
    const char* name;
};

QStringList told(const std::vector<Step>& steps)
{
    PendingAnnouncements pending;
    QStringList out;
    for (const Step& step : steps)
        pending.add({ step.kind, step.pos }, [&out, name = QString(step.name)] { out << name; });
    for (const auto& emitting : pending.take())
        emitting();
    return out;
}

// Takes: each says all its bus shows, so a later one replaces those before
// it, except that a held one (a fader short of the end) keeps a take that
// ends in the exchange, which set the bus's new source.
TEST(PendingAnnouncements, ALaterTakeReplacesEarlierOnesButAHeldOneKeepsAnExchange)
{
    struct Case {
        const char* what;
        std::vector<Step> steps;
        QStringList expected;
    } cases[] = {
        { "fader moves", { { Kind::HeldTake, 0, "h1" }, { Kind::HeldTake, 0, "h2" } }, { "h2" } },
        { "cuts", { { Kind::Take, 0, "t1" }, { Kind::Take, 0, "t2" } }, { "t2" } },
        { "a cut after a fader", { { Kind::HeldTake, 0, "h1" }, { Kind::Take, 0, "t1" } }, { "t1" } },
        { "a fader after a cut", { { Kind::Take, 0, "t1" }, { Kind::HeldTake, 0, "h1" }, { Kind::HeldTake, 0, "h2" } },
            { "t1", "h2" } },
        { "a source between", { { Kind::Take, 0, "t1" }, { Kind::Source, 1, "s1" }, { Kind::HeldTake, 0, "h1" } },
            { "t1", "s1", "h1" } },
        { "a layout keeps takes", { { Kind::Take, 0, "t1" }, { Kind::Layout, 0, "l1" } }, { "t1", "l1" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(told(c.steps), c.expected) << c.what;
}

} // namespace
