// The windows of a program: the checks of adding, changing and closing them,
// their order, the program's running state reaching them, their settings,
// numbering ranges and the show options and audio mix of their positions.
#include "PresetRecorder.h"
#include "ProgramFixture.h"
#include "base/JsonFile.h"
#include "media/GlobalData.h"
#include "output/AudioOutputMixer.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

// Builds the request a client sends to add or change a window. An empty id asks for a new window.
// Frame rate and resolution are fixed, so only the id, name and numbering vary between the checks.
// Numbering is off with a 0..0 range unless the caller asks for one.
QJsonObject windowRequest(const QString& id, const QString& name, bool numbered = false, int min = 0, int max = 0)
{
    return { { "win_id", id }, { "name", name }, { "frameRate", 25 },
        { "resolution", QJsonObject { { "width", 640 }, { "height", 360 }, { "index", 1 }, { "aspect", 1.5 } } },
        { "number_used", numbered }, { "number_range", QJsonObject { { "min", min }, { "max", max } } } };
}

// Keeps the order in which getWindowList returns the windows, so callers can check which windows
// are listed and also their order.
QStringList listedIds(const ProjectObject& program)
{
    QStringList ids;
    for (const QJsonValue& v : program.getWindowList().value("data").toArray())
        ids << v.toObject().value("id").toString();
    return ids;
}

