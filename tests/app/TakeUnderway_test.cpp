// A transition under way when its program goes, stops or the whole
// application stops. A timed take plays on the program's two bus windows
// for its whole time and is ended by the bus tiles that draw it, or by
// itself when none does: a program removed, or stopped and started again,
// while its buses blend (or hold half way) must take nothing down with it,
// leave no take that never ends, and a stop signal while one plays ends the
// run as any other does. The built application runs as the operator runs
// it, with two live test sources on the buses and the buses' outputs on (a
// sanitized build: exit status 0 also means no leak was found on the way out).
#include "AppPrograms.h"
#include "ShowRunning.h"
#include "TestSupport.h"
#include "base/ProcessExit.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <csignal>
#include <utility>

namespace {

using namespace apptest;

const QStringList kSources { "Take source 1", "Take source 2" };
const QJsonObject kOk { { "result", "ok" } };
const QJsonObject kUnderway { { "result", "error" }, { "msg", "Take.isUsing" } };

// Long enough to outlast the requests sent while it plays, on a sanitized
// build of a busy machine.
constexpr int kLongTakeS = 30;
const QJsonObject kLongTake { { "time", kLongTakeS }, { "select", 1 } };
const QJsonObject kFaderHalfWay { { "time", 0 }, { "progress", 0.5 } };
// A take that no bus tile carries out ends by itself this long after its
// time has run out.
constexpr int kTakeGraceMs = 3000;
// How often a refused take is sent again.
constexpr int kRetryMs = 100;

class TakeUnderway : public ShowRunning {
protected:
    void SetUp() override
    {
        // The sources are out there before the application starts.
        for (const QString& source : kSources)
            ASSERT_TRUE(sources.waitForLine("ready " + source, kStartMs));
        ShowRunning::SetUp();
    }

    // The program of s started, a live source on each bus (a different one,
    // or a take is refused) and both buses' outputs on.
    static ::testing::AssertionResult onAir(Show& s)
    {
        for (const auto& [bus, source] : { std::pair { "pvw", kSources[0] }, std::pair { "pgm", kSources[1] } }) {
            const QJsonObject to { { "pro_id", s.pro }, { "win_id", bus }, { "type", bus }, { "pos_id", 1 },
                { "stream_id", source } };
            if (s.post("/window/set_source.json", { { "to", to } }) != kOk)
                return ::testing::AssertionFailure() << "no source on bus " << bus;
        }
        return s.onAir({ "pvw", "pgm" });
    }
    static QJsonObject take(Show& s, QJsonObject how)
    {
        how.insert("pro_id", s.pro);
        return s.post("/take/set.json", how);
    }
    // A long timed take on the program of s, sent again until it is
    // accepted: at the latest once any take under way has run out, and
    // under way once accepted.
    static ::testing::AssertionResult takesAgain(Show& s)
    {
        QJsonObject reply;
        QElapsedTimer sent;
        const bool accepted = testsupport::waitFor(
            [&] {
                if (sent.isValid() && sent.elapsed() < kRetryMs)
                    return false;
                sent.start();
                reply = take(s, kLongTake);
                return reply == kOk;
            },
            kLongTakeS * 1000 + kTakeGraceMs + kRetryMs);
        if (!accepted)
            return ::testing::AssertionFailure() << "a timed take is still refused: " << testing::PrintToString(reply);
        if (const QJsonObject again = take(s, kLongTake); again != kUnderway)
            return ::testing::AssertionFailure() << "the take is not under way: " << testing::PrintToString(again);
        return ::testing::AssertionSuccess();
    }
    static bool status(Show& s, bool running)
    {
        return s.post("/program/set_status.json", { { "pro_id", s.pro }, { "status", running } }) == kOk;
    }

    ndikit::TestSourceProcess sources { int(kSources.size()), "Take source" };
};

TEST_F(TakeUnderway, AProgramRemovedOrStoppedAndAStopSignalDuringATakeLeaveNothingBehind)
{
    ASSERT_TRUE(onAir(show));

    // Removed while its buses blend: gone, and the application answers on.
    ASSERT_TRUE(takesAgain(show));
    ASSERT_EQ(show.post("/program/remove.json", { { "pro_id", show.pro } }), kOk);
    for (const QJsonValue& program : show.post("/program/list.json", {}).value("data").toArray())
        EXPECT_NE(program.toObject().value("pro_id").toString(), show.pro);
    EXPECT_EQ(take(show, kLongTake).value("result"), "error");

    // A program made afterwards takes a timed take, and a fader over it.
    Show second;
    ASSERT_TRUE(second.make(ports.http));
    ASSERT_NE(second.pro, show.pro);
    ASSERT_TRUE(onAir(second));
    ASSERT_TRUE(takesAgain(second));
    ASSERT_EQ(take(second, kFaderHalfWay), kOk);

    // Stopped and started again while the buses hold half way, then while
    // a timed take plays: each time its buses take a timed take again.
    ASSERT_TRUE(status(second, false));
    ASSERT_TRUE(status(second, true));
    ASSERT_TRUE(takesAgain(second));
    ASSERT_TRUE(status(second, false));
    ASSERT_TRUE(status(second, true));
    ASSERT_TRUE(takesAgain(second));

    // A stop signal while that take plays: the run ends as any other does.
    ASSERT_TRUE(app->stopsCleanly(SIGTERM, ProcessExit::kShutdownLimitMs));
    const QString errors = QString::fromLocal8Bit(app->process.readAllStandardError());
    EXPECT_FALSE(errors.contains("ERROR: LeakSanitizer")) << errors.right(6000).toStdString();
}

} // namespace
