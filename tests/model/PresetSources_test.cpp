/*
 * Drives a Preset laid out for program "P" with bus positions 1 and 2 and numbered positions 3 and
 * 4. Each test checks both the signals the preset emits, through PresetRecorder, and its modified
 * mark after calls for sources, angles, takes, control state, output and layout parameters. SetUp
 * loads the shared registry, applies the layout, then clears the mark and the recorded events, so
 * each test sees only the effects of its own calls. TearDown restores the static screen index
 * check that one test replaces, so the replacement does not carry into later tests.
 */
#include "model/Preset.h"

#include "PresetRecorder.h"
#include "TestSupport.h"
#include "media/GlobalData.h"

#include <gtest/gtest.h>

namespace {

// Every position gets the same 25 by 25 box at the origin, and z_index is id - 1 so the stacking
// follows id order. number is what getLayoutParams reports as number_show.
QJsonObject pos(int id, int number, const QString& type = "")
{
    return { { "id", id }, { "number", number }, { "type", type }, { "z_index", id - 1 }, { "x", 0 }, { "y", 0 },
        { "width", 25 }, { "height", 25 } };
}

// Positions 1 "pvw", 2 "pgm", 3 and 4 ordinary with the numbers 3 and 5.
class PresetSources : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry is shared, so it is loaded before any source is shown; the tests read their
        // pattern labels from it for program P.
        GlobalData::instance()->load();
        ASSERT_TRUE(preset.setLayoutJson("P",
            QJsonObject { { "layout_id", "1" },
                { "position", QJsonArray { pos(1, 0, "pvw"), pos(2, 0, "pgm"), pos(3, 3), pos(4, 5) } } }));
        // Reset here so that a later mark or signal can come only from the test's own calls.
        preset.setModified(false);
        rec.events.clear();
    }
    void TearDown() override { Preset::setScreenIndexCheck(nullptr); } // back to the built-in check

    // Declared first, so the temporary home exists before the preset is built and outlives it.
    testsupport::TempHome home;
    Preset preset;
    // Declared after preset, so it is built after the preset and destroyed before it.
    PresetRecorder rec { preset };
};

} // namespace

TEST_F(PresetSources, NewSourceIsAnnouncedOnceAndKeepsItsFirstLabel)
{
    // A stream's label is fixed the first time it appears in a program. CAM at position 3, whose
    // number is 3, is named Camera_3.
    preset.setsource("CAM", "P", 3);
    EXPECT_EQ(rec.events, QStringList { "sendSource(3,CAM,Camera_3)" });
    EXPECT_TRUE(preset.getModified());
    EXPECT_EQ(preset.getSource(3), "CAM");

    rec.events.clear();
    preset.setModified(false);
    preset.setsource("CAM", "P", 3); // already shown
    preset.setsource("CAM", "P", 9); // no such position
    // Neither a repeated assignment nor a missing position emits a signal or sets the mark.
    EXPECT_TRUE(rec.events.isEmpty());
    EXPECT_FALSE(preset.getModified());

    preset.setsource("CAM", "P", 4);
    preset.setsource("CAM", "P", 1);
    // Position 4 has number 5 but reuses the first label Camera_3, while bus position 1 is
    // labelled PVW instead.
    EXPECT_EQ(rec.events, (QStringList { "sendSource(4,CAM,Camera_3)", "sendSource(1,CAM,PVW)" }));
    EXPECT_EQ(preset.getPatternName("Q", "", "CAM", 5), "Camera_5"); // labels belong to their program
    // Asking for program Q made its own Camera_5 and left P's label for CAM unchanged.
    EXPECT_EQ(GlobalData::instance()->getPatternName("P", "CAM"), "Camera_3");
}

