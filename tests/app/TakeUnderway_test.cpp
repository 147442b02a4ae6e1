// A transition under way when its program goes, stops or the whole
// application stops. A timed take plays on the program's two bus windows
// for its whole time and is ended by the bus tiles that draw it, or by
// itself when none does: a program removed, or stopped and started again,
// while its buses blend (or hold half way) must take nothing down with it,
// leave no take that never ends, and a stop signal while one plays ends the
// run as any other does. A program stopped during a take draws nothing of
// it any more: its buses take sources at once, and once it runs again they
// show what the program reads back. The built application runs as the operator runs
// it, with two live test sources on the buses and the buses' outputs on (a
// sanitized build: exit status 0 also means no leak was found on the way out).
#include "AppPrograms.h"
#include "GrabbedPicture.h"
#include "ShowRunning.h"
#include "TestSupport.h"
#include "base/ProcessExit.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <csignal>
#include <map>
#include <utility>

namespace {

using namespace apptest;

const QStringList kSources { "Take source 1", "Take source 2", "Take source 3" };
const QJsonObject kOk { { "result", "ok" } };
const QJsonObject kUnderway { { "result", "error" }, { "msg", "Take.isUsing" } };

// Long enough to outlast the requests sent while it plays, on a sanitized
// build of a busy machine.
constexpr int kLongTakeS = 30;
const QJsonObject kLongTake { { "time", kLongTakeS }, { "select", 1 } };
// A take that outlasts any test by far.
const QJsonObject kHourTake { { "time", 3600 }, { "select", 1 } };
const QJsonObject kFaderHalfWay { { "time", 0 }, { "progress", 0.5 } };
// A take that no bus tile carries out ends by itself this long after its
// time has run out.
constexpr int kTakeGraceMs = 3000;
// How often a refused take is sent again.
constexpr int kRetryMs = 100;
// How long an output may take to show a change (a sanitized build on a busy
// machine).
constexpr int kPictureMs = 30000;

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
    // The source on the bus of show, as it reads back.
    QString busReadsBack(const char* win)
    {
        return show.post("/pvw/stream_get.json", { { "pro_id", show.pro }, { "win_id", win } })
            .value("stream_id")
            .toString();
    }
    QJsonObject putOnPreview(const QString& source)
    {
        const QJsonObject to { { "pro_id", show.pro }, { "win_id", "pvw" }, { "type", "pvw" }, { "pos_id", 1 },
            { "stream_id", source } };
        return show.post("/window/set_source.json", { { "to", to } });
    }

    static QRgb centre(const QImage& picture) { return picture.pixel(picture.width() / 2, picture.height() / 2); }
    // Each source's colour as it reaches a receiver: from a picture whose
    // centre the white bar that crosses every source is not on.
    ::testing::AssertionResult learnColours()
    {
        for (const QString& source : kSources) {
            const bool coloured = testsupport::waitForInRealTime(
                [&] {
                    const QImage picture = testsupport::grabPicture(source, home.filePath(source));
                    if (picture.isNull())
                        return false;
                    const QRgb c = centre(picture);
                    colours[source] = c;
                    return std::max({ qRed(c), qGreen(c), qBlue(c) }) - std::min({ qRed(c), qGreen(c), qBlue(c) })
                        > 100;
                },
                kPictureMs);
            if (!coloured)
                return ::testing::AssertionFailure() << "no coloured picture of " << source.toStdString();
        }
        return ::testing::AssertionSuccess();
    }
    // Whether the outputs of the buses of show come to show these sources.
    ::testing::AssertionResult busesShow(const QString& pvw, const QString& pgm)
    {
        const auto near = [](QRgb a, QRgb b) {
            return std::abs(qRed(a) - qRed(b)) < 60 && std::abs(qGreen(a) - qGreen(b)) < 60
                && std::abs(qBlue(a) - qBlue(b)) < 60;
        };
        QRgb pvwShows = 0, pgmShows = 0;
        const bool shown = testsupport::waitForInRealTime(
            [&] {
                const QImage pvwPicture = testsupport::grabPicture("Show_PVW", home.filePath("pvw"));
                const QImage pgmPicture = testsupport::grabPicture("Show_PGM", home.filePath("pgm"));
                if (pvwPicture.isNull() || pgmPicture.isNull())
                    return false;
                pvwShows = centre(pvwPicture);
                pgmShows = centre(pgmPicture);
                return near(pvwShows, colours.at(pvw)) && near(pgmShows, colours.at(pgm));
            },
            kPictureMs);
        if (shown)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
            << std::hex << "preview shows " << pvwShows << " (" << colours.at(pvw) << " wanted), programme " << pgmShows
            << " (" << colours.at(pgm) << " wanted); they read back " << busReadsBack("pvw").toStdString() << " and "
            << busReadsBack("pgm").toStdString();
    }

    ndikit::TestSourceProcess sources { int(kSources.size()), "Take source" };
    std::map<QString, QRgb> colours;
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

// A timed take of an hour, then the program stopped: nothing draws the take
// any more, so the stop ends it. A source goes on a bus at once; started
// again, the program bus shows the take's source alone and the preview bus
// the one put on it, as both read back, and a timed take is accepted.
TEST_F(TakeUnderway, AProgramStoppedDuringATakeFreesItsBusesAndShowsWhatTheyReadBack)
{
    ASSERT_TRUE(onAir(show));
    ASSERT_TRUE(learnColours());
    ASSERT_TRUE(busesShow(kSources[0], kSources[1]));

    ASSERT_EQ(take(show, kHourTake), kOk);
    ASSERT_TRUE(status(show, false));
    EXPECT_EQ(putOnPreview(kSources[2]), kOk) << "the stopped program's preview bus";

    ASSERT_TRUE(status(show, true));
    EXPECT_TRUE(busesShow(kSources[2], kSources[0]));
    EXPECT_EQ(take(show, kLongTake), kOk) << "a timed take once the program runs again";
    EXPECT_EQ(take(show, kLongTake), kUnderway);
}

// The program stopped first, then a timed take of an hour: nothing draws it,
// so it ends as it is taken. The buses read back exchanged and take a source
// and another timed take at once; started again, both outputs show what the
// buses read back, and a timed take is under way again until drawn out.
TEST_F(TakeUnderway, AProgramStoppedBeforeATakeFreesItsBusesAtOnceAndShowsWhatTheyReadBack)
{
    ASSERT_TRUE(onAir(show));
    ASSERT_TRUE(learnColours());
    ASSERT_TRUE(busesShow(kSources[0], kSources[1]));

    ASSERT_TRUE(status(show, false));
    ASSERT_EQ(take(show, kHourTake), kOk);
    EXPECT_EQ(busReadsBack("pvw"), kSources[1]);
    EXPECT_EQ(busReadsBack("pgm"), kSources[0]);
    EXPECT_EQ(putOnPreview(kSources[2]), kOk) << "the stopped program's preview bus";
    EXPECT_EQ(take(show, kHourTake), kOk) << "a timed take on the stopped program";

    ASSERT_TRUE(status(show, true));
    EXPECT_TRUE(busesShow(kSources[0], kSources[2]));
    EXPECT_EQ(take(show, kLongTake), kOk) << "a timed take once the program runs again";
    EXPECT_EQ(take(show, kLongTake), kUnderway);
}

} // namespace
