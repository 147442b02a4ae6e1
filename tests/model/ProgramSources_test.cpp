// Putting sources on positions and buses, the take between the buses, the
// program's tally lists that follow them, and camera commands to the source
// shown on a position.
#include "PresetRecorder.h"
#include "ProgramFixture.h"
#include "base/CallerScope.h"
#include "base/JsonFile.h"
#include "media/GlobalData.h"
#include "model/PtzControl.h"
#include "output/AudioOutputMixer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace {

// Window "1": two sources, a preview position and a program position,
// numbered 1..4.
struct Sources : ProgramFixture {
    explicit Sources(const QString& id)
        : ProgramFixture(id)
    {
        layout("1", { { 1, 1, "", "CamA" }, { 2, 2, "", "CamB" }, { 3, 3, "pvw", "" }, { 4, 4, "pgm", "" } });
        number("1", 1, 4);
    }
    bool set(const QString& fromWin, int fromPos, const QString& toWin, int toPos, const QString& source)
    {
        return program.setVideoRectSource(fromWin, fromPos, "", 0, toWin, toPos, source);
    }
    QStringList tally(const char* side) const
    {
        QStringList numbers;
        for (const QJsonValue& v : program.getTallyState().value("data").toObject().value(side).toArray())
            numbers << v.toString();
        return numbers;
    }
    int takeTime() const { return program.getTakeParams().value("data").toObject().value("time").toInt(); }
};

TEST(ProgramSources, BusesTakeSourcesOnTheirFirstPositionAndBusContentStaysOnTheBuses)
{
    Sources s("11");
    PresetRecorder pvwEvents(s.win("pvw"));

    ASSERT_TRUE(s.set("1", 1, "pvw", 1, "CamA"));
    EXPECT_EQ(s.bus("pvw"), "CamA");
    EXPECT_EQ(s.from("pvw"), "1:1");
    EXPECT_EQ(s.program.getPvwMixer()->videoSource(), "CamA");
    EXPECT_EQ(pvwEvents.events.size(), 1);
    EXPECT_TRUE(s.set("1", 1, "pvw", 1, "CamA")) << "the same source again";
    EXPECT_EQ(pvwEvents.events.size(), 1) << "changes nothing";

    // The preview position of an ordinary window stands for the bus.
    ASSERT_TRUE(s.set("1", 2, "1", 3, "CamB"));
    EXPECT_EQ(s.bus("pvw"), "CamB");
    EXPECT_EQ(s.win("1").getSource(3), "") << "the bus position keeps no source of its own";
    ASSERT_TRUE(s.set("1", 1, "1", 4, "CamA"));
    EXPECT_EQ(s.bus("pgm"), "CamA");
    EXPECT_EQ(s.program.getPgmMixer()->videoSource(), "CamA");

    // Bus content never lands on an ordinary position.
    EXPECT_FALSE(s.set("1", 3, "1", 2, "CamB"));
    EXPECT_FALSE(s.set("1", 4, "1", 2, "CamA"));
    EXPECT_EQ(s.win("1").getSource(2), "CamB");

    // Ordinary positions take any source; the same one again is no change.
    EXPECT_TRUE(s.set("", 0, "1", 2, "CamC"));
    EXPECT_EQ(s.program.getVideoRectSource("1", 2), QJsonObject({ { "stream_id", "CamC" } }));
    EXPECT_TRUE(s.set("", 0, "1", 2, "CamC"));
    EXPECT_EQ(s.program.getVideoRectSource("1", 9), QJsonObject({ { "stream_id", "" } }));
    EXPECT_EQ(s.program.getVideoRectSource("7", 1), QJsonObject({ { "result", "error" } }));
    EXPECT_FALSE(s.set("1", 1, "7", 1, "CamA")) << "no such target window";

    // An empty source clears the bus; from the same place again it is no change.
    ASSERT_TRUE(s.set("1", 2, "pvw", 1, ""));
    EXPECT_EQ(s.bus("pvw"), "");
    const int events = pvwEvents.events.size();
    EXPECT_TRUE(s.set("1", 2, "pvw", 1, ""));
    EXPECT_EQ(pvwEvents.events.size(), events);

    // A control panel asks by tally number: 3 + 1 is position 4 of window "1".
    s.layout("1", { { 1, 1, "", "CamA" }, { 2, 2, "", "CamB" }, { 3, 3, "pvw", "" }, { 4, 4, "", "CamD" } });
    ASSERT_TRUE(s.program.setVideoRectSource("", 0, "3", 1, "pvw", 1, ""));
    EXPECT_EQ(s.bus("pvw"), "CamD");
    EXPECT_EQ(s.from("pvw"), "1:4");
    EXPECT_FALSE(s.program.setVideoRectSource("", 0, "9", 0, "pvw", 1, "")) << "no position has number 9";
    // A negative offset or number 0 skip the lookup: the given source is used.
    EXPECT_TRUE(s.program.setVideoRectSource("1", 1, "3", -1, "pvw", 1, "CamA"));
    EXPECT_EQ(s.bus("pvw"), "CamA");
}

