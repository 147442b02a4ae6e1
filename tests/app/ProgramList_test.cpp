// The controller's program list: "programs.json" and the program folders,
// loading at start (with the removal of stray folders), adding and removing
// programs and windows, program ids, and shutdown. Each test makes its own
// controller on a temporary HOME; a "restart" is a new controller loading the
// same folder.
#include "app/BaseConfig.h"

#include "../ndi/NdiTestKit.h"
#include "HeldWakeUps.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "base/BusIds.h"
#include "base/Globals.h"
#include "base/JsonFile.h"
#include "media/GlobalData.h"
#include "model/MyTimer.h"
#include "model/ProjectObject.h"
#include "model/WindowObject.h"
#include "output/AudioOutputMixer.h"
#include "output/MediaOutputManager.h"
#include "output/NdiOutputStream.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>

#include <optional>

namespace {

QString listPath()
{
    return g_savePath + "/programs.json";
}

QString folderOf(const QString& pro_id)
{
    return g_savePath + "/programs/program_" + pro_id;
}

QJsonObject programBody(const QString& name, double fps = 50)
{
    return { { "name", name }, { "frameRate", fps },
        { "resolution", QJsonObject { { "width", 1920 }, { "height", 1080 }, { "index", 1 }, { "aspect", 1.5 } } } };
}

// Adds a program the way the request layer does: the add, then the save.
QString addAndSave(BaseConfig& controller, const QString& name)
{
    if (!controller.addProgram(programBody(name), QString()))
        return QString();
    QString pro_id = QString::number(controller.getLastProId());
    controller.onProgramChanged(PROGRAM_ADD, pro_id);
    controller.waitForSaves();
    return pro_id;
}

QJsonObject record(const QString& pro_id, const QString& name)
{
    return { { "pro_id", pro_id }, { "name", name }, { "status", false }, { "frameRate", 25 }, { "width", 1280 },
        { "height", 720 }, { "index", 1 }, { "aspect", 1.5 }, { "take_time", 0 }, { "take_select", 1 } };
}

void writeList(const QJsonArray& records)
{
    ASSERT_TRUE(JsonFile::save(listPath(), QJsonObject { { "data", records } }));
}

// A program folder with one window file, as a saved program leaves it.
void makeFolder(const QString& id)
{
    WindowObject window;
    window.setWinParams(id, "P" + id, "1", "Main", 1280, 720, 25);
    QJsonObject file;
    window.write(file);
    ASSERT_TRUE(JsonFile::save(folderOf(id) + "/windows/window_1.json", file));
}

QStringList folders()
{
    QStringList names = QDir(g_savePath + "/programs").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

QStringList listedIds()
{
    QStringList ids;
    for (const QJsonValue& v : JsonFile::load(listPath()).value("data").toArray())
        ids << v.toObject().value("pro_id").toString();
    return ids;
}

QStringList asideFiles()
{
    return QDir(g_savePath).entryList({ "programs.json.bad-*" }, QDir::Files);
}

// Every file under the settings folder with its content.
QMap<QString, QByteArray> snapshot()
{
    QMap<QString, QByteArray> files;
    QDirIterator it(g_savePath, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        file.open(QIODevice::ReadOnly);
        files.insert(it.filePath(), file.readAll());
    }
    return files;
}

TEST(ProgramList, AddedProgramIsStoredAndComesBackAfterARestart)
{
    testsupport::TempHome home;
    {
        BaseConfig controller;
        controller.load();
        ASSERT_TRUE(controller.addProgram(programBody("Evening"), QString()));
        // The add marks the list and the program's folder itself; the saver
        // writes them on its own thread.
        controller.waitForSaves();

        const QJsonObject list = JsonFile::load(listPath());
        EXPECT_EQ(list,
            QJsonObject({ { "data",
                QJsonArray { QJsonObject { { "pro_id", "1" }, { "name", "Evening" }, { "status", false },
                    { "frameRate", 50 }, { "width", 1920 }, { "height", 1080 }, { "index", 1 }, { "aspect", 1.5 },
                    { "take_time", 0 }, { "take_select", 1 }, { "windows", QJsonArray { "1", "pgm", "pvw" } } } } } }));
        EXPECT_EQ(QDir(folderOf("1") + "/windows").entryList(QDir::Files),
            QStringList({ "window_1.json", "window_pgm.json", "window_pvw.json" }));
        EXPECT_FALSE(QDir(folderOf("1") + "/presets").exists());
        const QJsonObject main = JsonFile::load(folderOf("1") + "/windows/window_1.json").value("data").toObject();
        EXPECT_EQ(main.value("name").toString(), "Main");
        EXPECT_EQ(main.value("pro_name").toString(), "Evening");
        EXPECT_EQ(main.value("frameRate").toDouble(), 50.0);
        controller.destroy();
    }

    BaseConfig restarted;
    restarted.load();
    EXPECT_EQ(restarted.programIds(), QStringList({ "1" }));
    EXPECT_EQ(restarted.getLastProId(), 1);
    QSharedPointer<ProjectObject> program = restarted.getProgram("1");
    ASSERT_TRUE(program);
    EXPECT_EQ(program->getName(), "Evening");
    EXPECT_EQ(program->getPath(), folderOf("1"));
    restarted.openWindows();
    for (const char* id : { "1", "pgm", "pvw" }) {
        ASSERT_TRUE(program->getWindow(id)) << id;
        EXPECT_TRUE(program->getWindow(id)->getRenderer()) << id;
        EXPECT_EQ(program->getWindow(id)->getTickTimer()->frameRate(), 50.0) << id;
    }
    EXPECT_FALSE(program->getWindow("2")) << "a stored program gets no new window";
    EXPECT_EQ(addAndSave(restarted, "Late"), "2");
    EXPECT_EQ(listedIds(), QStringList({ "1", "2" }));
    restarted.destroy();
}

TEST(ProgramList, StrayFoldersGoOnlyAfterAGoodListAndOtherwiseTheFoldersAreReadBack)
{
    struct Case {
        const char* what;
        std::optional<QByteArray> list; // none: no file
        QStringList loaded;
        QStringList remaining;
        int lastProId;
        bool movedAside;
    };
    const QByteArray good
        = QJsonDocument(QJsonObject { { "data", QJsonArray { record("1", "One"), record("3", "Three") } } }).toJson();
    const QStringList all { "program_0", "program_1", "program_2", "program_3", "program_pvw", "program_x" };
    const QStringList kept { "program_0", "program_1", "program_3", "program_x" };
    // Without a list read whole, every program folder is read back instead.
    const QStringList readBack { "1", "2", "3" };
    const std::vector<Case> cases {
        { "good list", good, { "1", "3" }, kept, 3, false },
        { "no list", std::nullopt, readBack, all, 3, false },
        { "not JSON", QByteArray("this is no list"), readBack, all, 3, true },
        { "truncated", good.left(good.size() / 2), readBack, all, 3, true },
        { "empty file", QByteArray(), readBack, all, 3, true },
        { "no data array", QByteArray(R"({"programs": []})"), readBack, all, 3, true },
        { "data not an array", QByteArray(R"({"data": {"pro_id": "1"}})"), readBack, all, 3, true },
        { "top level array", QByteArray("[]"), readBack, all, 3, true },
    };
    for (const Case& c : cases) {
        testsupport::TempHome home;
        for (const char* id : { "0", "1", "2", "3", "pvw", "x" })
            makeFolder(id);
        if (c.list) {
            ASSERT_TRUE(testsupport::writeFile(listPath(), *c.list));
        }

        BaseConfig controller;
        controller.load();
        EXPECT_EQ(controller.programIds(), c.loaded) << c.what;
        EXPECT_EQ(folders(), c.remaining) << c.what;
        EXPECT_EQ(controller.getLastProId(), c.lastProId) << c.what;
        EXPECT_EQ(asideFiles().size(), c.movedAside ? 1 : 0) << c.what;
        if (c.movedAside) {
            QFile aside(g_savePath + "/" + asideFiles().value(0));
            ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
            EXPECT_EQ(aside.readAll(), *c.list) << c.what << ": the unreadable list is kept as it was";
        }
        // A list read back replaces the one that was missing or unreadable.
        controller.waitForSaves();
        if (!c.list || c.movedAside) {
            EXPECT_EQ(listedIds(), c.loaded) << c.what;
        }
        for (const QString& id : c.loaded) {
            EXPECT_TRUE(controller.getProgram(id)->getWindow("1")) << c.what << ": windows of " << qPrintable(id);
            if (!c.list || c.movedAside) {
                EXPECT_EQ(controller.getProgram(id)->getName(), "P" + id) << c.what << ": read back";
            }
        }

        // A new program never lands on a folder that is still there.
        EXPECT_EQ(addAndSave(controller, "New"), QString::number(c.lastProId + 1)) << c.what;
        EXPECT_EQ(listedIds(), c.loaded + QStringList { QString::number(c.lastProId + 1) }) << c.what;
    }
}

TEST(ProgramList, AFolderThatCannotBeReadBackIsKeptAcrossStartsUntilItCanBe)
{
    testsupport::TempHome home;
    makeFolder("1");
    ASSERT_TRUE(testsupport::writeFile(folderOf("2") + "/windows/window_1.json", "{\"data\": {\"pro_"));
    {
        BaseConfig controller;
        controller.load();
        EXPECT_EQ(controller.programIds(), QStringList({ "1" }));
        controller.waitForSaves();
        EXPECT_EQ(listedIds(), QStringList({ "1" }));
        EXPECT_EQ(JsonFile::load(listPath()).value("kept").toArray(), QJsonArray({ "2" }));
        // Its id stays taken.
        EXPECT_EQ(addAndSave(controller, "New"), "3");
    }
    {
        // The list is whole now, and names the folder as kept, not a stray.
        BaseConfig controller;
        controller.load();
        EXPECT_EQ(controller.programIds(), QStringList({ "1", "3" }));
        EXPECT_EQ(folders(), QStringList({ "program_1", "program_2", "program_3" }));
    }
    // Mended, it is read back at the next start and leaves the kept ones.
    ASSERT_TRUE(QFile::remove(folderOf("2") + "/windows/window_1.json"));
    makeFolder("2");
    BaseConfig controller;
    controller.load();
    EXPECT_EQ(controller.programIds(), QStringList({ "1", "2", "3" }));
    controller.waitForSaves();
    EXPECT_EQ(listedIds(), QStringList({ "1", "2", "3" }));
    EXPECT_FALSE(JsonFile::load(listPath()).contains("kept"));
}

TEST(ProgramList, DamagedStateFilesAreSetAsideAndTheirObjectsLeftOut)
{
    struct Case {
        const char* file;
        QByteArray text;
    };
    WindowObject second;
    second.setWinParams("1", "P1", "2", "Second", 1280, 720, 25);
    QJsonObject secondFile;
    second.write(secondFile);
    const QByteArray whole = QJsonDocument(secondFile).toJson();
    for (const Case& c :
        { Case { "windows/window_2.json", whole.left(whole.size() / 2) }, Case { "windows/window_2.json", "{}" },
            Case { "presets/preset_1.json", "\x01\xfe garbage" }, Case { "windows/window_pvw.json", "" } }) {
        testsupport::TempHome home;
        writeList({ record("1", "One") });
        makeFolder("1");
        const QString path = folderOf("1") + "/" + c.file;
        ASSERT_TRUE(testsupport::writeFile(path, c.text));

        BaseConfig controller;
        controller.load();
        const QSharedPointer<ProjectObject> program = controller.getProgram("1");
        ASSERT_TRUE(program) << c.file;
        EXPECT_TRUE(program->getWindow("1")) << c.file;
        EXPECT_FALSE(program->getWindow("2")) << c.file;
        EXPECT_EQ(program->getLayoutList().value("data").toArray(), QJsonArray()) << c.file;
        // Its id stays taken: a new window or preset does not write over the one set aside.
        EXPECT_EQ(program->getLastWinId(), QLatin1String(c.file) == "windows/window_2.json" ? 2 : 1) << c.file;
        controller.waitForSaves();
        const QFileInfo file(path);
        const QStringList aside = file.dir().entryList({ file.fileName() + ".bad-*" }, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << c.file;
        QFile kept(file.dir().filePath(aside.first()));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), c.text) << c.file;
        // A bus window comes back as a new program's has it, and is stored.
        EXPECT_TRUE(program->getWindow("pvw")) << c.file;
        EXPECT_EQ(file.exists(), QLatin1String(c.file) == "windows/window_pvw.json") << c.file;
    }
}

// Every program is made with its two buses and its window "Main". A start
// that finds one of them gone (its file was held when a stop came during the
// add, or was lost since) makes it afresh as an add makes it, stores it and
// says so once; the start after that finds it and says nothing.
TEST(ProgramList, AStartMakesAMissingBusOrMainWindowAfreshStoresItAndSaysSoOnce)
{
    const QStringList made { "1", "pgm", "pvw" };
    for (const QStringList& missing :
        std::vector<QStringList> { { "pvw" }, { "pgm" }, { "1" }, { "1", "pgm", "pvw" } }) {
        const std::string what = missing.join(',').toStdString();
        testsupport::TempHome home;
        {
            BaseConfig controller;
            controller.load();
            ASSERT_EQ(addAndSave(controller, "Evening"), "1");
            controller.destroy();
        }
        const QString windows = folderOf("1") + "/windows/window_";
        const QMap<QString, QByteArray> added = snapshot();
        for (const QString& id : missing)
            ASSERT_TRUE(QFile::remove(windows + id + ".json")) << what;

        // A start in the application's order; how many of its lines name each window's file.
        const auto start = [&] {
            testsupport::LogCapture log;
            BaseConfig controller;
            controller.load();
            controller.openWindows();
            const QSharedPointer<ProjectObject> program = controller.getProgram("1");
            EXPECT_TRUE(controller.waitForSaves()) << what;
            QMap<QString, int> named;
            for (const QString& id : made) {
                const QSharedPointer<WindowObject> window = program ? program->getWindow(id) : nullptr;
                EXPECT_TRUE(window && window->getRenderer()) << what << ": " << qPrintable(id);
                named[id] = int(log.lines().filter(windows + id + ".json").size());
            }
            controller.destroy();
            return named;
        };
        QMap<QString, int> named = start();
        for (const QString& id : made)
            EXPECT_EQ(named[id], missing.contains(id) ? 1 : 0) << what << ": lines naming window " << qPrintable(id);
        // Stored as an add stores it: the same files, the same list.
        EXPECT_EQ(snapshot(), added) << what;

        named = start();
        for (const QString& id : made)
            EXPECT_EQ(named[id], 0) << what << ": the second start names window " << qPrintable(id);
    }
}

// A window the operator removed is gone for good, even the program's last
// one of its own: its record lists the windows it has, which tells such a
// program from one whose window was lost.
TEST(ProgramList, AWindowTheOperatorRemovedStaysRemovedAcrossRestarts)
{
    testsupport::TempHome home;
    {
        BaseConfig controller;
        controller.load();
        controller.openWindows();
        ASSERT_EQ(addAndSave(controller, "Evening"), "1");
        ASSERT_TRUE(controller.removeWindow("1", { { "win_id", "1" }, { "session_id", "" } }));
        ASSERT_TRUE(controller.waitForSaves());
        controller.destroy();
    }
    ASSERT_FALSE(QFile::exists(folderOf("1") + "/windows/window_1.json"));
    for (int start = 1; start <= 2; ++start) {
        testsupport::LogCapture log;
        BaseConfig controller;
        controller.load();
        controller.openWindows();
        EXPECT_TRUE(controller.waitForSaves());
        const QSharedPointer<ProjectObject> program = controller.getProgram("1");
        ASSERT_TRUE(program);
        EXPECT_TRUE(program->getWindow("pvw") && program->getWindow("pgm") && !program->getWindow("1"))
            << "start " << start;
        EXPECT_EQ(QDir(folderOf("1") + "/windows").entryList(QDir::Files),
            QStringList({ "window_pgm.json", "window_pvw.json" }))
            << "start " << start;
        EXPECT_TRUE(log.lines().filter("is missing").isEmpty()) << "start " << start;
        controller.destroy();
    }
}

// An add stored as accepted, the process stopped before any of its windows
// was: its record names them, and the start makes them all.
TEST(ProgramList, AnAddStoppedBeforeItsWindowsWereStoredGetsThemAllAtTheNextStart)
{
    testsupport::TempHome home;
    ProjectObject accepted;
    accepted.setParams("2", "Late", 1280, 720, 25.0);
    QJsonObject record;
    accepted.writeAccepted(record);
    writeList({ record });
    BaseConfig controller;
    controller.load();
    controller.openWindows();
    EXPECT_TRUE(controller.waitForSaves());
    const QSharedPointer<ProjectObject> program = controller.getProgram("2");
    ASSERT_TRUE(program);
    for (const char* id : { "1", "pgm", "pvw" })
        EXPECT_TRUE(program->getWindow(id) && QFile::exists(folderOf("2") + "/windows/window_" + id + ".json")) << id;
    controller.destroy();
}

TEST(ProgramList, RecordsKeepTheirValuesAndBadIdsAreSkipped)
{
    testsupport::TempHome home;
    QJsonObject partial = record("1", "Kept");
    partial.remove("take_select");
    partial.remove("width");
    partial.insert("frameRate", 60);
    writeList({ partial, QJsonObject { { "pro_id", "/../../2" }, { "name", "Up" } },
        QJsonObject { { "pro_id", "" }, { "name", "Empty" } }, QJsonObject { { "pro_id", 5 }, { "name", "Number" } },
        QJsonObject { { "pro_id", "1a" }, { "name", "Mixed" } }, QJsonObject { { "name", "No id" } },
        record("1", "Repeated") });
    makeFolder("1");
    // What the skipped ids would name as folders.
    QDir().mkpath(g_savePath + "/programs/program_..");
    QDir().mkpath(g_savePath + "/programs/program_");
    QDir().mkpath(g_savePath + "/2");
    makeFolder("1a");

    BaseConfig controller;
    controller.load();
    EXPECT_EQ(controller.programIds(), QStringList({ "1" }));
    EXPECT_TRUE(QDir(g_savePath + "/2").exists());
    EXPECT_TRUE(QDir(folderOf("1a")).exists());
    EXPECT_TRUE(QDir(folderOf("..")).exists());

    // The next save keeps the id and every stored value; only the missing
    // members take their defaults.
    controller.saveProgramList();
    QJsonObject expected = partial;
    expected.insert("take_select", 1);
    expected.insert("width", 1280);
    // The folder held only its window "Main": the start made its buses.
    expected.insert("windows", QJsonArray { "1", "pgm", "pvw" });
    EXPECT_EQ(JsonFile::load(listPath()), QJsonObject({ { "data", QJsonArray { expected } } }));

    // A removal never reaches a folder through an id that is no program id,
    // nor the folder of a program that still exists.
    controller.onProgramChanged(PROGRAM_REMOVE, "../..");
    controller.onProgramChanged(PROGRAM_REMOVE, "1");
    controller.waitForSaves();
    EXPECT_TRUE(QDir(g_savePath + "/programs").exists());
    EXPECT_TRUE(QDir(folderOf("1")).exists());
    EXPECT_EQ(listedIds(), QStringList({ "1" }));
}

TEST(ProgramList, ProgramIdsAreNeverReused)
{
    testsupport::TempHome home;
    // Program 5 is listed without a folder; it still holds its id.
    writeList({ record("5", "Listed") });
    BaseConfig controller;
    controller.load();
    EXPECT_EQ(controller.getLastProId(), 5);

    // A folder that appeared meanwhile is skipped too.
    makeFolder("6");
    EXPECT_EQ(addAndSave(controller, "A"), "7");

    // Failed adds: a missing member takes no id; a taken name or an
    // incomplete resolution uses one up (and the name stays taken).
    EXPECT_FALSE(controller.addProgram({ { "name", "B" }, { "frameRate", 25 } }, QString()));
    EXPECT_FALSE(controller.addProgram({ { "name", 7 }, { "frameRate", 25 }, { "resolution", 1 } }, QString()));
    EXPECT_EQ(controller.getLastProId(), 7);
    EXPECT_FALSE(controller.addProgram(programBody("A"), QString()));
    EXPECT_EQ(controller.getLastProId(), 8);
    QJsonObject incomplete = programBody("C");
    incomplete.insert("resolution", QJsonObject { { "width", 1280 } });
    EXPECT_FALSE(controller.addProgram(incomplete, QString()));
    EXPECT_FALSE(controller.addProgram(programBody("C"), QString()));
    EXPECT_EQ(addAndSave(controller, "D"), "11");
    EXPECT_EQ(controller.programIds(), QStringList({ "11", "5", "7" }));

    // A removed program's id is not given out again within the run.
    ASSERT_TRUE(controller.removeProgram("11", QString()));
    controller.onProgramChanged(PROGRAM_REMOVE, "11");
    EXPECT_EQ(addAndSave(controller, "E"), "12");
    controller.destroy();
}

TEST(ProgramList, RemovingProgramsAndWindows)
{
    testsupport::TempHome home;
    BaseConfig controller;
    controller.load();
    const QString first = addAndSave(controller, "First");
    const QString second = addAndSave(controller, "Second");

    QString refusal;
    EXPECT_FALSE(controller.removeProgram("9", QString()));
    EXPECT_FALSE(controller.addWindow("9", QJsonObject(), refusal));
    EXPECT_FALSE(controller.removeWindow("9", QJsonObject()));

    // A window added through the controller is saved by the program's slot.
    const QJsonObject window { { "win_id", "" }, { "name", "Side" }, { "frameRate", 25 },
        { "resolution", QJsonObject { { "width", 1280 }, { "height", 720 }, { "index", 1 }, { "aspect", 1.5 } } } };
    ASSERT_TRUE(controller.addWindow(first, window, refusal)) << refusal.toStdString();
    QSharedPointer<ProjectObject> program = controller.getProgram(first);
    program->onWindowChanged(WINDOW_ADD, "2");
    controller.waitForSaves();
    EXPECT_TRUE(QFile::exists(folderOf(first) + "/windows/window_2.json"));
    ASSERT_TRUE(controller.removeWindow(first, { { "win_id", "2" }, { "session_id", "s" } }));
    program->onWindowChanged(WINDOW_REMOVE, "2");
    controller.waitForSaves();
    EXPECT_FALSE(program->getWindow("2"));
    EXPECT_FALSE(QFile::exists(folderOf(first) + "/windows/window_2.json"));

    ASSERT_TRUE(controller.removeProgram(first, QString()));
    EXPECT_FALSE(controller.getProgram(first));
    EXPECT_TRUE(QDir(folderOf(first)).exists()) << "the folder goes with the save that follows";
    controller.onProgramChanged(PROGRAM_REMOVE, first);
    controller.waitForSaves();
    EXPECT_FALSE(QDir(folderOf(first)).exists());
    EXPECT_EQ(listedIds(), QStringList({ second }));
    // The name is free again.
    EXPECT_EQ(addAndSave(controller, "First"), "3");
    controller.destroy();
}

// A start in the application's order: the source registry, then the
// programs, then their windows.
void start(BaseConfig& controller)
{
    GlobalData::instance()->load();
    controller.load();
    controller.openWindows();
}

// A window of the program in four empty tiles numbered 1 to 4.
void layFourTiles(ProjectObject& program, const QString& win_id)
{
    ASSERT_TRUE(program.getWindow(win_id));
    QJsonArray positions;
    for (int id = 1; id <= 4; ++id)
        positions.append(QJsonObject { { "id", id }, { "number", id }, { "type", "" }, { "z_index", id - 1 },
            { "x", 0 }, { "y", 0 }, { "width", 50 }, { "height", 50 }, { "stream_id", "" } });
    program.getWindow(win_id)->setLayoutJson(
        program.getProId(), QJsonObject { { "layout_id", "" }, { "position", positions } });
}

// Window "1" of the program in four tiles, CAM-X on position 3, stored.
void showCamX(BaseConfig& controller, const QString& pro_id)
{
    const QSharedPointer<ProjectObject> program = controller.getProgram(pro_id);
    ASSERT_TRUE(program);
    layFourTiles(*program, "1");
    ASSERT_TRUE(program->setVideoRectSource("", 0, "", 0, "1", 3, "CAM-X"));
    program->onGridChanged(GRID_SET_SOURCE, "1");
}

// What window "1" of the program answers for its position 3.
QJsonObject position3(BaseConfig& controller, const QString& pro_id)
{
    const QSharedPointer<ProjectObject> program = controller.getProgram(pro_id);
    if (!program)
        return {};
    for (const QJsonValue& p : program->getLayoutParams("1").value("data").toObject().value("layout").toArray())
        if (p.toObject().value("id").toInt() == 3)
            return p.toObject();
    return {};
}

// The program ids the source registry's file holds entries of.
QStringList registryFilePrograms()
{
    QStringList ids;
    for (const QJsonValue& v : JsonFile::load(GlobalData::filePath()).value("data").toArray())
        ids << v.toObject().value("pro_id").toString();
    return ids;
}

// The registry is the process's: what a test left in it would reach the
// next test's start.
void forgetRegistry()
{
    QFile::remove(GlobalData::filePath());
    GlobalData::instance()->load();
}

// Ids are given out again after a restart: a removal takes what its program
// or window left under its id, so that the next holder starts afresh.
TEST(ProgramList, ARemovedProgramsLabelsAndMixTypesDoNotPassToTheNextProgramWithItsId)
{
    testsupport::TempHome home;
    {
        BaseConfig controller;
        start(controller);
        for (const char* name : { "Kept", "Removed" }) {
            const QString pro_id = addAndSave(controller, name);
            showCamX(controller, pro_id);
            const QSharedPointer<ProjectObject> program = controller.getProgram(pro_id);
            ASSERT_TRUE(program->setVideoRectShowOptions("1",
                { { "pos_id", 3 }, { "type", "name" },
                    { "config", QJsonObject { { "pattern_name", QString(name) + "-Label" } } } }));
            ASSERT_TRUE(program->setVideoRectAudioType("1", { { "pos_id", 3 }, { "mix_type", "always" } }));
        }
        ASSERT_TRUE(controller.waitForSaves());
        ASSERT_EQ(registryFilePrograms(), QStringList({ "1", "2" }));
        // As the removal request runs it; its answer waits for the saves.
        ASSERT_TRUE(controller.removeProgram("2", QString()));
        controller.onProgramChanged(PROGRAM_REMOVE, "2");
        ASSERT_TRUE(controller.waitForSaves());
        EXPECT_EQ(registryFilePrograms(), QStringList({ "1" })) << "stored with the removal";
        controller.destroy();
    }

    BaseConfig restarted;
    start(restarted);
    ASSERT_EQ(addAndSave(restarted, "New"), "2");
    ASSERT_EQ(addAndSave(restarted, "Fresh"), "3");
    for (const char* pro_id : { "2", "3" })
        showCamX(restarted, pro_id);
    const QJsonObject reused = position3(restarted, "2");
    EXPECT_EQ(reused.value("stream_id"), "CAM-X");
    EXPECT_EQ(reused.value("audio_mix"),
        QJsonObject({ { "mix_type", "close" }, { "pvw_enable", false }, { "pgm_enable", false } }));
    EXPECT_EQ(reused.value("pattern_name"), position3(restarted, "3").value("pattern_name"))
        << "the id's new program reads what a new program reads";
    const QJsonObject kept = position3(restarted, "1");
    EXPECT_EQ(kept.value("pattern_name"), "Kept-Label");
    EXPECT_EQ(kept.value("audio_mix").toObject().value("mix_type"), "always");
    restarted.destroy();
    forgetRegistry();
}

TEST(ProgramList, ARemovedWindowsOutputSettingsDoNotPassToTheNextWindowWithItsId)
{
    testsupport::TempHome home;
    ndikit::ScopedRegistry registry;
    const QJsonObject window { { "win_id", "" }, { "name", "Side" }, { "frameRate", 25 },
        { "resolution", QJsonObject { { "width", 1280 }, { "height", 720 }, { "index", 1 }, { "aspect", 1.5 } } } };
    QString refusal;
    {
        BaseConfig controller;
        start(controller);
        ASSERT_EQ(addAndSave(controller, "Show"), "1");
        ASSERT_TRUE(controller.addWindow("1", window, refusal)) << refusal.toStdString();
        ASSERT_TRUE(controller.waitForSaves());
        const QJsonObject multicast { { "pro_id", "1" }, { "win_id", "2" }, { "connection_type", "multicast" },
            { "netprefix", "239.7.0.0" }, { "netmask", "255.255.0.0" }, { "ttl", 3 }, { "group", QJsonArray { "old" } },
            { "discovery_enable", true }, { "discovery_ip", "10.7.7.7" } };
        ASSERT_TRUE(MediaOutputManager::instance().setNDIParams("1", "2", multicast));
        ASSERT_EQ(MediaOutputManager::instance().getNDIParams("1", "2").value("data"), multicast);

        ASSERT_TRUE(controller.removeWindow("1", { { "win_id", "2" }, { "session_id", "" } }));
        ASSERT_TRUE(controller.waitForSaves());
        EXPECT_FALSE(QFile::exists(NdiOutputStream::paramFile("1", "2"))) << "stored with the removal";
        controller.destroy();
    }

    BaseConfig restarted;
    start(restarted);
    ASSERT_TRUE(restarted.addWindow("1", window, refusal)) << refusal.toStdString();
    ASSERT_TRUE(restarted.getProgram("1")->getWindow("2")) << "the id is given out again";
    EXPECT_EQ(MediaOutputManager::instance().getNDIParams("1", "2"),
        (QJsonObject { { "result", "ok" },
            { "data",
                QJsonObject { { "pro_id", "1" }, { "win_id", "2" }, { "connection_type", "Default" },
                    { "netprefix", "239.255.0.0" }, { "netmask", "255.255.0.0" }, { "ttl", 127 },
                    { "group", QJsonArray() }, { "discovery_enable", false }, { "discovery_ip", "" } } } }));
    restarted.destroy();
}

// Files stored before removals took these along: a start drops what belongs
// to no program or window, and keeps what a program that may come back holds.
TEST(ProgramList, AStartDropsWhatRemovedProgramsAndWindowsLeftInOlderFiles)
{
    testsupport::TempHome home;
    QJsonObject list { { "data", QJsonArray { record("1", "Kept") } }, { "kept", QJsonArray { "3" } } };
    ASSERT_TRUE(JsonFile::save(listPath(), list));
    makeFolder("1");
    // Program 3's folder cannot be read back: it is kept, and so is its id.
    ASSERT_TRUE(testsupport::writeFile(folderOf("3") + "/windows/window_1.json", "{"));
    QJsonArray registry;
    for (const char* pro_id : { "1", "2", "3" })
        registry.append(QJsonObject { { "pro_id", pro_id },
            { "sources",
                QJsonArray { QJsonObject {
                    { "source", "CAM-X" }, { "mix_type", "always" }, { "pattern_name", "Old-Label" } } } } });
    ASSERT_TRUE(JsonFile::save(GlobalData::filePath(), QJsonObject { { "data", registry } }));
    for (const char* win_id : { "1", "2", "pvw" })
        ASSERT_TRUE(JsonFile::save(
            NdiOutputStream::paramFile("1", win_id), QJsonObject { { "connection_type", "multicast" } }));

    BaseConfig controller;
    start(controller);
    ASSERT_TRUE(controller.waitForSaves());
    EXPECT_EQ(registryFilePrograms(), QStringList({ "1", "3" }));
    EXPECT_EQ(GlobalData::instance()->getPatternName("2", "CAM-X"), QString());
    EXPECT_EQ(GlobalData::instance()->getPatternName("1", "CAM-X"), "Old-Label");
    // Window 1 has its file; the bus "pvw" had none and was made afresh.
    EXPECT_TRUE(QFile::exists(NdiOutputStream::paramFile("1", "1")));
    EXPECT_FALSE(QFile::exists(NdiOutputStream::paramFile("1", "2")));
    EXPECT_FALSE(QFile::exists(NdiOutputStream::paramFile("1", "pvw")));
    controller.destroy();
    forgetRegistry();
}

// A source assignment as a panel or a WebSocket client sends it: to a
// position of program 1, from a position of one of its windows ("" for none).
bool switchSource(BaseConfig& controller, const QString& from_win, int from_pos, const QString& to_win, int to_pos,
    const QString& source)
{
    const QJsonObject from { { "pro_id", "1" }, { "win_id", from_win }, { "pos_id", from_pos } };
    const QJsonObject to { { "pro_id", "1" }, { "win_id", to_win }, { "type", BusId::isBus(to_win) ? to_win : "" },
        { "pos_id", to_pos }, { "stream_id", source } };
    QJsonObject reply;
    controller.switchSource({ { "from", from }, { "to", to } }, reply);
    return reply.value("result") == "ok";
}

// Program 1's tally as the clients read it: "preview numbers / program numbers".
QString tally(BaseConfig& controller)
{
    QJsonObject reply;
    controller.getTallyStates("1", reply);
    const QJsonObject data = reply.value("data").toObject();
    QStringList buses;
    for (const char* bus : { "pvw_numbers", "pgm_numbers" }) {
        QStringList numbers;
        for (const QJsonValue& n : data.value(QLatin1String(bus)).toArray())
            numbers << n.toString();
        buses << numbers.join(',');
    }
    return buses.join(" / ");
}

QString busFile(const QString& bus)
{
    return folderOf("1") + "/windows/window_" + bus + ".json";
}

// The window and position a bus of program 1 was filled from, as its file holds them.
QString storedFromPosition(const QString& bus)
{
    const QJsonObject videos
        = JsonFile::load(busFile(bus)).value("data").toObject().value("preset").toObject().value("videos").toObject();
    return videos.value("from_id").toString() + ":" + QString::number(videos.value("from_pos").toInt());
}

// An empty bus lights the tally of the position it was filled from: one
// naming a removed window would light a position of the next window with
// its id, and a take hands it to the other bus.
TEST(ProgramList, ARemovedWindowsBusFromPositionsDoNotPassToTheNextWindowWithItsId)
{
    testsupport::TempHome home;
    const QJsonObject numbered { { "win_id", "" }, { "name", "Side" }, { "frameRate", 25 },
        { "resolution", QJsonObject { { "width", 1280 }, { "height", 720 }, { "index", 1 }, { "aspect", 1.5 } } },
        { "number_used", true }, { "number_range", QJsonObject { { "min", 5 }, { "max", 8 } } } };
    const QStringList buses { "pvw", "pgm" };
    QMap<QString, QJsonObject> busFilesBeforeTheRemoval;
    QString refusal;
    {
        BaseConfig controller;
        start(controller);
        ASSERT_EQ(addAndSave(controller, "Show"), "1");
        ASSERT_TRUE(controller.addWindow("1", numbered, refusal)) << refusal.toStdString();
        const QSharedPointer<ProjectObject> program = controller.getProgram("1");
        layFourTiles(*program, "2");
        ASSERT_TRUE(switchSource(controller, "", 0, "2", 3, "CAM-A"));
        ASSERT_TRUE(switchSource(controller, "", 0, "2", 4, "CAM-B"));
        ASSERT_TRUE(switchSource(controller, "2", 3, "pgm", 1, "CAM-A"));
        ASSERT_TRUE(switchSource(controller, "2", 4, "pvw", 1, "CAM-B"));
        ASSERT_TRUE(program->removeSource("pvw", 1));
        program->onGridChanged(GRID_REMOVE_SOURCE, "pvw");
        ASSERT_TRUE(controller.waitForSaves());
        ASSERT_EQ(tally(controller), " / 7") << "tile 4 shows a source: the empty preview lights nothing";
        ASSERT_EQ(storedFromPosition("pvw"), "2:4");
        for (const QString& bus : buses)
            busFilesBeforeTheRemoval.insert(bus, JsonFile::load(busFile(bus)));

        ASSERT_TRUE(controller.removeWindow("1", { { "win_id", "2" }, { "session_id", "" } }));
        ASSERT_TRUE(controller.waitForSaves());
        for (const QString& bus : buses)
            EXPECT_EQ(storedFromPosition(bus), ":0") << qPrintable(bus) << " stored with the removal";
        EXPECT_EQ(program->getWindow("pgm")->getSource(1), "CAM-A") << "the bus keeps its picture";
        controller.destroy();
    }

    // As a stop after the removal's file went and before the buses' files
    // were written leaves them (or a build that did not clear them).
    for (const QString& bus : buses)
        ASSERT_TRUE(JsonFile::save(busFile(bus), busFilesBeforeTheRemoval[bus]));
    BaseConfig restarted;
    start(restarted);
    ASSERT_TRUE(restarted.waitForSaves());
    for (const QString& bus : buses)
        EXPECT_EQ(storedFromPosition(bus), ":0") << qPrintable(bus) << " a start drops what names no window";

    ASSERT_TRUE(restarted.addWindow("1", numbered, refusal)) << refusal.toStdString();
    const QSharedPointer<ProjectObject> program = restarted.getProgram("1");
    ASSERT_TRUE(program->getWindow("2")) << "the id is given out again";
    layFourTiles(*program, "2");
    EXPECT_EQ(tally(restarted), " / ");
    QJsonObject reply;
    restarted.setTakeStates("1", QJsonObject(), reply);
    ASSERT_EQ(reply.value("result"), "ok");
    EXPECT_EQ(tally(restarted), " / ") << "the take hands the buses' from-positions over";
    restarted.destroy();
    forgetRegistry();
}

TEST(ProgramList, ShutdownLeavesEveryFileAsItWas)
{
    testsupport::TempHome home;
    BaseConfig controller;
    controller.load();
    addAndSave(controller, "One");
    addAndSave(controller, "Two");
    controller.openWindows();
    const QMap<QString, QByteArray> before = snapshot();
    ASSERT_EQ(before.size(), 7); // the list and three windows for each program

    controller.destroy();
    EXPECT_TRUE(controller.programIds().isEmpty());
    EXPECT_EQ(controller.getUsersManager(), nullptr);
    controller.destroy(); // a repeat finds nothing to do
    // An add queued to the controller whose turn comes only now.
    EXPECT_FALSE(controller.createProgram("3", programBody("Late")));
    EXPECT_TRUE(controller.programIds().isEmpty());
    EXPECT_EQ(snapshot(), before);

    BaseConfig restarted;
    restarted.load();
    EXPECT_EQ(restarted.programIds(), QStringList({ "1", "2" }));
    EXPECT_EQ(snapshot(), before);
}

TEST(ProgramList, ShutdownEndsTheMixersAndWindowsEvenWhileAProgramIsHeld)
{
    testsupport::TempHome home;
    BaseConfig controller;
    controller.load();
    const QString pro = addAndSave(controller, "One");
    // Something still holds the program and its mixer, which mixes a source.
    QSharedPointer<ProjectObject> held = controller.getProgram(pro);
    const std::shared_ptr<AudioOutputMixer> mixer = held->getPgmMixer();
    GlobalData::instance()->setAudioMixType(pro, "Cam", "always");
    mixer->addInputSource("Cam");
    ASSERT_TRUE(mixer->isOpen());
    ASSERT_TRUE(GlobalData::instance()->getAudioSink(pro, "Cam", "pgm"));
    const QStringList windows { "1", "pgm", "pvw" };
    for (const QString& id : windows)
        ASSERT_TRUE(held->getWindow(id) && held->getWindow(id)->getRenderer()) << qPrintable(id);

    controller.destroy();
    EXPECT_FALSE(mixer->isOpen());
    EXPECT_FALSE(mixer->isMixed("Cam"));
    EXPECT_FALSE(GlobalData::instance()->getAudioSink(pro, "Cam", "pgm"));
    for (const QString& id : windows)
        EXPECT_FALSE(held->getWindow(id)->getRenderer()) << qPrintable(id);
    held.reset();
}

// The worker is ended while it is awake (its source timer wakes it every two
// seconds) and every post to it is held at its last step, the wake-up of its
// event loop: it must not end under such a post, whose wake-up would touch
// the loop its end takes down.
TEST(ProgramList, ShutdownEndsTheWorkerNeverUnderAPostToIt)
{
    testsupport::TempHome home;
    BaseConfig controller;
    controller.load();
    testsupport::HeldWakeUps& held = testsupport::HeldWakeUps::instance();
    held.arm("controller worker");
    controller.openWindows();
    ASSERT_TRUE(testsupport::waitFor([&] { return held.loopsSeen() == 1; }));
    controller.destroy();
    held.arm(QByteArray());
    EXPECT_EQ(held.endedUnderAPost(), 0) << "the worker ended while a post to it was under way";
    EXPECT_GE(held.postsHeld(), 1) << "the teardown posts to the worker";
    EXPECT_EQ(held.notSettled(), 0) << "the worker did not take a post within its time";
}

} // namespace