TEST_F(PresetSources, RemovingAndClearingSources)
{
    // These fill positions without signals or the mark, so the removals below start from a quiet
    // preset.
    preset.setStreamId("CAM-A", 1);
    preset.setStreamId("CAM-B", 3);
    EXPECT_TRUE(rec.events.isEmpty()); // the take's silent setter
    EXPECT_FALSE(preset.getModified());

    // A missing position is a no-op. Removing at position 3 announces an empty stream and an empty
    // label.
    preset.removeSource(9);
    EXPECT_TRUE(rec.events.isEmpty());
    EXPECT_FALSE(preset.getModified());
    preset.removeSource(3);
    EXPECT_EQ(rec.events, QStringList { "sendSource(3,,)" });
    EXPECT_TRUE(preset.getModified());

    // On the laid-out preset only the emptied sources are checked; the deleteAll signal is checked
    // on a fresh Preset.
    preset.clearSources();
    EXPECT_EQ(preset.getSource(1), "");
    // A Preset with no layout still emits deleteAll and becomes modified when it is cleared.
    Preset empty;
    PresetRecorder emptyRec(empty);
    empty.clearSources();
    EXPECT_EQ(emptyRec.events, QStringList { "deleteAll()" });
    EXPECT_TRUE(empty.getModified());
}

TEST_F(PresetSources, PositionReportsChangeOnlyExistingPositions)
{
    // Both setters return whether the position exists. They store their value for writePreset but
    // emit nothing and leave the mark clear.
    EXPECT_TRUE(preset.setAspectRatio(3, 1280, 720));
    EXPECT_FALSE(preset.setAspectRatio(9, 1280, 720));
    EXPECT_TRUE(preset.setFrameRate(3, 29.97f));
    EXPECT_FALSE(preset.setFrameRate(9, 25));
    // Index 2 of the written position array is position id 3.
    const QJsonObject third
        = preset.writePreset("none").value("videos").toObject().value("position").toArray().at(2).toObject();
    EXPECT_EQ(third.value("aspectRatio"), "1280x720");
    EXPECT_FLOAT_EQ(float(third.value("frameRate").toDouble()), 29.97f);
    EXPECT_TRUE(rec.events.isEmpty());
    EXPECT_FALSE(preset.getModified());

    preset.setAngle(3, 0); // unchanged
    preset.setAngle(9, 90);
    // An angle equal to the stored one, and an angle or take for the missing position 9, emit
    // nothing.
    preset.take("", 9, TakeMove { 500, 0.5f, false }, 1, "CAM");
    EXPECT_TRUE(rec.events.isEmpty());
    EXPECT_FALSE(preset.getModified());
    preset.setAngle(3, 90);
    // The emitted fields are the TakeMove's int, the call's 1, the TakeMove's float and flag, then
    // the stream and position 1's label PVW.
    preset.take("", 1, TakeMove { 500, 0.5f, false }, 1, "CAM");
    EXPECT_EQ(rec.events, (QStringList { "angleChanged(3,90)", "takeChanged(500,1,0.5,false,CAM,PVW)" }));
    EXPECT_TRUE(preset.getModified());
}

TEST_F(PresetSources, ChangeAllReannouncesTheWholeStateInOrder)
{
    preset.setStreamId("CAM", 3);
    preset.setVideoRectOptions(3, "zoom", false); // any key is kept and re-announced
    preset.setVideoRectOptions(3, "safe_area", true);
    preset.setControlState("vu_meter", true);
    preset.setControlState("custom_key", false);
    // Stores screen 2 as full; changeAll announces it only when the screen check accepts index 2.
    preset.setPosition(2, true);
    preset.setOutputType("ndi");
    rec.events.clear();

    // The part every changeAll call here emits. It starts with the layout, then goes through the
    // positions in id order: each gives its source where a stream or label exists, its options
    // sorted by key, then its angle. Positions 1 and 2 give only their angles. After that come
    // border, font and gain, then the set control-state options sorted by key (custom_key before
    // vu_meter). The default flags are not announced.
    const QStringList common {
        "layoutChanged()",
        "angleChanged(1,0)",
        "angleChanged(2,0)",
        "sendSource(3,CAM,Camera_3)",
        "sendSingleState(3,safe_area,true)",
        "sendSingleState(3,zoom,false)",
        "angleChanged(3,0)",
        "sendSource(4,,Camera_5)",
        "angleChanged(4,0)",
        "borderChanged(0,#8c8c8c)",
        "fontChanged(#ffffff,18)",
        "audioGainChanged(0)",
        "sendStateOption(custom_key,false)",
        "sendStateOption(vu_meter,true)",
    };
    const QString range = "numRangeChanged(false,0,0)";

    // With true, the screen and output announcements are left out. The range comes last in each
    // call here.
    preset.changeAll("P", true);
    EXPECT_EQ(rec.events, common + QStringList { range });

    rec.events.clear();
    preset.changeAll("P", false); // screen 2 is unknown until the screen list is wired in
    // Only liveChanged is added before the range.
    EXPECT_EQ(rec.events, (common + QStringList { "liveChanged(ndi)", range }));

    // The check accepts indexes below 1 and index 2, so the stored screen 2 now passes and
    // positionChanged comes just before liveChanged.
    Preset::setScreenIndexCheck([](int screenIndex) { return screenIndex < 1 || screenIndex == 2; });
    rec.events.clear();
    preset.changeAll("P", false);
    EXPECT_EQ(rec.events, (common + QStringList { "positionChanged(2,true)", "liveChanged(ndi)", range }));
    // custom_key is kept and announced, but getControlState returns only its known keys.
    EXPECT_FALSE(preset.getControlState().contains("custom_key"));
}