TEST(ProgramSources, PreviewDroppedOnProgramIsACutThatKeepsTheTakeTime)
{
    Sources s("12");
    ASSERT_TRUE(s.set("1", 1, "pvw", 1, "CamA"));
    ASSERT_TRUE(s.set("1", 2, "pgm", 1, "CamB"));
    QString unused;
    s.program.setTakeParams({ { "time", 3 } }, unused);

    QString msg;
    ASSERT_TRUE(s.program.setVideoRectSource("1", 3, "", 0, "1", 4, "", msg));
    EXPECT_EQ(s.bus("pgm"), "CamA");
    EXPECT_EQ(s.bus("pvw"), "CamB");
    EXPECT_EQ(s.takeTime(), 3) << "a drag-cut leaves the configured time";

    // A refused take is the assignment's answer, with the take's message.
    s.win("pvw").setStreamId("CamB", 1);
    s.win("pgm").setStreamId("CamB", 1);
    EXPECT_FALSE(s.program.setVideoRectSource("1", 3, "", 0, "1", 4, "", msg));
    EXPECT_EQ(msg, "Take.sourceIsSame");
}

TEST(ProgramSources, ARunningTakeBlocksTheBusesOnly)
{
    Sources s("13");
    ASSERT_TRUE(s.set("1", 1, "pvw", 1, "CamA"));
    s.setTaking(true);

    EXPECT_FALSE(s.set("1", 2, "pvw", 1, "CamB"));
    EXPECT_FALSE(s.set("1", 2, "1", 4, "CamB"));
    EXPECT_EQ(s.bus("pvw"), "CamA");
    EXPECT_EQ(s.bus("pgm"), "");
    EXPECT_TRUE(s.set("", 0, "1", 2, "CamC")) << "ordinary positions still take sources";

    QString msg;
    EXPECT_FALSE(s.program.doTake({ { "time", 2 } }, msg));
    EXPECT_EQ(msg, "Take.isUsing");
    EXPECT_TRUE(s.program.doTake({ { "time", 0 } }, msg)) << "a cut takes over a running transition";
    EXPECT_EQ(s.bus("pgm"), "CamA");
}