TEST(ProgramWindows, NumberRangesMayNotShareANumber)
{
    // The fixture program already holds window "1", so the first window added here gets id "2" and
    // the next gets "3".
    ProgramFixture p("21");
    QString refusal;
    ASSERT_TRUE(p.program.setWindow(windowRequest("", "Ten", true, 1, 10), refusal)); // window "2"
    ASSERT_TRUE(p.program.setWindow(windowRequest("", "Off", false, 30, 40), refusal)); // "3", not numbered

    // One candidate range and whether it may be used. Every refusal is expected to carry the
    // message "Range.isDuplicate".
    struct Case {
        int min, max;
        bool ok;
    };
    // Window "2" holds 1..10. 5..8 lies inside it, 10..12 shares only 10, and 0..20 and 1..20
    // cover it, so all are refused. 11..20 starts just past 10 and is accepted. 30..40 equals
    // window "3"'s range but is accepted because that window's numbering is off. 8..4, written
    // backwards, is still refused.
    for (const Case& c : std::vector<Case> { { 5, 8, false }, { 10, 12, false }, { 0, 20, false }, { 1, 20, false },
             { 11, 20, true }, { 30, 40, true }, { 0, 4, false }, { 8, 4, false } }) {
        const QString what = QString("%1..%2").arg(c.min).arg(c.max);
        QString msg;
        // An empty win_id makes checkAddWinValid test the range as a new window's range.
        EXPECT_EQ(p.program.checkAddWinValid(windowRequest("", "New", true, c.min, c.max), msg), c.ok)
            << qPrintable(what);
        EXPECT_EQ(msg, c.ok ? "" : "Range.isDuplicate") << qPrintable(what);
        // Without clearing, a refusal message left by checkAddWinValid would hide whether
        // setWindowRange sets or clears the message itself.
        msg.clear();
        // The same range is then tried as window "1"'s new range, and it must get the same verdict
        // as the add check.
        EXPECT_EQ(p.program.setWindowRange(
                      "1", { { "number_range", QJsonObject { { "min", c.min }, { "max", c.max } } } }, msg),
            c.ok)
            << qPrintable(what);
        EXPECT_EQ(msg, c.ok ? "" : "Range.isDuplicate") << qPrintable(what);
    }
    QString msg;
    // With number_used false, the range is not compared at all, so 5..8 passes even though it lies
    // inside window "2"'s 1..10.
    EXPECT_TRUE(p.program.checkAddWinValid(windowRequest("", "New", false, 5, 8), msg)) << "numbering off";
    // Window "2" asking for 2..9, which lies inside its own 1..10, is accepted: a window's stored
    // range is not held against itself.
    EXPECT_TRUE(p.program.checkAddWinValid(windowRequest("2", "Ten", true, 2, 9), msg)) << "its own range";

    // A narrower range inside another window's range is refused too.
    p.program.setWindowRange("3", { { "number_range", QJsonObject { { "min", 60 }, { "max", 70 } } } }, msg);
    // Numbering is switched on through the window object itself after its range is moved to
    // 60..70. The refusal below therefore comes from the window's current state, not from an
    // earlier request.
    p.win("3").setNumUsed(true);
    EXPECT_FALSE(
        p.program.setWindowRange("1", { { "number_range", QJsonObject { { "min", 50 }, { "max", 80 } } } }, msg));

    // Windows stored with overlapping ranges stay editable as long as their range stays.
    p.win("3").setNumRange(5, 8, false);
    // setNumRange on the window bypasses the checks, leaving window "3" at 5..8 inside window
    // "2"'s 1..10. A request that keeps 5..8 still passes, so the rename goes through.
    EXPECT_TRUE(p.program.setWindow(windowRequest("3", "Renamed", true, 5, 8), refusal));
    EXPECT_EQ(p.win("3").getWinName(), "Renamed");
    EXPECT_TRUE(p.program.setWindowRange("3", { { "number_range", QJsonObject { { "min", 5 }, { "max", 8 } } } }, msg));
    // Moving the same window to 6..9 is a new overlap with 1..10 and is refused. The stored range
    // stays 5..8, as read back below.
    EXPECT_FALSE(p.program.setWindow(windowRequest("3", "Renamed", true, 6, 9), refusal));
    EXPECT_EQ(refusal, "Range.isDuplicate");
    // getNumRange fills these out-parameters. They start at zero so that a call which writes
    // nothing would show as 0..0.
    int min = 0, max = 0;
    p.win("3").getNumRange(min, max);
    EXPECT_EQ(QString("%1..%2").arg(min).arg(max), "5..8");

    // A known window replies with result "ok" and its min and max under "data". An unknown id gets
    // only result "error".
    EXPECT_EQ(p.program.getWindowRange("3"),
        QJsonObject({ { "result", "ok" }, { "data", QJsonObject { { "min", 5 }, { "max", 8 } } } }));
    EXPECT_EQ(p.program.getWindowRange("9"), QJsonObject({ { "result", "error" } }));
    // A number_range that is not an object, or an object lacking "max", is refused.
    EXPECT_FALSE(p.program.setWindowRange("1", { { "number_range", 5 } }, msg));
    EXPECT_FALSE(p.program.setWindowRange("1", { { "number_range", QJsonObject { { "min", 50 } } } }, msg));
}