TEST_F(PresetSources, ControlStateDefaultsAndForms)
{
    const QJsonObject defaults { { "center_cross", false }, { "safe_area", false }, { "name_enable", false },
        { "vu_meter", false }, { "border", QJsonObject { { "enable", false }, { "color", "#8c8c8c" } } },
        { "font", QJsonObject { { "size", 18 }, { "color", "#ffffff" } } }, { "audio_gain", 0 } };
    // A fresh Preset's state is four flags off, a border off in grey, a white font of size 18, and
    // gain 0.
    EXPECT_EQ(Preset().getControlState(), defaults);

    // The overload is chosen by the argument types. A key and a flag set an option. The border key
    // takes a flag and a colour. A colour with a size sets the font. A lone int sets the gain.
    // Each form emits its own signal.
    preset.setControlState("vu_meter", true);
    preset.setControlState("border", true, "#123456");
    preset.setControlState("#00ff00", 30);
    preset.setControlState(-12);
    // borderChanged carries the enable flag as an int, so true appears as 1.
    EXPECT_EQ(rec.events,
        (QStringList { "sendStateOption(vu_meter,true)", "borderChanged(1,#123456)", "fontChanged(#00ff00,30)",
            "audioGainChanged(-12)" }));
    EXPECT_TRUE(preset.getModified());

    QJsonObject expected = defaults;
    expected["vu_meter"] = true;
    expected["border"] = QJsonObject { { "enable", true }, { "color", "#123456" } };
    expected["font"] = QJsonObject { { "size", 30 }, { "color", "#00ff00" } };
    expected["audio_gain"] = -12;
    EXPECT_EQ(preset.getControlState(), expected);
}

TEST_F(PresetSources, PositionOptionsReply)
{
    QJsonObject reply { { "kept", 1 } };
    // For a missing position neither the get nor the set touches the reply, the signals or the
    // mark, and existing reply keys survive.
    preset.getVideoRectOptions("P", 9, reply);
    preset.setVideoRectOptions(9, "safe_area", true);
    EXPECT_EQ(reply, (QJsonObject { { "kept", 1 } }));
    EXPECT_TRUE(rec.events.isEmpty());
    EXPECT_FALSE(preset.getModified());

    preset.setStreamId("CAM", 4);
    preset.setVideoRectOptions(4, "name_enable", true);
    preset.setAngle(4, 180);
    // The reply gains result and data and keeps its own keys. data holds the label, the overlay
    // flags and the angle set above.
    preset.getVideoRectOptions("P", 4, reply);
    EXPECT_EQ(reply,
        (QJsonObject { { "kept", 1 }, { "result", "ok" },
            { "data",
                QJsonObject { { "pattern_name", "Camera_5" }, { "safe_area", false }, { "vu_meter", false },
                    { "center_cross", false }, { "name_enable", true }, { "angle", 180 } } } }));
}