// A stopped program draws no bus window, so nothing would carry a timed take
// out: it exchanges the buses and ends at once, and the buses take a source
// and the next timed take. A program whose buses draw waits for its tiles.
// A removed program's buses are forgotten with it.
TEST(ProgramSources, ATimedTakeEndsAtOnceOnlyWhereTheProgramIsStopped)
{
    const struct {
        const char* id;
        bool stopped;
    } cases[] = { { "27", true }, { "28", false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stopped ? "stopped" : "drawn");
        Sources s(c.id);
        ASSERT_TRUE(s.set("1", 1, "pvw", 1, "CamA"));
        ASSERT_TRUE(s.set("1", 2, "pgm", 1, "CamB"));
        if (c.stopped)
            s.program.setStatus(false);

        QString msg;
        ASSERT_TRUE(s.program.doTake({ { "time", 10 }, { "select", 1 } }, msg)) << msg.toStdString();
        EXPECT_EQ(s.bus("pvw"), "CamB");
        EXPECT_EQ(s.bus("pgm"), "CamA");
        EXPECT_EQ(s.taking(), !c.stopped);

        msg.clear();
        EXPECT_EQ(s.program.doTake({ { "time", 10 }, { "select", 1 } }, msg), c.stopped) << msg.toStdString();
        EXPECT_EQ(msg, c.stopped ? "" : "Take.isUsing");
        EXPECT_EQ(s.set("1", 1, "pvw", 1, "CamC"), c.stopped);
        EXPECT_EQ(s.bus("pvw"), c.stopped ? "CamC" : "CamB");

        // Removed, the program leaves nothing behind: one made later with
        // its id starts as any new one.
        s.program.destroy();
        EXPECT_TRUE(ProgramFrame::instance()->isDrawn(c.id));
        EXPECT_TRUE(PreviewFrame::instance()->isDrawn(c.id));
    }
}

TEST(ProgramSources, TakeExchangesTheBusesAndTheTallyFollows)
{
    Sources s("14");
    ASSERT_TRUE(s.set("1", 1, "pvw", 1, "CamA"));
    ASSERT_TRUE(s.set("1", 2, "pgm", 1, "CamB"));
    EXPECT_EQ(s.tally("pvw_numbers"), QStringList({ "1" }));
    EXPECT_EQ(s.tally("pgm_numbers"), QStringList({ "2" }));
    QDir(s.program.getPath()).removeRecursively();

    PresetRecorder pgmEvents(s.win("pgm"));
    QString msg;
    ASSERT_TRUE(s.program.doTake({}, msg));
    EXPECT_EQ(pgmEvents.events, QStringList({ "takeChanged(0,1,1,true,CamA,Camera_1)" }));
    EXPECT_EQ(s.bus("pvw"), "CamB");
    EXPECT_EQ(s.bus("pgm"), "CamA");
    EXPECT_EQ(s.from("pvw"), "1:2");
    EXPECT_EQ(s.from("pgm"), "1:1");
    EXPECT_EQ(s.program.getPvwMixer()->videoSource(), "CamB");
    EXPECT_EQ(s.program.getPgmMixer()->videoSource(), "CamA");
    EXPECT_EQ(s.tally("pvw_numbers"), QStringList({ "2" }));
    EXPECT_EQ(s.tally("pgm_numbers"), QStringList({ "1" }));
    EXPECT_TRUE(s.taking()) << "the bus tiles end the transition";
    // Both bus windows are saved afterwards.
    EXPECT_TRUE(testsupport::waitFor([&] {
        return QFile::exists(s.program.getPath() + "/windows/window_pvw.json")
            && QFile::exists(s.program.getPath() + "/windows/window_pgm.json");
    }));

    // A fader move below the end exchanges nothing and leaves no take running.
    s.setTaking(false);
    pgmEvents.events.clear();
    ASSERT_TRUE(s.program.doTake({ { "progress", 0.5 }, { "time", 0 } }, msg));
    EXPECT_EQ(pgmEvents.events, QStringList({ "takeChanged(0,1,0.5,false,CamB,Camera_2)" }));
    EXPECT_EQ(s.bus("pgm"), "CamA");
    EXPECT_FALSE(s.taking());
    EXPECT_TRUE(ProgramFrame::instance()->getFrame("14")->getIsTaking());
    ASSERT_TRUE(s.program.doTake({ { "progress", "1.0" } }, msg)) << "numeric text counts";
    EXPECT_EQ(s.bus("pgm"), "CamB");
    EXPECT_EQ(s.bus("pvw"), "CamA");

    // A timed take below the end keeps running.
    s.setTaking(false);
    ASSERT_TRUE(s.program.doTake({ { "progress", 0.2 }, { "time", 2 }, { "select", 4 } }, msg));
    EXPECT_TRUE(s.taking());
    EXPECT_EQ(s.bus("pgm"), "CamB");
    EXPECT_EQ(s.program.getTakeParams(),
        QJsonObject({ { "result", "ok" }, { "data", QJsonObject { { "time", 2 }, { "select", 4 } } } }));
}

