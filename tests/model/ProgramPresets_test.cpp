// The presets of a program: made from templates, listed, renamed, put on
// windows, saved from them, saved under a new name and removed.
#include "ProgramFixture.h"
#include "model/LayoutTemplate.h"
#include "model/Preset.h"

#include <gtest/gtest.h>

namespace {

// Collects each listed preset's layout_id in the order the program's list gives them, so that the
// tests can check that order.
QStringList listedIds(const ProjectObject& program)
{
    QStringList ids;
    for (const QJsonValue& v : program.getLayoutList().value("data").toArray())
        ids << v.toObject().value("layout_id").toString();
    return ids;
}

// Reads the "used" flag from the stored preset itself, not from the list that listedUsed reads.
bool used(const ProjectObject& program, const QString& layout_id)
{
    return program.getPreset(layout_id)->getLayoutJson().value("used").toBool();
}

// layout_id -> "used", as the program lists its presets.
QMap<QString, bool> listedUsed(const ProjectObject& program)
{
    QMap<QString, bool> used;
    for (const QJsonValue& v : program.getLayoutList().value("data").toArray())
        used.insert(v.toObject().value("layout_id").toString(), v.toObject().value("used").toBool());
    return used;
}

// Builds the request body of addLayout; template "6" gives a preset with a single position, as the
// first test checks.
QJsonObject add(const QString& name, const QString& template_id = "6")
{
    return { { "name", name }, { "template_id", template_id } };
}

TEST(ProgramPresets, MadeFromTemplatesListedRenamedAndRemoved)
{
    ProgramFixture p("31");
    ProjectObject& program = p.program;
    QString msg;
    ASSERT_TRUE(program.addLayout(add("Full"), msg));
    const QJsonObject full = program.getPreset("1")->getLayoutJson();
    EXPECT_EQ(full.value("name"), "Full");
    EXPECT_EQ(full.value("layout_count"), 1);
    EXPECT_EQ(full.value("position").toArray().size(), 1);

    // A duplicate name is refused even with a different template, and the refusal sets msg.
    EXPECT_FALSE(program.addLayout(add("Full", "2"), msg));
    EXPECT_EQ(msg, "preset.nameError");
    msg.clear();
    // A request without template_id is refused with msg left empty, which is why msg is cleared
    // first.
    EXPECT_FALSE(program.addLayout({ { "name", "No template" } }, msg));
    EXPECT_EQ(msg, "");
    ASSERT_TRUE(program.addLayout(add("Quad", "2"), msg));
    EXPECT_TRUE(program.getPreset("3")) << "a refused name still used up id 2";
    EXPECT_FALSE(program.getPreset("2"));
    // The preset's count of positions is taken from its template.
    EXPECT_EQ(program.getPreset("3")->getLayoutJson().value("layout_count"), LayoutTemplate().getLayoutCount("2"));
    // An unknown template is refused but still uses up id "4", which is why the loop below makes
    // "5" to "10".
    EXPECT_FALSE(program.addLayout(add("Unknown template", "99"), msg));
    EXPECT_FALSE(program.getPreset("4")) << "nothing is made of no template";
    for (int i = 5; i <= 10; ++i)
        ASSERT_TRUE(program.addLayout(add(QString("P%1").arg(i)), msg));
    // The list is in the text order of the ids, so "10" sorts between "1" and "3".
    EXPECT_EQ(listedIds(program).mid(0, 3), QStringList({ "1", "10", "3" }));

    // Renaming: to its own name is fine, to another preset's name is not.
    EXPECT_TRUE(program.setLayoutName("1", { { "name", "Full" } }, msg));
    msg.clear();
    EXPECT_FALSE(program.setLayoutName("1", { { "name", "Quad" } }, msg));
    EXPECT_EQ(msg, "preset.nameError");
    EXPECT_TRUE(program.setLayoutName("1", { { "name", "Whole" } }, msg));
    EXPECT_EQ(program.getPreset("1")->getLayoutName(), "Whole");
    EXPECT_TRUE(program.addLayout(add("Full"), msg)) << "the old name is free again";
    // There is no preset "2", and a request without a name is refused as well.
    EXPECT_FALSE(program.setLayoutName("2", { { "name", "X" } }, msg));
    EXPECT_FALSE(program.setLayoutName("1", {}, msg));

    // A preset a window shows cannot go; one no window shows can.
    ASSERT_TRUE(program.setLayout("1", "3"));
    msg.clear();
    EXPECT_FALSE(program.removeLayout("3", msg));
    EXPECT_EQ(msg, "这个预设正在使用中");
    EXPECT_TRUE(program.getPreset("3"));
    msg.clear();
    // A preset that never existed is refused without a message.
    EXPECT_FALSE(program.removeLayout("2", msg));
    EXPECT_EQ(msg, "");
    ASSERT_TRUE(program.removeLayout("1", msg));
    EXPECT_FALSE(program.getPreset("1"));
    EXPECT_TRUE(program.addLayout(add("Whole"), msg)) << "its name went with it";
}

TEST(ProgramPresets, PutOnWindowsSavedFromThemAndSavedAsNew)
{
    ProgramFixture p("32");
    ProjectObject& program = p.program;
    QString msg;
    ASSERT_TRUE(program.addLayout(add("Full"), msg)); // "1"
    ASSERT_TRUE(program.addLayout(add("Quad", "2"), msg)); // "2"

    // An unknown window or an unknown preset is refused, and the window is left with no preset.
    EXPECT_FALSE(program.setLayout("9", "1"));
    EXPECT_FALSE(program.setLayout("1", "9"));
    EXPECT_EQ(p.win("1").getLayoutId(), "");

    ASSERT_TRUE(program.setLayout("1", "1"));
    ASSERT_TRUE(program.setLayout("1", "1")) << "the same preset again";
    EXPECT_EQ(p.win("1").getLayoutId(), "1");
    // Applying a preset clears the window's modified flag.
    EXPECT_FALSE(p.win("1").getModified());
    EXPECT_TRUE(used(program, "1"));
    EXPECT_FALSE(p.win("1").isStarted()) << "the program is stopped";
    ASSERT_TRUE(program.setLayout("1", "2"));
    // Once window 1 moves to preset "2", preset "1" is no longer marked used.
    EXPECT_FALSE(used(program, "1")) << "the window was listed once";
    EXPECT_TRUE(used(program, "2"));
    // Windows start only when the program is running, and they start when a preset is applied.
    program.setStatus(true);
    ASSERT_TRUE(program.setLayout("1", "1"));
    EXPECT_TRUE(p.win("1").isStarted());

    // Changing the window's layout leaves the preset; saving copies it back.
    const QJsonObject stored = program.getPreset("1")->getLayoutJson();
    // Two half-width positions, where preset "1" has one full position.
    const QJsonObject changed { { "pro_id", "32" }, { "win_id", "1" }, { "layout_id", "1" },
        { "position",
            QJsonArray { QJsonObject { { "id", 1 }, { "number", 1 }, { "type", "" }, { "z_index", 0 }, { "x", 0 },
                             { "y", 0 }, { "width", 50 }, { "height", 100 } },
                QJsonObject { { "id", 2 }, { "number", 2 }, { "type", "" }, { "z_index", 1 }, { "x", 50 }, { "y", 0 },
                    { "width", 50 }, { "height", 100 } } } } };
    // A request without win_id is refused, and so is one naming an unknown window.
    EXPECT_FALSE(program.modifyLayout({ { "layout_id", "1" } }, msg));
    EXPECT_FALSE(program.modifyLayout({ { "win_id", "9" } }, msg));
    ASSERT_TRUE(program.modifyLayout(changed, msg));
    EXPECT_TRUE(p.win("1").getModified());
    EXPECT_EQ(program.getPreset("1")->getLayoutJson(), stored);
    // Saving copies the window's current positions into its preset, so the preset now has two.
    ASSERT_TRUE(program.saveLayout({ { "win_id", "1" } }, msg));
    EXPECT_FALSE(p.win("1").getModified());
    EXPECT_EQ(program.getPreset("1")->getLayoutJson().value("position").toArray().size(), 2);
    EXPECT_FALSE(program.saveLayout({ { "win_id", "pvw" } }, msg)) << "the bus shows no stored preset";

    // Saved as new: from another preset when named, else from the window.
    ASSERT_TRUE(program.resaveLayout("1", { { "name", "Copy of Quad" }, { "layout_id", "2" } }, msg));
    EXPECT_EQ(program.getPreset("3")->getLayoutJson().value("position"),
        program.getPreset("2")->getLayoutJson().value("position"));
    EXPECT_EQ(program.getPreset("3")->getLayoutId(), "3");
    EXPECT_EQ(program.getPreset("3")->getLayoutName(), "Copy of Quad");
    // With an empty layout_id, the copy takes the positions window 1 has saved, which are two.
    ASSERT_TRUE(program.resaveLayout("1", { { "name", "From window" }, { "layout_id", "" } }, msg));
    EXPECT_EQ(program.getPreset("4")->getLayoutJson().value("position").toArray().size(), 2);
    EXPECT_EQ(p.win("1").getLayoutId(), "1") << "the window keeps its preset";
    msg.clear();
    EXPECT_FALSE(program.resaveLayout("1", { { "name", "Quad" } }, msg));
    EXPECT_EQ(msg, "preset.nameError");
    // An unknown window is refused and no id "5" is made.
    EXPECT_FALSE(program.resaveLayout("9", { { "name", "Nobody" }, { "layout_id", "7" } }, msg));
    EXPECT_FALSE(program.getPreset("5"));
}

// The list says which presets the windows show, and says the same after a
// restart: the changes are stored as the request layer has them stored, and
// the program comes back in the order the application loads it.
TEST(ProgramPresets, ListedUsedIsWhatTheWindowsShowBeforeAndAfterARestart)
{
    ProgramFixture p("33");
    ProjectObject& program = p.program;
    QString msg, made;
    // Each change is followed by the notification the request layer sends, so that it is stored
    // before the restart below.
    for (const QString name : { "Full", "Quad" }) {
        ASSERT_TRUE(program.addLayout(add(name, name == "Full" ? "6" : "2"), msg, &made)); // "1", "2"
        program.onPresetChanged(PRESET_ADD, made);
    }
    ASSERT_TRUE(program.setLayout("1", "1"));
    program.onGridChanged(GRID_SET_LAYOUT, "1");
    // Copies of what window 1 shows, and of a preset no window shows.
    ASSERT_TRUE(program.resaveLayout("1", { { "name", "From window" }, { "layout_id", "" } }, msg, &made)); // "3"
    program.onGridChanged(GRID_RESAVE_LAYOUT, "1", made);
    ASSERT_TRUE(program.resaveLayout("1", { { "name", "From Full" }, { "layout_id", "1" } }, msg, &made)); // "4"
    program.onGridChanged(GRID_RESAVE_LAYOUT, "1", made);
    // Only preset "1" is shown; the copies "3" and "4" are on no window.
    const QMap<QString, bool> expected { { "1", true }, { "2", false }, { "3", false }, { "4", false } };
    EXPECT_EQ(listedUsed(program), expected);

    // The record written here and the files under the program's path are all the restarted program
    // has to go on.
    QJsonObject record;
    program.write(record);
    program.destroy();
    ProjectObject restarted;
    restarted.read(record);
    restarted.setPath(program.getPath());
    // The restart follows this order: read, path, load, missing windows, audio mixers, then
    // windows.
    ASSERT_TRUE(restarted.load());
    restarted.makeMissingWindows();
    restarted.createAudioMixers();
    restarted.createWindows();
    EXPECT_EQ(restarted.getWinLayoutId("1"), "1");
    EXPECT_EQ(listedUsed(restarted), expected);
    msg.clear();
    // Preset "1" is still shown after the restart and so cannot be removed, while copy "3" can.
    EXPECT_FALSE(restarted.removeLayout("1", msg));
    EXPECT_TRUE(restarted.removeLayout("3", msg));
    restarted.destroy();
}

} // namespace