TEST_F(PresetSources, LayoutParamsJoinGeometryLabelsTallyAndAudioMix)
{
    GlobalData* registry = GlobalData::instance();
    // Mix types are stored per program and stream: CAM-F is registered as follow and CAM-A as
    // always.
    registry->setAudioMixType("P", "CAM-F", "follow");
    registry->setAudioMixType("P", "CAM-A", "always");
    preset.setStreamId("CAM-F", 3);
    preset.setStreamId("CAM-A", 4);
    // CAM-F is also placed in bus position 1, so a bus position with a follow stream is covered by
    // row 0 below.
    preset.setStreamId("CAM-F", 1);
    preset.setNumUsed(true);
    // Range 1 to 4: position 3's number 3 lies inside it, and position 4's number 5 lies beyond
    // it.
    preset.setNumRange(1, 4, false);

    QJsonObject reply;
    // With CAM-X and CAM-F passed, a follow stream equal to CAM-F reports pgm_enable true and
    // pvw_enable false. A successful call adds no result key.
    ASSERT_TRUE(preset.getLayoutParams(reply, "CAM-X", "CAM-F", "P"));
    EXPECT_FALSE(reply.contains("result"));
    EXPECT_EQ(reply.value("layout_id"), "1");
    EXPECT_EQ(reply.value("layout_count"), 4);
    const QJsonArray layout = reply.value("layout").toArray();
    ASSERT_EQ(layout.size(), 4);
    EXPECT_EQ(layout.at(2).toObject(),
        (QJsonObject { { "id", 3 }, { "type", "" }, { "stream_id", "CAM-F" }, { "stream_name", "CAM-F" },
            { "pattern_name", "Camera_3" }, { "number", 3 }, { "number_show", 3 }, { "number_valid", true },
            { "frameRate", 0 }, { "aspectRatio", "" }, { "x", 0 }, { "y", 0 }, { "width", 25 }, { "height", 25 },
            { "z_index", 2 },
            { "audio_mix",
                QJsonObject { { "mix_type", "follow" }, { "pvw_enable", false }, { "pgm_enable", true } } } }));

    // Expected values for index 0 (the pvw bus holding CAM-F), index 1 (the pgm bus with no
    // source) and index 3 (number 5 with CAM-A).
    struct Row {
        int index;
        int shown;
        bool valid;
        const char* mix;
        bool pvw, pgm;
    };
    for (const Row r : { Row { 0, 0, false, "follow", false, true }, // a bus position is never valid
             Row { 1, 0, false, "close", false, false }, // no source: no mix type
             Row { 3, 5, false, "always", true, true } }) { // tally number beyond the range
        const QJsonObject p = layout.at(r.index).toObject();
        const QJsonObject mix = p.value("audio_mix").toObject();
        EXPECT_EQ(p.value("number_show"), r.shown) << r.index;
        EXPECT_EQ(p.value("number_valid"), r.valid) << r.index;
        EXPECT_EQ(mix.value("mix_type"), r.mix) << r.index;
        EXPECT_EQ(mix.value("pvw_enable"), r.pvw) << r.index;
        EXPECT_EQ(mix.value("pgm_enable"), r.pgm) << r.index;
    }

    // With numbering off no position is valid, yet number_show still reports the stored number, 3
    // for position 3.
    preset.setNumUsed(false);
    ASSERT_TRUE(preset.getLayoutParams(reply, "", "", "P"));
    for (const QJsonValue& p : reply.value("layout").toArray())
        EXPECT_FALSE(p.toObject().value("number_valid").toBool());
    EXPECT_EQ(reply.value("layout").toArray().at(2).toObject().value("number_show"), 3);
}

TEST_F(PresetSources, OutputSelectionAndOrigin)
{
    // Each setter emits its own signal. The getters wrap the stored values in a result and data
    // reply.
    preset.setPosition(1, false);
    preset.setOutputType("NDI");
    EXPECT_EQ(rec.events, (QStringList { "positionChanged(1,false)", "liveChanged(NDI)" }));
    QJsonObject position, output;
    preset.getPosition(position);
    preset.getOutputType(output);
    EXPECT_EQ(position,
        (QJsonObject { { "result", "ok" }, { "data", QJsonObject { { "select", 1 }, { "isFull", false } } } }));
    EXPECT_EQ(output, (QJsonObject { { "result", "ok" }, { "data", QJsonObject { { "select", "NDI" } } } }));

    // Reports whether the pair changed: repeating pvw 1 returns false, and moving to 2 returns
    // true again.
    EXPECT_TRUE(preset.setFromPosition("pvw", 1));
    EXPECT_FALSE(preset.setFromPosition("pvw", 1));
    EXPECT_TRUE(preset.setFromPosition("pvw", 2));
    QString id;
    int from = 0;
    preset.getFromPosition(id, from);
    EXPECT_EQ(id, "pvw");
    EXPECT_EQ(from, 2);
}