TEST(ProgramSources, TakeRefusalsKeepTheBusesButStoreTheTakeValues)
{
    Sources s("15");
    QString msg;
    EXPECT_FALSE(s.program.doTake({ { "time", 5 }, { "select", 2 } }, msg)) << "both buses empty";
    EXPECT_EQ(msg, "Take.sourceIsSame");
    EXPECT_EQ(s.program.getTakeParams().value("data").toObject(), QJsonObject({ { "time", 5 }, { "select", 2 } }));

    ASSERT_TRUE(s.set("1", 1, "pvw", 1, "CamA"));
    ASSERT_TRUE(s.set("1", 1, "pgm", 1, "CamA"));
    msg.clear();
    EXPECT_FALSE(s.program.doTake({ { "time", -1 }, { "select", 0 } }, msg));
    EXPECT_EQ(msg, "Take.sourceIsSame");
    EXPECT_EQ(s.program.getTakeParams().value("data").toObject(), QJsonObject({ { "time", 5 }, { "select", 2 } }));
    EXPECT_FALSE(s.taking());

    ProjectObject busless;
    msg.clear();
    EXPECT_FALSE(busless.doTake({ { "time", 4 } }, msg));
    EXPECT_EQ(msg, "");
    EXPECT_EQ(busless.getTakeParams().value("data").toObject().value("time").toInt(), 0);
}

// A source name is measured in the bytes it takes in files and lines, and
// is kept only whole: a NUL would end it where it is looked up by name, and
// half a surrogate pair has no form in the files.
TEST(ProgramSources, SourceNamesEndAtTheLongestASourceCanHave)
{
    Sources s("18");
    const QString euro(QChar(0x20AC)); // three bytes in UTF-8
    struct Case {
        QString source;
        QString refusal; // empty: kept
    };
    const std::vector<Case> cases {
        { QString(512, 'a'), "" },
        { QString(513, 'a'), "name.tooLong" },
        { euro.repeated(170) + "ab", "" },
        { euro.repeated(171), "name.tooLong" },
        { QStringLiteral("Cam") + QChar(0) + QStringLiteral("B"), "name.invalid" },
        { QChar(0xD800) + QStringLiteral("lone"), "name.invalid" },
    };
    for (const Case& c : cases) {
        QString msg;
        const bool kept = c.refusal.isEmpty();
        EXPECT_EQ(s.program.setVideoRectSource("", 0, "", 0, "1", 1, c.source, msg), kept) << c.source.size();
        EXPECT_EQ(msg, c.refusal) << c.source.size();
        EXPECT_EQ(s.win("1").getSource(1) == c.source, kept) << c.source.size();
    }
}

// Whoever may put a source on a position may name any source: a name that no
// position shows any more leaves no label behind, while a source still shown
// keeps the label it got first and what was set for a source stays.
TEST(ProgramSources, NamesNoPositionShowsAnyMoreLeaveNoLabelBehind)
{
    Sources s("19");
    GlobalData* registry = GlobalData::instance();
    ASSERT_TRUE(registry->setPatternName("19", "Studio", "Stage"));
    ASSERT_TRUE(registry->setAudioMixType("19", "Studio", "always"));
    const auto stored = [] {
        QStringList names;
        for (const QJsonValue& program : JsonFile::load(GlobalData::filePath()).value("data").toArray()) {
            if (program.toObject().value("pro_id") != "19")
                continue;
            for (const QJsonValue& source : program.toObject().value("sources").toArray())
                names << source.toObject().value("source").toString();
        }
        names.sort();
        return names;
    };

    // Names shown for a caller without a login: a control panel's.
    const CallerScope stranger(CallerScope::Caller { "10.0.0.1", true });
    ASSERT_TRUE(s.set("", 0, "1", 2, "CamA")); // shown on two positions
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(s.set("", 0, "1", 1, QString("Stranger %1").arg(i)));
        ASSERT_TRUE(s.set("", 0, "pvw", 1, QString("Bus stranger %1").arg(i)));
    }
    // CamA and CamB were shown for nobody in particular (the fixture, as the
    // program's start does): their labels stay for good.
    EXPECT_EQ(stored(), (QStringList { "Bus stranger 199", "CamA", "CamB", "Stranger 199", "Studio" }));
    EXPECT_EQ(s.win("1").getPatternName("19", "", "CamA", 2), "Camera_1") << "the label it got first";
    EXPECT_EQ(s.win("1").getPatternName("19", "", "Stranger 199", 1), "Camera_1");

    ASSERT_TRUE(s.set("", 0, "1", 1, ""));
    EXPECT_EQ(stored(), (QStringList { "Bus stranger 199", "CamA", "CamB", "Studio" }));
    EXPECT_EQ(s.win("1").getPatternName("19", "", "Stranger 199", 2), "Camera_2") << "shown anew";
    EXPECT_EQ(registry->getPatternName("19", "Studio"), "Stage");
    EXPECT_EQ(registry->getAudioMixType("19", "Studio"), "always");
}