// A stop right after an acknowledged change: the saves it queued run before
// the programs go, though the event loop never came back to them.
TEST(ProgramList, SavesQueuedBeforeTheShutdownAreWritten)
{
    testsupport::TempHome home;
    QString pro_id, layout_id;
    {
        BaseConfig controller;
        controller.load();
        pro_id = addAndSave(controller, "Late");
        const QSharedPointer<ProjectObject> program = controller.getProgram(pro_id);
        ASSERT_TRUE(program);
        QString msg;
        ASSERT_TRUE(program->addLayout({ { "name", "Last" }, { "template_id", "6" } }, msg));
        layout_id = QString::number(program->getLastPresetId());
        QMetaObject::invokeMethod(program.data(), "onPresetChanged", Qt::QueuedConnection,
            Q_ARG(PRESETTYPE, PRESET_ADD), Q_ARG(QString, layout_id));
        ASSERT_TRUE(program->setTakeParams({ { "time", 7 } }, msg));
        QMetaObject::invokeMethod(&controller, "saveProgramList", Qt::QueuedConnection);
        controller.destroy();
    }
    EXPECT_TRUE(QFile::exists(folderOf(pro_id) + "/presets/preset_" + layout_id + ".json"));
    EXPECT_EQ(JsonFile::load(listPath()).value("data").toArray().at(0).toObject().value("take_time").toInt(), 7);
}