TEST(ProgramWindows, NamesAndTheAddAndCloseChecks)
{
    // The fixture starts with window "1". The two additions below become "2" ("Side") and "3"
    // ("Stage").
    ProgramFixture p("22");
    QString refusal;
    ASSERT_TRUE(p.program.setWindow(windowRequest("", "Side"), refusal)); // "2"
    ASSERT_TRUE(p.program.setWindow(windowRequest("", "Stage"), refusal)); // "3"
    struct Case {
        const char* what;
        QJsonObject request;
        bool ok;
        const char* msg;
    };
    // The name is compared with the other windows' names. A window may keep its own name, but a
    // taken name gives "window.nameError". A request without a resolution is refused with no
    // message.
    const std::vector<Case> cases {
        { "new, name taken", windowRequest("", "Stage"), false, "window.nameError" },
        { "new", windowRequest("", "Third"), true, "" },
        { "own name kept", windowRequest("2", "Side"), true, "" },
        { "another window's name", windowRequest("2", "Stage"), false, "window.nameError" },
        { "unknown window", windowRequest("9", "Stage"), true, "" },
        { "no resolution", { { "win_id", "" }, { "name", "X" }, { "frameRate", 25 } }, false, "" },
    };
    for (const Case& c : cases) {
        QString msg;
        EXPECT_EQ(p.program.checkAddWinValid(c.request, msg), c.ok) << c.what;
        EXPECT_EQ(msg, c.msg) << c.what;
    }
    // setWindow runs the same name check, and on refusal window "2" keeps its old name.
    EXPECT_FALSE(p.program.setWindow(windowRequest("2", "Stage"), refusal));
    EXPECT_EQ(refusal, "window.nameError");
    EXPECT_EQ(p.win("2").getWinName(), "Side");

    QString msg;
    // A remove request needs a session_id member, though it may be empty. Without one, or for an
    // unknown window, it is refused.
    EXPECT_TRUE(p.program.checkRemoveWinValid({ { "win_id", "2" }, { "session_id", "" } }, msg));
    EXPECT_FALSE(p.program.checkRemoveWinValid({ { "win_id", "2" } }, msg));
    EXPECT_FALSE(p.program.checkRemoveWinValid({ { "win_id", "9" }, { "session_id", "" } }, msg));
    // The bus windows stay: nothing would make them again.
    for (const char* bus : { "pvw", "pgm" }) {
        EXPECT_FALSE(p.program.checkRemoveWinValid({ { "win_id", bus }, { "session_id", "" } }, msg)) << bus;
        // Closing a bus window is refused as well, and both its window object and its renderer
        // remain.
        EXPECT_FALSE(p.program.onProcessClose({ { "win_id", bus }, { "session_id", "" } })) << bus;
        EXPECT_TRUE(p.program.getWindow(bus)) << bus;
        EXPECT_TRUE(p.win(bus).getRenderer()) << bus;
    }
    // None of the remove refusals above wrote a message, so msg is still empty.
    EXPECT_EQ(msg, "");

    // Closing the current window moves on to the first window that stays.
    ASSERT_TRUE(p.program.switchWindow("1"));
    // An unknown id does not switch, and the current window stays "1".
    EXPECT_FALSE(p.program.switchWindow("9"));
    EXPECT_EQ(p.program.getCurrentWinId(), "1");
    // Window "1" is closed while it is current, so the current id moves to "2", the lowest
    // numbered window left.
    ASSERT_TRUE(p.program.onProcessClose({ { "win_id", "1" }, { "session_id", "s" } }));
    EXPECT_EQ(p.program.getCurrentWinId(), "2");
    // Closing "3", which is not current, leaves "2" as the current window.
    ASSERT_TRUE(p.program.onProcessClose({ { "win_id", "3" }, { "session_id", "s" } }));
    EXPECT_EQ(p.program.getCurrentWinId(), "2");
    // Once no numbered window is left, the current id falls back to "pgm". The list is empty
    // because bus windows are never listed.
    ASSERT_TRUE(p.program.onProcessClose({ { "win_id", "2" }, { "session_id", "s" } }));
    EXPECT_EQ(p.program.getCurrentWinId(), "pgm");
    EXPECT_TRUE(listedIds(p.program).isEmpty());
}

TEST(ProgramWindows, WindowsRunOnlyWhileTheProgramRuns)
{
    ProgramFixture p("23");
    QString refusal;
    // The program has not been started, so a new window stays stopped.
    ASSERT_TRUE(p.program.setWindow(windowRequest("", "Stopped"), refusal));
    EXPECT_FALSE(p.win("2").isStarted());
    ASSERT_TRUE(p.program.setWindow(windowRequest("2", "Stopped", false), refusal));
    EXPECT_FALSE(p.win("2").isStarted()) << "a change does not start it";

    // Starting the program starts every window, the bus windows "pvw" and "pgm" included.
    p.program.setStatus(true);
    for (const char* id : { "1", "2", "pvw", "pgm" })
        EXPECT_TRUE(p.win(id).isStarted()) << id;
    // While the program runs, a newly added window is started at once and stays started after a
    // change.
    ASSERT_TRUE(p.program.setWindow(windowRequest("", "Running"), refusal));
    EXPECT_TRUE(p.win("3").isStarted());
    ASSERT_TRUE(p.program.setWindow(windowRequest("3", "Running"), refusal));
    EXPECT_TRUE(p.win("3").isStarted());

    // Stopping the program stops every window, including the one added while it ran.
    p.program.setStatus(false);
    for (const char* id : { "1", "2", "3", "pvw", "pgm" })
        EXPECT_FALSE(p.win(id).isStarted()) << id;
    EXPECT_FALSE(p.program.getStatus());
}