// A stranger's source keeps its label for good once a logged-in caller puts
// it on a position or a bus (an assignment, a take, a layout applied); a
// caller who only reads it (a layout's description, a position's options,
// what a push is built from) keeps nothing.
TEST(ProgramSources, OnlyAnOperatorPuttingAStrangersSourceSomewhereKeepsItsLabel)
{
    Sources s("21");
    const CallerScope::Caller stranger { "10.0.0.1", true }, operatorCaller { "10.0.0.2", false };
    {
        const CallerScope scope(stranger);
        ASSERT_TRUE(s.set("", 0, "1", 1, "Read"));
        ASSERT_TRUE(s.set("", 0, "1", 2, "Assigned"));
        ASSERT_TRUE(s.set("", 0, "pvw", 1, "Taken"));
    }
    {
        const CallerScope scope(operatorCaller);
        for (const char* win : { "1", "pvw" })
            EXPECT_EQ(s.program.getLayoutParams(win).value("result"), "ok") << win;
        EXPECT_EQ(s.program.getVideoRectShowOptions("1", 1).value("data").toObject().value("pattern_name"), "Camera_1");
        ASSERT_TRUE(s.set("", 0, "pgm", 1, "Assigned"));
        QString msg;
        ASSERT_TRUE(s.program.doTake({}, msg)) << msg.toStdString();
        ASSERT_EQ(s.bus("pgm"), "Taken");
    }
    s.setTaking(false);
    {
        const CallerScope scope(stranger);
        for (const char* win : { "1", "pvw", "pgm" })
            ASSERT_TRUE(s.set("", 0, win, 1, "")) << win;
        ASSERT_TRUE(s.set("", 0, "1", 2, ""));
        ASSERT_TRUE(s.set("", 0, "1", 1, "Laid"));
    }
    {
        const CallerScope scope(operatorCaller);
        s.layout("1", { { 1, 1, "", "Laid" }, { 2, 2, "", "" }, { 3, 3, "pvw", "" }, { 4, 4, "pgm", "" } });
    }
    {
        const CallerScope scope(stranger);
        ASSERT_TRUE(s.set("", 0, "1", 1, ""));
    }
    GlobalData* registry = GlobalData::instance();
    EXPECT_EQ(registry->getPatternName("21", "Read"), "");
    EXPECT_EQ(registry->getPatternName("21", "Assigned"), "Camera_2");
    EXPECT_EQ(registry->getPatternName("21", "Taken"), "Camera_1");
    EXPECT_EQ(registry->getPatternName("21", "Laid"), "Camera_1");
}

// A source put on a position the window does not have changes nothing: it
// is refused, and the window's file is not written.
TEST(ProgramSources, APositionTheWindowDoesNotHaveIsRefusedAndWritesNothing)
{
    Sources s("16");
    const QString file = s.program.getPath() + "/windows/window_1.json";
    // Without the controller's saver a program stores a change at once.
    QDir(s.program.getPath()).removeRecursively();
    for (const int pos_id : { 0, -1, 5, 99 }) {
        SCOPED_TRACE(pos_id);
        EXPECT_FALSE(s.set("", 0, "1", pos_id, "CamC"));
        EXPECT_FALSE(s.set("", 0, "1", pos_id, ""));
        EXPECT_FALSE(QFile::exists(file));
    }
    ASSERT_TRUE(s.set("", 0, "1", 2, "CamC")) << "a position it has";
    EXPECT_TRUE(QFile::exists(file));
}

