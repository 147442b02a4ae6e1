/*
 * Checks how a Preset reads and writes its stored JSON: the common form, the window form chosen by
 * the exact mode "win_save", and the separate angle list. Helpers load fixtures from the test data
 * directory. A window file is read and written as the preset record under data plus an angles
 * array beside it. Nested objects can be edited by key path, so tests derive altered or older
 * files from a fixture. The tests cover byte-stable round trips, members only the window form
 * carries, reading that stops at the first missing key, lenient value parsing, the used list,
 * taking over another preset, and the per-position audio switch.
 */
#include "model/Preset.h"

#include "PresetRecorder.h"
#include "TestSupport.h"
#include "base/JsonFile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSharedPointer>

#include <functional>

namespace {

// Members the window form writes under videos and the common form leaves out.
const char* const kWindowOnly[] = { "modified", "from_id", "from_pos", "num_used", "num_min", "num_max" };

// A failed load is reported with the fixture's name, and whatever the loader returned is passed
// on.
QJsonObject fixture(const char* name)
{
    bool ok = false;
    QJsonObject obj = JsonFile::load(QString(PANOPTRA_TEST_DATA_DIR "/model/") + name, &ok);
    EXPECT_TRUE(ok) << name;
    return obj;
}

// Missing levels yield an empty object, since toObject on an absent value gives one.
QJsonObject windowPreset(const QJsonObject& windowFile)
{
    return windowFile.value("data").toObject().value("preset").toObject();
}

// A window file's layout part as the window stores it: the "win_save" form
// inside the record and the angle list beside it.
void readWindowFile(Preset& p, const QJsonObject& file)
{
    // The angles come after the record because angles for positions not yet created are ignored.
    p.readPreset(windowPreset(file), "win_save");
    p.readAngles(file.value("angles").toArray());
}

// Only data.preset and angles are replaced; every other key of the given file is kept, so whole
// files can be compared.
QJsonObject writeWindowFile(const Preset& p, QJsonObject file)
{
    QJsonObject data = file.value("data").toObject();
    data.insert("preset", p.writePreset("win_save"));
    file.insert("data", data);
    file.insert("angles", p.writeAngles());
    return file;
}

QByteArray bytes(const QString& path)
{
    QFile f(path);
    // An unopenable file gives empty bytes, which the round-trip test rejects.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QJsonObject videos(const QJsonObject& form)
{
    return form.value("videos").toObject();
}

QJsonObject position(const QJsonObject& form, int index)
{
    return videos(form).value("position").toArray().at(index).toObject();
}

// Applies edit to the object found under a path of keys ({} is the object itself).
QJsonObject edited(QJsonObject obj, const QStringList& path, const std::function<void(QJsonObject&)>& edit)
{
    if (path.isEmpty()) {
        edit(obj);
        return obj;
    }
    obj.insert(path.first(), edited(obj.value(path.first()).toObject(), path.mid(1), edit));
    return obj;
}

// Replaces only videos.position and keeps the rest of the form.
QJsonObject withPositions(const QJsonObject& form, const QJsonArray& positions)
{
    return edited(form, { "videos" }, [&](QJsonObject& o) { o.insert("position", positions); });
}

} // namespace

TEST(PresetFiles, BothStoredFormsRoundTripLosslesslyAndStably)
{
    testsupport::TempHome home;
    struct Case {
        const char* fixture;
        bool window;
    };
    // preset_1 is a common preset file; window_2 is a window file handled by the helpers above.
    for (const Case c : { Case { "preset_1.json", false }, Case { "window_2.json", true } }) {
        SCOPED_TRACE(c.fixture);
        const auto rewrite = [&](const QJsonObject& file) {
            Preset p;
            if (c.window) {
                readWindowFile(p, file);
                return writeWindowFile(p, file);
            }
            p.readPresetFile(file);
            return p.writePresetFile();
        };
        const QJsonObject original = fixture(c.fixture);
        const QJsonObject first = rewrite(original);
        // The first rewrite must equal the fixture, so no member is dropped, added or changed.
        EXPECT_EQ(first, original);

        const QString path1 = home.savePath() + "/first.json";
        const QString path2 = home.savePath() + "/second.json";
        ASSERT_TRUE(JsonFile::save(path1, first));
        // Saving, reloading and rewriting once more must give identical bytes, so the output is
        // already stable after one pass.
        ASSERT_TRUE(JsonFile::save(path2, rewrite(JsonFile::load(path1))));
        EXPECT_EQ(bytes(path1), bytes(path2));
        EXPECT_FALSE(bytes(path1).isEmpty());
    }
}

TEST(PresetFiles, OnlyTheWindowFormCarriesWindowMembers)
{
    Preset p;
    readWindowFile(p, fixture("window_2.json"));
    // Every mode other than exact "win_save" must give this same form.
    const QJsonObject common = p.writePreset("none");
    for (const char* mode : { "win_load", "Win_Save", "" }) // every other mode, letter case included
        EXPECT_EQ(p.writePreset(mode), common) << mode;
    for (const char* key : kWindowOnly)
        EXPECT_FALSE(videos(common).contains(key)) << key;
    EXPECT_FALSE(position(common, 2).contains("pvw_state"));
    // Only the window form keeps position 3's pvw tally flag.
    EXPECT_TRUE(position(p.writePreset("win_save"), 2).value("pvw_state").toBool());

    // A common form read as a window keeps the window's own members and
    // leaves the tally flags of the new positions clear.
    const QJsonObject before = videos(p.writePreset("win_save"));
    // This replaces the layout. The window members recorded in before must survive, since the
    // common form carries none of them.
    p.readPresetFile(fixture("preset_1.json"));
    const QJsonObject common2 = p.writePreset("none");
    p.readPreset(common2, "win_save");
    const QJsonObject after = p.writePreset("win_save");
    for (const char* key : kWindowOnly)
        EXPECT_EQ(videos(after).value(key), before.value(key)) << key;
    for (const QJsonValue& pos : videos(after).value("position").toArray()) {
        EXPECT_FALSE(pos.toObject().value("pvw_state").toBool());
        EXPECT_FALSE(pos.toObject().value("pgm_state").toBool());
    }
    // The mode is compared exactly: a differently cased one reads the common form only.
    Preset q;
    // Read as the common form, so num_min keeps a fresh preset's 0 rather than the fixture's
    // value.
    q.readPreset(windowPreset(fixture("window_2.json")), "WIN_SAVE");
    EXPECT_EQ(videos(q.writePreset("win_save")).value("num_min"), 0);
}

TEST(PresetFiles, ReadingStopsAtTheFirstMissingKeyKeepingWhatCameBefore)
{
    const QJsonObject file = fixture("preset_1.json");
    const QJsonArray given = videos(file).value("position").toArray();
    QJsonObject noName = given.at(1).toObject();
    noName.remove("stream_name");

    struct Case {
        const char* what;
        QJsonObject form;
        std::function<void(const QJsonObject& written)> check;
    };
    // Each case drops one required key. The checks show that values read before that key are
    // taken, that positions are emptied and refilled only as far as reading got, and that later
    // members keep window_2's values.
    const Case cases[] = {
        { "screen without isFull", edited(file, { "screen" }, [](QJsonObject& o) { o.remove("isFull"); }),
            [](const QJsonObject& w) {
                EXPECT_TRUE(videos(w).value("position").toArray().isEmpty());
                EXPECT_EQ(videos(w).value("layout_name"), "Studio A");
                EXPECT_EQ(w.value("live").toObject().value("select"), "ndi");
                EXPECT_EQ(w.value("screen").toObject().value("select"), 0); // not reached
            } },
        { "second position without stream_name",
            edited(file, { "videos" },
                [&](QJsonObject& o) {
                    // The element at index 1 lacks stream_name, so only the first element is read.
                    o.insert("position", QJsonArray { given.at(0), noName, given.at(2) });
                    // Set after the failing key so the check can tell whether the window members
                    // were read.
                    o.insert("num_min", 1);
                }),
            [](const QJsonObject& w) {
                const QJsonArray read = videos(w).value("position").toArray();
                ASSERT_EQ(read.size(), 1);
                EXPECT_EQ(read.at(0).toObject().value("id"), 1);
                EXPECT_EQ(videos(w).value("num_min"), 5); // the window members were not reached
            } },
        { "border without color", edited(file, { "globalState", "border" }, [](QJsonObject& o) { o.remove("color"); }),
            [](const QJsonObject& w) {
                const QJsonObject global = w.value("globalState").toObject();
                EXPECT_TRUE(global.value("center_cross").toBool()); // read before the border
                EXPECT_FALSE(global.value("border").toObject().value("enable").toBool());
                EXPECT_EQ(global.value("font").toObject().value("size"), 18);
                EXPECT_TRUE(videos(w).value("position").toArray().isEmpty());
                EXPECT_EQ(videos(w).value("layout_id"), "4");
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Preset p;
        // window_2 is loaded first, so members the failed read never reaches show window_2's
        // values.
        readWindowFile(p, fixture("window_2.json"));
        p.readPreset(c.form, "win_save");
        c.check(p.writePreset("win_save"));
    }
}

TEST(PresetFiles, PositionValuesAreReadLeniently)
{
    const QJsonObject file = fixture("preset_1.json");
    QJsonObject first = position(file, 0);
    first.remove("angle");
    QJsonObject later = position(file, 2);
    later.insert("id", 1); // the same id again: the later element wins
    later.insert("frameRate", "25");

    Preset p;
    p.readPresetFile(withPositions(file, { first, later }));
    const QJsonObject written = p.writePreset("none");
    // Two elements with id 1 collapse into one position holding the later element's values, such
    // as stream CAM-B (cam2).
    ASSERT_EQ(videos(written).value("position").toArray().size(), 1);
    EXPECT_EQ(position(written, 0).value("stream_id"), "CAM-B (cam2)");
    EXPECT_EQ(position(written, 0).value("frameRate"), 25.0); // a number written as text
    EXPECT_EQ(position(written, 0).value("angle"), 90); // restored by the file's angle list

    struct Rate {
        QJsonValue stored;
        double read;
    };
    // frameRate conversion: true reads as 1, non-numeric text and null read as 0, and a number
    // reads as itself.
    for (const Rate& r : { Rate { true, 1 }, Rate { "abc", 0 }, Rate { QJsonValue(), 0 }, Rate { 29.5, 29.5 } }) {
        QJsonObject pos = first;
        pos.insert("frameRate", r.stored);
        // Each pass reads into the same preset, replacing the positions of the pass before.
        p.readPreset(withPositions(file, { pos }), "none");
        EXPECT_EQ(position(p.writePreset("none"), 0).value("frameRate").toDouble(), r.read);
    }
}

TEST(PresetFiles, UsedListIsAListOfWindowIds)
{
    Preset fresh;
    const QJsonObject empty = fresh.writePreset("none");
    // A fresh preset writes an empty used string and an empty position array.
    EXPECT_EQ(videos(empty).value("layout_used"), "");
    EXPECT_EQ(videos(empty).value("position"), QJsonArray());

    // An empty stored list reads back as one empty id.
    Preset p;
    p.readPreset(empty, "none");
    p.setUsedState("3", true);
    // The leading comma is the empty id joined before 3.
    EXPECT_EQ(videos(p.writePreset("none")).value("layout_used"), ",3");
    EXPECT_TRUE(p.getLayoutJson().value("used").toBool());

    // Two adds need two removals: after one removal, id 3 is still listed and the preset still
    // counts as used. Removing the absent id 9 changes nothing.
    Preset q;
    q.setUsedState("3", true);
    q.setUsedState("3", true);
    q.setUsedState("3", false);
    EXPECT_EQ(videos(q.writePreset("none")).value("layout_used"), "3");
    EXPECT_TRUE(q.getLayoutJson().value("used").toBool());
    q.setUsedState("3", false);
    q.setUsedState("9", false);
    EXPECT_FALSE(q.getLayoutJson().value("used").toBool());
}

TEST(PresetFiles, LoadTakesOverAnotherPresetAndClearsTheMark)
{
    auto stored = QSharedPointer<Preset>::create();
    stored->readPresetFile(fixture("preset_1.json"));

    Preset window;
    readWindowFile(window, fixture("window_2.json"));
    // A source change sets the mark, so the test can see load clear it.
    window.setsource("OTHER", "1", 3);
    ASSERT_TRUE(window.getModified());

    // Takes the other preset's common members and angles, keeps the window's own members and
    // clears the mark.
    window.load(stored, "win_load");
    EXPECT_FALSE(window.getModified());
    EXPECT_EQ(window.writePreset("none"), stored->writePreset("none"));
    EXPECT_EQ(window.writeAngles(), stored->writeAngles());
    EXPECT_EQ(videos(window.writePreset("win_save")).value("num_min"), 5); // window members stay

    window.setModified(true);
    // A null preset loads nothing and leaves the mark as it was.
    window.load(nullptr, "win_load");
    EXPECT_TRUE(window.getModified());

    // Angles of unknown positions are ignored; none is created.
    window.readAngles({ QJsonObject { { "id", 9 }, { "angle", 90 } }, QJsonObject { { "id", 3 }, { "angle", 45 } } });
    // After the load, positions 1 to 3 exist: id 3 takes 45, id 9 is dropped, and the others keep
    // their angles.
    EXPECT_EQ(window.writeAngles(),
        (QJsonArray { QJsonObject { { "id", 1 }, { "angle", 90 } }, QJsonObject { { "id", 2 }, { "angle", 0 } },
            QJsonObject { { "id", 3 }, { "angle", 45 } } }));
}

TEST(PresetFiles, APositionsMuteIsStoredAndAFileWithoutItReadsHeard)
{
    testsupport::TempHome home; // pattern names are recorded in the source registry
    QJsonArray before; // the positions as a file written before the switch was stored
    // Strips audio_enable from every position of the fixture.
    for (const QJsonValue& pos : videos(fixture("preset_1.json")).value("position").toArray()) {
        QJsonObject p = pos.toObject();
        p.remove("audio_enable");
        before.append(p);
    }
    const QJsonObject oldFile = withPositions(fixture("preset_1.json"), before);

    // Muted as the control API does it, written in either stored form and
    // read back: the mute is told to the scene again and stays in the file.
    for (const char* mode : { "none", "win_save" }) {
        SCOPED_TRACE(mode);
        Preset p;
        p.readPresetFile(oldFile);
        p.setVideoRectOptions(3, "audio_enable", false);
        Preset restarted;
        // A new preset reads the form in the same mode, and changeAll then replays each position's
        // switch as a single state.
        restarted.readPreset(p.writePreset(mode), mode);
        PresetRecorder rec(restarted);
        restarted.changeAll("P", true);
        // Unmuted positions are announced too, with audio_enable true.
        EXPECT_TRUE(rec.events.contains("sendSingleState(3,audio_enable,false)")) << testing::PrintToString(rec.events);
        EXPECT_TRUE(rec.events.contains("sendSingleState(1,audio_enable,true)")) << testing::PrintToString(rec.events);
        const QJsonObject written = restarted.writePreset(mode);
        // Index 2 is position 3, and index 0 is position 1.
        EXPECT_EQ(position(written, 2).value("audio_enable"), false);
        EXPECT_EQ(position(written, 0).value("audio_enable"), true);
        // The replies keep their keys: the switch is no overlay flag.
        QJsonObject reply;
        restarted.getVideoRectOptions("P", 3, reply);
        EXPECT_FALSE(reply.value("data").toObject().contains("audio_enable"));
        EXPECT_FALSE(restarted.getControlState().contains("audio_enable"));
    }

    // Only a stored false mutes: an absent or mistyped value keeps the sound.
    struct Stored {
        QJsonValue value;
        bool heard;
    };
    // Undefined means the key is left out. Of these values, only boolean false reads as muted.
    for (const Stored& s : { Stored { QJsonValue(QJsonValue::Undefined), true }, Stored { false, false },
             Stored { true, true }, Stored { "false", true }, Stored { 0, true }, Stored { QJsonValue(), true } }) {
        SCOPED_TRACE(testing::PrintToString(s.value));
        QJsonObject pos = before.at(0).toObject();
        if (!s.value.isUndefined())
            pos.insert("audio_enable", s.value);
        Preset p;
        p.readPresetFile(withPositions(oldFile, { pos }));
        // writePresetFile writes the switch even when the file had none.
        EXPECT_EQ(position(p.writePresetFile(), 0).value("audio_enable"), s.heard);
    }
}