TEST(ProgramWindows, ListIsInNumericOrderWithoutTheBuses)
{
    testsupport::TempHome home;
    const QString folder = g_savePath + "/programs/program_24";
    // Each window file is made from the stored example, with win_id and name replaced. The ids are
    // written as "10", "2", "9", so neither file order nor text order ("10" before "2") matches
    // numeric order.
    for (const char* id : { "10", "2", "9", "pvw", "pgm" }) {
        QJsonObject file = JsonFile::load(PANOPTRA_TEST_DATA_DIR "/model/window_2.json");
        QJsonObject data = file.value("data").toObject();
        data.insert("win_id", id);
        data.insert("name", QString("W") + id);
        file.insert("data", data);
        ASSERT_TRUE(JsonFile::save(folder + "/windows/window_" + id + ".json", file));
    }
    ProjectObject program;
    program.setPath(folder);
    program.load();
    // Loading then listing gives numeric order, 2, 9, 10, and leaves out "pvw" and "pgm".
    EXPECT_EQ(listedIds(program), QStringList({ "2", "9", "10" }));
}

TEST(ProgramWindows, WindowAndProgramSettings)
{
    ProgramFixture p("25");
    // Records the signals window "1" emits, as strings such as "fontChanged(#000000,20)".
    PresetRecorder events(p.win("1"));

    // An output type request needs a "select" member and a known window. The stored select is then
    // read back under "data".
    EXPECT_FALSE(p.program.setOutputType("1", {}));
    EXPECT_FALSE(p.program.setOutputType("9", { { "select", "ndi" } }));
    EXPECT_TRUE(p.program.setOutputType("1", { { "select", "ndi" } }));
    EXPECT_EQ(p.program.getOutputType("1").value("data").toObject().value("select"), "ndi");

    struct Case {
        QJsonObject request;
        bool ok;
        const char* emitted;
    };
    // Font needs both color and size, so color alone is refused and emits nothing. safe_area goes
    // out as sendStateOption. vu_meter with an empty config is refused. An unknown type such as
    // "sparkle" is accepted but emits nothing. A request without "config" is refused.
    const std::vector<Case> cases {
        { { { "type", "font" }, { "config", QJsonObject { { "color", "#ffffff" } } } }, false, nullptr },
        { { { "type", "font" }, { "config", QJsonObject { { "color", "#000000" }, { "size", 20 } } } }, true,
            "fontChanged(#000000,20)" },
        { { { "type", "border" }, { "config", QJsonObject { { "color", "#ffffff" }, { "enable", true } } } }, true,
            "borderChanged(1,#ffffff)" },
        { { { "type", "audio_gain" }, { "config", QJsonObject { { "value", 6 } } } }, true, "audioGainChanged(6)" },
        { { { "type", "safe_area" }, { "config", QJsonObject { { "enable", true } } } }, true,
            "sendStateOption(safe_area,true)" },
        { { { "type", "vu_meter" }, { "config", QJsonObject {} } }, false, nullptr },
        { { { "type", "sparkle" }, { "config", QJsonObject {} } }, true, nullptr },
        { { { "type", "font" } }, false, nullptr },
    };
    for (const Case& c : cases) {
        // Cleared for each case, so only the signals of that one request are compared.
        events.events.clear();
        EXPECT_EQ(p.program.setControlState("1", c.request), c.ok) << qPrintable(c.request.value("type").toString());
        EXPECT_EQ(events.events, c.emitted ? QStringList { c.emitted } : QStringList())
            << qPrintable(c.request.value("type").toString());
    }

    // A position request without "select" is refused. After select 0, isFull reads back false.
    EXPECT_FALSE(p.program.setWinPosition("1", { { "isFull", true } }));
    EXPECT_TRUE(p.program.setWinPosition("1", { { "select", 0 } }));
    EXPECT_EQ(
        p.program.getWinPosition("1").value("data").toObject(), QJsonObject({ { "select", 0 }, { "isFull", false } }));

    // Position 1 shows CamA and position 2 shows CamB. Removing the absent position 9 still
    // reports success. Removing position 1 empties it, and clearSources empties the rest.
    p.layout("1", { { 1, 1, "", "CamA" }, { 2, 2, "", "CamB" } });
    EXPECT_TRUE(p.program.removeSource("1", 9));
    EXPECT_TRUE(p.program.removeSource("1", 1));
    EXPECT_EQ(p.win("1").getSource(1), "");
    EXPECT_TRUE(p.program.clearSources("1"));
    EXPECT_EQ(p.win("1").getSource(2), "");
    EXPECT_FALSE(p.program.clearSources("9"));

    QString msg;
    // The defaults are time 0 and select 1. The second set call reports success, yet neither time
    // -1 nor select 0 is taken: the stored values stay 3 and 1.
    EXPECT_EQ(p.program.getTakeParams(),
        QJsonObject({ { "result", "ok" }, { "data", QJsonObject { { "time", 0 }, { "select", 1 } } } }));
    EXPECT_TRUE(p.program.setTakeParams({ { "time", 3 } }, msg));
    EXPECT_TRUE(p.program.setTakeParams({ { "time", -1 }, { "select", 0 } }, msg));
    EXPECT_EQ(p.program.getTakeParams().value("data").toObject(), QJsonObject({ { "time", 3 }, { "select", 1 } }));
}