TEST(ProgramSources, TallyListsEveryNumberedPositionOfTheBusSources)
{
    Sources s("16");
    // Window "2" is numbered 10..12; its third position would be 13.
    QString refusal;
    ASSERT_TRUE(s.program.setWindow(
        { { "win_id", "" }, { "name", "Two" }, { "frameRate", 25 },
            { "resolution", QJsonObject { { "width", 640 }, { "height", 360 }, { "index", 1 }, { "aspect", 1.5 } } } },
        refusal));
    s.layout("2", { { 1, 1, "", "CamA" }, { 2, 2, "", "" }, { 3, 4, "", "CamA" } });
    s.number("2", 10, 12);
    ASSERT_TRUE(s.set("1", 1, "pvw", 1, "CamA"));
    EXPECT_EQ(s.tally("pvw_numbers"), QStringList({ "1", "10" })) << "number 13 is past the window's range";
    EXPECT_EQ(s.program.getTallyState().value("data").toObject().value("pro_id"), "16");

    // An empty bus counts the position it was filled from while that is empty.
    ASSERT_TRUE(s.set("2", 2, "pgm", 1, ""));
    EXPECT_EQ(s.tally("pgm_numbers"), QStringList({ "11" }));

    s.win("2").setNumRange(5, 4, false);
    EXPECT_EQ(s.tally("pvw_numbers"), QStringList({ "1" })) << "an invalid range contributes nothing";

    ProjectObject busless;
    EXPECT_EQ(busless.getTallyState(),
        QJsonObject({ { "result", "ok" }, { "data", QJsonObject { { "pvw_numbers", "" }, { "pgm_numbers", "" } } } }));
}

// A camera behind a source: it records every call it gets.
class FakeCamera {
public:
    FakeCamera(QStringList& log, bool accepts)
        : log(log)
        , accepts(accepts)
    {
    }
    bool setPtzZoom(float v) { return note("zoom", { v }); }
    bool setPtzZoomSpeed(float v) { return note("zoom_speed", { v }); }
    bool setPtzPanTilt(float p, float t) { return note("pan_tilt", { p, t }); }
    bool setPtzPanTiltSpeed(float p, float t) { return note("pan_tilt_speed", { p, t }); }
    bool setPtzStorePreset(int n) { return note("store", { float(n) }); }
    bool setPtzRecallPreset(int n, float speed) { return note("recall", { float(n), speed }); }
    bool setPtzAutoFocus() { return note("auto_focus", {}); }
    bool setPtzFocus(float v) { return note("focus", { v }); }
    bool setPtzFocusSpeed(float v) { return note("focus_speed", { v }); }
    bool setPtzWhiteBalanceAuto() { return note("wb_auto", {}); }
    bool setPtzWhiteBalanceIndoor() { return note("wb_indoor", {}); }
    bool setPtzWhiteBalanceOutdoor() { return note("wb_outdoor", {}); }
    bool setPtzWhiteBalanceOneshot() { return note("wb_oneshot", {}); }
    bool setPtzWhiteBalanceManual(float r, float b) { return note("wb_manual", { r, b }); }
    bool setPtzExposureAuto() { return note("exposure_auto", {}); }
    bool setPtzExposureManual(float v) { return note("exposure", { v }); }
    bool isSupportPtz() { return note("supported", {}); }

private:
    bool note(const char* call, std::initializer_list<float> values)
    {
        QStringList text;
        for (float v : values)
            text << QString::number(v);
        log << QString("%1(%2)").arg(call, text.join(','));
        return accepts;
    }
    QStringList& log;
    bool accepts;
};