TEST(ProgramWindows, PositionLabelAndAudioMixReachTheRegistryFile)
{
    ProgramFixture p("26");
    // Positions 1 and 3 show the same source, CamA, and position 2 is empty. Labels and mix types
    // set through either position land on CamA.
    p.layout("1", { { 1, 1, "", "CamA" }, { 2, 2, "", "" }, { 3, 3, "", "CamA" } });
    const auto pvwMixer = p.program.getPvwMixer();
    const auto pgmMixer = p.program.getPgmMixer();
    QSignalSpy named(pvwMixer.get(), &AudioOutputMixer::sourceNameChanged);
    // Reads this program's entries from the shared source_contents.json and maps each source to
    // "mix_type/pattern_name", so "/Host" means a label with no mix type yet.
    const auto stored = [] {
        QMap<QString, QString> values;
        for (const QJsonValue& program : JsonFile::load(g_savePath + "/source_contents.json").value("data").toArray())
            if (program.toObject().value("pro_id") == "26")
                for (const QJsonValue& s : program.toObject().value("sources").toArray())
                    values.insert(s.toObject().value("source").toString(),
                        s.toObject().value("mix_type").toString() + "/"
                            + s.toObject().value("pattern_name").toString());
        return values;
    };

    // pos_id is accepted as a string here and as a number below. The label is stored against CamA,
    // and the preview mixer reports one name change.
    EXPECT_TRUE(p.program.setVideoRectShowOptions(
        "1", { { "pos_id", "1" }, { "type", "name" }, { "config", QJsonObject { { "pattern_name", "Host" } } } }));
    EXPECT_EQ(stored().value("CamA"), "/Host");
    EXPECT_EQ(named.count(), 1);
    // Position 3 shows the same source with the same label, so no further sourceNameChanged is
    // emitted.
    EXPECT_TRUE(p.program.setVideoRectShowOptions(
        "1", { { "pos_id", 3 }, { "type", "name" }, { "config", QJsonObject { { "pattern_name", "Host" } } } }));
    EXPECT_EQ(named.count(), 1) << "the same label again";
    EXPECT_EQ(p.program.getVideoRectShowOptions("1", 3).value("data").toObject().value("pattern_name"), "Host");

    // "always" is stored with CamA and keeps CamA mixed on both the preview and the program
    // mixers.
    ASSERT_TRUE(p.program.setVideoRectAudioType("1", { { "pos_id", 1 }, { "mix_type", "always" } }));
    EXPECT_EQ(stored().value("CamA"), "always/Host");
    EXPECT_TRUE(pvwMixer->isMixed("CamA"));
    EXPECT_TRUE(pgmMixer->isMixed("CamA"));
    // Setting "follow" through position 3 replaces CamA's mix type for position 1 as well. The
    // preview mixer then drops CamA because CamA is not the preview source.
    ASSERT_TRUE(p.program.setVideoRectAudioType("1", { { "pos_id", 3 }, { "mix_type", "follow" } }));
    EXPECT_EQ(stored().value("CamA"), "follow/Host") << "the mix type belongs to the source";
    EXPECT_FALSE(pvwMixer->isMixed("CamA")) << "not the preview source";
    EXPECT_TRUE(p.program.setVideoRectAudioType("1", { { "pos_id", 3 }, { "mix_type", "follow" } }));
    // An empty position has no source to give a mix type, and a request without mix_type is
    // refused.
    EXPECT_FALSE(p.program.setVideoRectAudioType("1", { { "pos_id", 2 }, { "mix_type", "always" } })) << "no source";
    EXPECT_FALSE(p.program.setVideoRectAudioType("1", { { "pos_id", 1 } }));

    // Per-position switches and rotation; unknown kinds change nothing.
    PresetRecorder events(p.win("1"));
    EXPECT_TRUE(p.program.setVideoRectShowOptions(
        "1", { { "pos_id", "3" }, { "type", "vu_meter" }, { "config", QJsonObject { { "enable", true } } } }));
    EXPECT_TRUE(p.program.setVideoRectShowOptions(
        "1", { { "pos_id", 3 }, { "type", "angle" }, { "config", QJsonObject { { "value", 90 } } } }));
    // Type matching is case-sensitive: "Name" is an unknown kind. It is accepted but emits nothing
    // and leaves CamA's stored label "Host", as checked below.
    EXPECT_TRUE(p.program.setVideoRectShowOptions(
        "1", { { "pos_id", 3 }, { "type", "Name" }, { "config", QJsonObject { { "pattern_name", "X" } } } }));
    // A known kind with an empty config is refused, and so is any request for an unknown window.
    EXPECT_FALSE(
        p.program.setVideoRectShowOptions("1", { { "pos_id", 3 }, { "type", "angle" }, { "config", QJsonObject {} } }));
    EXPECT_FALSE(
        p.program.setVideoRectShowOptions("9", { { "pos_id", 3 }, { "type", "angle" }, { "config", QJsonObject {} } }));
    EXPECT_EQ(events.events, QStringList({ "sendSingleState(3,vu_meter,true)", "angleChanged(3,90)" }));
    EXPECT_EQ(stored().value("CamA"), "follow/Host");

    // An unknown window gets result "error", while an unknown position on a known window gets an
    // empty object.
    EXPECT_EQ(p.program.getVideoRectShowOptions("9", 1), QJsonObject({ { "result", "error" } }));
    EXPECT_EQ(p.program.getVideoRectShowOptions("1", 9), QJsonObject());
    // getWindowParam is expected to return this same one-member object for window "1" and for the
    // unknown id "9".
    const QJsonObject param { { "", QJsonValue() } };
    EXPECT_EQ(p.program.getWindowParam("1"), param);
    EXPECT_EQ(p.program.getWindowParam("9"), param);
}

} // namespace