TEST(ProgramSources, CameraCommandsReachTheSourceShownOnThePosition)
{
    Sources s("17");
    ASSERT_TRUE(s.set("1", 2, "pgm", 1, "CamB"));
    QMap<QString, QStringList> calls;
    PtzControl::setLookup([&calls](const QString& source) -> std::shared_ptr<PtzControl> {
        if (source != "CamA" && source != "CamB" && source != "Stuck")
            return nullptr;
        return std::make_shared<PtzConnection<FakeCamera>>(
            std::make_shared<FakeCamera>(calls[source], source != "Stuck"));
    });

    struct Case {
        const char* what;
        QJsonObject request;
        bool ok;
        const char* source; // whose camera got the call
        const char* call;
    };
    const QJsonObject zoom { { "zoom_value", 0.5 } };
    const std::vector<Case> cases {
        { "position", { { "win_id", "1" }, { "pos_id", 1 }, { "type", "ptz_zoom" }, { "data", zoom } }, true, "CamA",
            "zoom(0.5)" },
        { "program position steers the program bus's camera",
            { { "win_id", "1" }, { "pos_id", 4 }, { "type", "ptz_zoom" }, { "data", zoom } }, true, "CamB",
            "zoom(0.5)" },
        { "by tally number", { { "number_id", 2 }, { "type", "ptz_auto_focus" } }, true, "CamB", "auto_focus()" },
        { "numeric text",
            { { "win_id", "1" }, { "pos_id", 1 }, { "type", "ptz_white_balance_manual" },
                { "data", QJsonObject { { "red", "0.25" }, { "blue", 1 } } } },
            true, "CamA", "wb_manual(0.25,1)" },
        { "recall",
            { { "win_id", "1" }, { "pos_id", 1 }, { "type", "ptz_recall_preset" },
                { "data", QJsonObject { { "preset_no", 3 }, { "speed", 0.75 } } } },
            true, "CamA", "recall(3,0.75)" },
        { "exposure level defaults to 0", { { "win_id", "1" }, { "pos_id", 1 }, { "type", "ptz_exposure_manual" } },
            true, "CamA", "exposure(0)" },
        { "recall without speed",
            { { "win_id", "1" }, { "pos_id", 1 }, { "type", "ptz_recall_preset" },
                { "data", QJsonObject { { "preset_no", 3 } } } },
            false, "", "" },
        { "no type", { { "win_id", "1" }, { "pos_id", 1 } }, false, "", "" },
        { "unknown type", { { "win_id", "1" }, { "pos_id", 1 }, { "type", "PTZ_ZOOM" } }, false, "", "" },
        { "empty bus position", { { "win_id", "1" }, { "pos_id", 3 }, { "type", "ptz_auto_focus" } }, false, "", "" },
        { "pos_id present: no number lookup", { { "pos_id", -1 }, { "number_id", 2 }, { "type", "ptz_auto_focus" } },
            false, "", "" },
    };
    for (const Case& c : cases) {
        calls.clear();
        QString msg;
        EXPECT_EQ(s.program.setPtzControl(c.request, msg), c.ok) << c.what;
        EXPECT_EQ(msg, "") << c.what;
        QMap<QString, QStringList> expected;
        if (*c.source)
            expected[c.source] = QStringList { c.call };
        for (auto it = calls.begin(); it != calls.end();)
            it = it->isEmpty() ? calls.erase(it) : std::next(it);
        EXPECT_EQ(calls, expected) << c.what;
    }

    // A source without a connection, and a camera that refuses.
    QString msg;
    ASSERT_TRUE(s.set("", 0, "1", 2, "Unplugged"));
    EXPECT_FALSE(s.program.setPtzControl({ { "win_id", "1" }, { "pos_id", 2 }, { "type", "ptz_auto_focus" } }, msg));
    ASSERT_TRUE(s.set("", 0, "1", 2, "Stuck"));
    EXPECT_FALSE(s.program.setPtzControl({ { "win_id", "1" }, { "pos_id", 2 }, { "type", "ptz_auto_focus" } }, msg));
    EXPECT_EQ(calls.value("Stuck"), QStringList({ "auto_focus()" }));
    PtzControl::setLookup(nullptr);
}

} // namespace
