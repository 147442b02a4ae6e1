// The built application when its settings folder lets it down: a disk that
// is full or a folder mounted read-only while changes are made, and a
// programs list or a window file cut in half between runs. A change the disk
// did not take is answered as such ("storage.failed"), stays made and
// reaches the disk by itself once the disk takes writes again (or at the
// orderly stop); a damaged file is logged and kept aside, and no program
// folder goes on a guess. A disk that takes writes again only once the
// shutdown has emptied the program map is met by the controller in this
// process, held at that moment as the application cannot be.
//
// The faults are real: a small tmpfs filled to the last page, a read-only
// bind mount. Both need a system that lets the test mount (root, as in CI);
// elsewhere those cases are skipped with the reason.
#include "../http/HttpTestClient.h"
#include "../server/ServerTestKit.h"

#include "AppProcess.h"
#include "HeldThread.h"
#include "TestSupport.h"
#include "app/BaseConfig.h"
#include "base/BusIds.h"
#include "base/JsonFile.h"
#include "base/ProcessExit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <sys/syscall.h>

namespace {

// A request may wait seconds for the program map while a program is built
// (sanitized, on a busy machine).
constexpr int kReplyMs = 60000;
// Until a failed file is written once the disk takes it: the retry delays
// reach 15 s, and a sanitized saver on a busy machine is slow.
constexpr int kStoredAgainMs = 40000;

QJsonObject resolution()
{
    return { { "width", 1280 }, { "height", 720 }, { "index", 1 }, { "aspect", 1.7778 } };
}

QJsonObject programBody(const QString& name)
{
    return { { "name", name }, { "frameRate", 25 }, { "resolution", resolution() } };
}

// Writes path until the disk holds no further page.
void fillDisk(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray block(64 * 1024, 'x');
    while (file.write(block) > 0 && file.flush()) { }
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One run of the application, logged in as the administrator.
class Session {
public:
    Session(const QString& home, quint16 port)
        : app(home)
    {
        up = app.waitForLogLine("show .")
            && testsupport::waitFor([&] { return m_http.connectTo(port); }, apptest::kStartMs);
        if (up) {
            const QString token = servertest::login(m_http);
            m_header = servertest::appHeader("admin", token);
            up = !token.isEmpty();
        }
    }

    QJsonObject post(const QByteArray& path, const QJsonObject& body)
    {
        return servertest::post(m_http, "/api/v2" + path, body, m_header, kReplyMs);
    }
    // name -> id of the programs, or of a program's windows.
    QMap<QString, QString> programs() { return named(post("/program/list.json", {}), "pro_id"); }
    QMap<QString, QString> windows(const QString& pro_id)
    {
        return named(post("/window/list.json", { { "pro_id", pro_id } }), "id");
    }
    // A window add is answered before it is built: waits until it is listed.
    bool listed(const QString& program, const QString& window = QStringLiteral("Main"))
    {
        return testsupport::waitFor(
            [&] {
                const QString pro_id = programs().value(program);
                return !pro_id.isEmpty() && windows(pro_id).contains(window);
            },
            apptest::kStartMs);
    }

    apptest::App app;
    bool up = false;

private:
    static QMap<QString, QString> named(const QJsonObject& reply, const char* idKey)
    {
        QMap<QString, QString> ids;
        for (const QJsonValue& entry : reply.value("data").toArray())
            ids.insert(entry.toObject().value("name").toString(), entry.toObject().value(idKey).toString());
        return ids;
    }

    httptest::Client m_http;
    QByteArray m_header;
};

// A mount the test made; undone when the test ends.
class Mount {
public:
    Mount() = default;
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount() { undo(); }

    // Runs mount(8) with args, the last of them the mount point; false, with
    // what it said, when the system refuses.
    bool make(const QStringList& args)
    {
        QProcess mount;
        mount.start("mount", args);
        const bool done = testsupport::waitForEnd(mount, testsupport::budgetMs(20000))
            && mount.exitStatus() == QProcess::NormalExit;
        if (!done || mount.exitCode() != 0) {
            refusal = QString::fromLocal8Bit(mount.readAllStandardError()).trimmed();
            if (refusal.isEmpty())
                refusal = mount.errorString();
            return false;
        }
        m_points.append(args.last());
        return true;
    }
    // Undoes the mounts, the last first.
    void undo()
    {
        while (!m_points.isEmpty())
            QProcess::execute("umount", { m_points.takeLast() });
    }

    QString refusal;

private:
    QStringList m_points;
};

class StorageFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        m_port = testsupport::freePort();
        m_websocketPort = testsupport::freePort();
        while (m_websocketPort == m_port)
            m_websocketPort = testsupport::freePort();
        QDir().mkpath(settings());
    }

    QString home() const { return m_home.path(); }
    QString settings() const { return apptest::savePathOf(home()); }
    QString programFolder(const QString& pro_id) const { return settings() + "/programs/program_" + pro_id; }
    // The files of every program folder, by their paths below "programs".
    QStringList programFiles() const
    {
        QStringList files;
        QDirIterator it(settings() + "/programs", QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next().mid(settings().size());
        files.sort();
        return files;
    }
    std::unique_ptr<Session> start()
    {
        apptest::writeDeviceConfig(home(), m_port, m_websocketPort);
        return std::make_unique<Session>(home(), m_port);
    }

    // Three changes the disk cannot take, each answered as such; then the
    // disk is given back (giveBack), the application stops, and the next run
    // has every one of them.
    void changesOutlive(const std::function<void()>& takeAway, const std::function<void(Session&)>& giveBack)
    {
        {
            std::unique_ptr<Session> run = start();
            ASSERT_TRUE(run->up);
            ASSERT_EQ(run->post("/program/add.json", programBody("Kept")).value("result"), "ok");
            ASSERT_TRUE(run->listed("Kept"));
            const QString kept = run->programs().value("Kept");

            takeAway();
            if (HasFatalFailure() || IsSkipped())
                return;
            const QJsonObject notStored { { "result", "error" }, { "msg", "storage.failed" } };
            EXPECT_EQ(run->post("/program/add.json", programBody("Second")), notStored);
            EXPECT_EQ(run->post("/program/rename.json", { { "pro_id", kept }, { "name", "Renamed" } }), notStored);
            EXPECT_EQ(run->post("/window/add.json",
                          { { "pro_id", kept }, { "win_id", "" }, { "name", "W2" }, { "resolution", resolution() },
                              { "frameRate", 25 } }),
                notStored);
            // The changes stay made meanwhile.
            ASSERT_TRUE(run->listed("Renamed", "W2"));
            ASSERT_TRUE(run->listed("Second"));

            giveBack(*run);
            ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
        }
        std::unique_ptr<Session> run = start();
        ASSERT_TRUE(run->up);
        EXPECT_EQ(run->programs().keys(), QStringList({ "Renamed", "Second" }));
        EXPECT_TRUE(run->windows(run->programs().value("Renamed")).contains("W2"));
        ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
    }

    // The home goes after what was mounted in it.
    QTemporaryDir m_home;
    quint16 m_port = 0;
    quint16 m_websocketPort = 0;
    Mount m_mount;
};

TEST_F(StorageFaults, ChangesOnAFullDiskAreAnsweredAsNotStoredAndReachItOnceThereIsSpace)
{
    // The settings folder on a disk of its own, small enough to fill.
    if (!m_mount.make({ "-t", "tmpfs", "-o", "size=24m", "tmpfs", settings() }))
        GTEST_SKIP() << "no tmpfs may be mounted here: " << m_mount.refusal.toStdString();
    const QString filler = settings() + "/filler";
    changesOutlive([&] { fillDisk(filler); },
        [&](Session&) {
            ASSERT_TRUE(QFile::remove(filler));
            // Written by themselves, without a further change.
            EXPECT_TRUE(testsupport::waitFor(
                [&] {
                    const QByteArray list = readAll(settings() + "/programs.json");
                    return list.contains("\"Renamed\"") && list.contains("\"Second\"")
                        && readAll(programFolder("1") + "/windows/window_2.json").contains("\"W2\"");
                },
                kStoredAgainMs));
        });
}

TEST_F(StorageFaults, ChangesInAReadOnlyFolderAreAnsweredAsNotStoredAndReachItAtTheStop)
{
    changesOutlive(
        [&] {
            // A read-only mount over the folder the application already uses;
            // its open log goes on where it was.
            if (!m_mount.make({ "--bind", settings(), settings() })
                || !m_mount.make({ "-o", "remount,bind,ro", settings() }))
                GTEST_SKIP() << "no read-only mount may be made here: " << m_mount.refusal.toStdString();
        },
        [&](Session& run) {
            const QStringList lines = run.app.runLogLines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
                return line.contains("[file] writing failed:") && line.contains("programs.json")
                    && line.contains("Read-only file system");
            })) << "the log names the file and the reason";
            // Writable again just before the stop: the stop writes what failed.
            m_mount.undo();
        });
}

TEST_F(StorageFaults, AMixTypeAndALabelSetOnAFullDiskAreAnsweredAsNotStoredAndOutliveARestart)
{
    if (!m_mount.make({ "-t", "tmpfs", "-o", "size=24m", "tmpfs", settings() }))
        GTEST_SKIP() << "no tmpfs may be mounted here: " << m_mount.refusal.toStdString();
    const QString filler = settings() + "/filler";
    QString pro, win;
    {
        std::unique_ptr<Session> run = start();
        ASSERT_TRUE(run->up);
        ASSERT_EQ(run->post("/program/add.json", programBody("Sound")).value("result"), "ok");
        ASSERT_TRUE(run->listed("Sound"));
        pro = run->programs().value("Sound");
        win = run->windows(pro).value("Main");
        const QJsonObject at { { "pro_id", pro }, { "win_id", win } };
        QJsonObject layout = at;
        layout.insert("layout_id", "");
        layout.insert("layout_count", 1);
        layout.insert("position", servertest::sidePositions(1));
        ASSERT_EQ(run->post("/layout/modify.json", layout).value("result"), "ok");
        ASSERT_EQ(run->post("/window/set_source.json",
                         { { "pro_id", pro },
                             { "to",
                                 QJsonObject { { "pro_id", pro }, { "win_id", win }, { "type", "" }, { "pos_id", 1 },
                                     { "stream_id", "Cam" } } } })
                      .value("result"),
            "ok");

        fillDisk(filler);
        if (HasFatalFailure())
            return;
        QJsonObject mix = at;
        mix.insert("pos_id", 1);
        mix.insert("mix_type", "always");
        QJsonObject label = at;
        label.insert("pos_id", 1);
        label.insert("type", "name");
        label.insert("config", QJsonObject { { "pattern_name", "Stage" } });
        const QJsonObject notStored { { "result", "error" }, { "msg", "storage.failed" } };
        EXPECT_EQ(run->post("/window/set_audio_type.json", mix), notStored);
        EXPECT_EQ(run->post("/window/set_single_layout.json", label), notStored);

        // Space again: the stop writes what is still waiting.
        ASSERT_TRUE(QFile::remove(filler));
        ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
    }
    std::unique_ptr<Session> run = start();
    ASSERT_TRUE(run->up);
    const QJsonObject shown
        = run->post("/window/get_single_layout.json", { { "pro_id", pro }, { "win_id", win }, { "pos_id", 1 } });
    EXPECT_EQ(shown.value("data").toObject().value("pattern_name"), "Stage");
    // The mix type shows in the window's layout, which the WebSocket gives.
    servertest::WssClient client;
    ASSERT_TRUE(client.open(m_websocketPort));
    const QJsonObject grid
        = client.ask({ { "socket_type", "grid" }, { "data", QJsonObject { { "pro_id", pro }, { "win_id", win } } } });
    ASSERT_EQ(grid.value("socket_type"), "grid");
    const QJsonArray placed = grid.value("data").toObject().value("layout").toArray();
    ASSERT_EQ(placed.size(), 1);
    EXPECT_EQ(placed.at(0).toObject().value("audio_mix").toObject().value("mix_type"), "always");
    client.close();
    ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
}

// A change the disk still refuses at the stop is lost, and the run says so:
// a failure status (not the launcher's restart) and a line on stderr naming
// the file, where a supervisor sees it without reading the log.
TEST_F(StorageFaults, AChangeStillUnstoredAtTheStopEndsTheRunWithAFailureNamingIt)
{
    if (!m_mount.make({ "-t", "tmpfs", "-o", "size=24m", "tmpfs", settings() }))
        GTEST_SKIP() << "no tmpfs may be mounted here: " << m_mount.refusal.toStdString();
    const QString filler = settings() + "/filler";
    {
        std::unique_ptr<Session> run = start();
        ASSERT_TRUE(run->up);
        ASSERT_EQ(run->post("/program/add.json", programBody("Kept")).value("result"), "ok");
        ASSERT_TRUE(run->listed("Kept"));
        fillDisk(filler);
        if (HasFatalFailure())
            return;
        const QJsonObject notStored { { "result", "error" }, { "msg", "storage.failed" } };
        EXPECT_EQ(run->post("/program/add.json", programBody("Second")), notStored);

        QProcess& process = run->app.process;
        ASSERT_TRUE(testsupport::signalProcess(process, SIGTERM));
        ASSERT_TRUE(testsupport::waitForEnd(process, testsupport::budgetMs(apptest::kStopMs + apptest::kExitMs)));
        const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << errors.toStdString();
        EXPECT_EQ(process.exitCode(), ProcessExit::kIncompleteStatus) << errors.toStdString();
        const QStringList said = errors.split('\n').filter("Panoptra_Pro: shutdown incomplete: not stored: ");
        ASSERT_EQ(said.size(), 1) << errors.toStdString();
        EXPECT_TRUE(said[0].contains(settings() + "/programs.json")) << said[0].toStdString();
    }
    ASSERT_TRUE(QFile::remove(filler));
    std::unique_ptr<Session> run = start();
    ASSERT_TRUE(run->up);
    EXPECT_TRUE(run->programs().contains("Kept"));
    ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
}

// The teardown the application runs, in this process: the disk refuses the
// writes until the programs have left the map, then takes them again (the
// space given back, as another process freeing it or a remount would). What
// is written from then on, by the exit guard's rescue or the controller's
// end, may never say less than the disk holds: the next start has every
// stored program and window.
TEST_F(StorageFaults, SpaceThatReturnsDuringTheShutdownCostsNoStoredProgram)
{
    testsupport::TempHome home;
    Mount mount; // undone before the home goes
    if (!mount.make({ "-t", "tmpfs", "-o", "size=12m", "tmpfs", home.savePath() }))
        GTEST_SKIP() << "no tmpfs may be mounted here: " << mount.refusal.toStdString();
    const QString filler = home.savePath() + "/filler";
    {
        BaseConfig controller;
        controller.load();
        QString refusal;
        ASSERT_TRUE(controller.addProgram(programBody("A"), QString()));
        ASSERT_TRUE(controller.addProgram(programBody("B"), QString()));
        ASSERT_TRUE(controller.addWindow(
            "1", { { "win_id", "" }, { "name", "W2" }, { "resolution", resolution() }, { "frameRate", 25 } }, refusal))
            << refusal.toStdString();
        ASSERT_TRUE(controller.waitForSaves());

        fillDisk(filler);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(controller.addProgram(programBody("C"), QString()));
        ASSERT_FALSE(controller.waitForSaves()) << "the disk is full";

        controller.destroy();
        ASSERT_TRUE(QFile::remove(filler));
        // An exit() on the GUI thread from here on runs the rescue.
        controller.waitForSaves(BaseConfig::kShutdownSavesMs);
    } // and the controller's own end, as at the process's exit

    BaseConfig restarted;
    restarted.load();
    EXPECT_EQ(restarted.programIds(), QStringList({ "1", "2" }));
    const QSharedPointer<ProjectObject> first = restarted.getProgram("1");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->getWindow("2"));
}

// A disk that stalls on one file of a new program: its savers are held at
// the write of one of the windows it is made with, as a debugger holds a
// thread, while its other files are written. The add is not answered while
// that file is not on disk, nor when the process is killed then. The next
// start makes that window afresh, stores it and says so once: the program
// has its "Main" window to work in, and its buses take sources. Each start
// follows the kill of the one before, so it also finds the windows the
// earlier ones made, and says nothing of them.
TEST_F(StorageFaults, AProgramAddIsAnsweredOnlyOnceItsWindowsAreStoredAndAStartMakesOneLostAfresh)
{
    const QStringList made { "pvw", "pgm", "1" };
    std::unique_ptr<Session> run = start();
    for (int i = 0; i < made.size(); ++i) {
        ASSERT_TRUE(run->up);
        const QString pro_id = QString::number(i + 1);
        const QString held = made[i];
        const QString windows = programFolder(pro_id) + "/windows";
        const auto fileOf = [&](const QString& win_id) { return windows + "/window_" + win_id + ".json"; };
        const qint64 pid = run->app.process.processId();
        testsupport::HeldThreads savers;
        for (const pid_t tid : testsupport::threadsNamed(pid, "program saver")) {
            savers.push_back(std::make_unique<testsupport::HeldThread>(tid, [&](const testsupport::SystemCall& call) {
                return call.entry.nr == SYS_write
                    && testsupport::openFile(pid, call.entry.args[0]).contains(fileOf(held));
            }));
            ASSERT_TRUE(savers.back()->seized()) << "a saver cannot be traced: " << std::strerror(errno);
        }
        ASSERT_FALSE(savers.empty());
        // Until one is held, the savers go on from one system call to the next here.
        const auto windowHeld = [&] { return testsupport::anyHeld(savers); };
        const auto listedWindows = [&] {
            for (const QJsonValue& record : JsonFile::load(settings() + "/programs.json").value("data").toArray()) {
                if (record.toObject().value("pro_id") == pro_id)
                    return record.toObject().value("windows").toArray();
            }
            return QJsonArray();
        };

        httptest::Client client;
        ASSERT_TRUE(client.connectTo(m_port));
        const QString token = servertest::login(client);
        ASSERT_FALSE(token.isEmpty());
        const int answered = client.completeCount();
        const QString name = "Show " + held;
        const QByteArray body = QJsonDocument(programBody(name)).toJson(QJsonDocument::Compact);
        client.send("POST /api/v2/program/add.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            + servertest::appHeader("admin", token) + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
            + body);

        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                return windowHeld() && std::all_of(made.begin(), made.end(), [&](const QString& id) {
                    return id == held || QFile::exists(fileOf(id));
                });
            },
            apptest::kStartMs))
            << "the new program's files were not written";
        EXPECT_EQ(client.completeCount(), answered) << "answered before the file of its window " << held.toStdString()
                                                    << " was written: " << client.replies().last().body.toStdString();
        ASSERT_TRUE(testsupport::waitFor([&] { return windowHeld() && listedWindows().contains(held); }))
            << "the programs list does not name the program's windows";

        ASSERT_TRUE(testsupport::signalProcess(run->app.process, SIGKILL));
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return testsupport::allReaped(savers) && run->app.process.state() == QProcess::NotRunning; },
            apptest::kExitMs));
        ASSERT_TRUE(client.waitClosed());
        EXPECT_EQ(client.completeCount(), answered);
        savers.clear();
        run.reset();
        ASSERT_FALSE(QFile::exists(fileOf(held)));

        run = start();
        ASSERT_TRUE(run->up);
        ASSERT_EQ(run->programs().value(name), pro_id);
        if (BusId::isBus(held)) {
            const QJsonObject bus { { "pro_id", pro_id }, { "win_id", held }, { "type", held }, { "pos_id", 1 },
                { "stream_id", "Cam" } };
            EXPECT_EQ(
                run->post("/window/set_source.json", { { "pro_id", pro_id }, { "to", bus } }).value("result"), "ok")
                << held.toStdString();
        } else {
            EXPECT_EQ(run->windows(pro_id).value("Main"), held);
        }
        EXPECT_TRUE(testsupport::waitFor([&] { return QFile::exists(fileOf(held)); })) << "not stored";
        // The lines of this start that name a window's file (not a temporary
        // file of a write the kill stopped).
        const QStringList lines = run->app.runLogLines();
        for (int earlier = 0; earlier <= i; ++earlier) {
            const QString file
                = programFolder(QString::number(earlier + 1)) + "/windows/window_" + made[earlier] + ".json";
            const QStringList naming
                = lines.filter(QRegularExpression(QRegularExpression::escape(file) + "(?![.\\w-])"));
            EXPECT_EQ(naming.size(), earlier == i ? 1 : 0)
                << "lines of this start naming " << file.toStdString() << ":\n"
                << naming.join('\n').toStdString();
        }
    }
    ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
}

// The program folders on a read-only mount, the list beside them writable:
// a new program's window files cannot be written, and its add says so. The
// program is made meanwhile and its files are written once the disk takes them.
TEST_F(StorageFaults, AProgramWhoseWindowsTheDiskRefusesIsAnsweredAsNotStored)
{
    {
        std::unique_ptr<Session> run = start();
        ASSERT_TRUE(run->up);
        const QString folders = settings() + "/programs";
        ASSERT_TRUE(QDir().mkpath(folders));
        if (!m_mount.make({ "--bind", folders, folders }) || !m_mount.make({ "-o", "remount,bind,ro", folders }))
            GTEST_SKIP() << "no read-only mount may be made here: " << m_mount.refusal.toStdString();
        EXPECT_EQ(run->post("/program/add.json", programBody("Show")),
            QJsonObject({ { "result", "error" }, { "msg", "storage.failed" } }));
        ASSERT_TRUE(run->listed("Show"));
        // Writable again before the stop, which writes what failed.
        m_mount.undo();
        ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
    }
    std::unique_ptr<Session> run = start();
    ASSERT_TRUE(run->up);
    EXPECT_TRUE(run->windows(run->programs().value("Show")).contains("Main"));
    ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
}

TEST_F(StorageFaults, AProgramsListCutInHalfCostsNoProgramOverTwoStarts)
{
    {
        std::unique_ptr<Session> run = start();
        ASSERT_TRUE(run->up);
        for (const char* name : { "A", "B" })
            ASSERT_EQ(run->post("/program/add.json", programBody(name)).value("result"), "ok");
        ASSERT_TRUE(run->listed("A"));
        ASSERT_TRUE(run->listed("B"));
        ASSERT_EQ(run->post("/window/add.json",
                         { { "pro_id", run->programs().value("A") }, { "win_id", "" }, { "name", "W2" },
                             { "resolution", resolution() }, { "frameRate", 25 } })
                      .value("result"),
            "ok");
        ASSERT_TRUE(run->listed("A", "W2"));
        ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
    }
    const QString listPath = settings() + "/programs.json";
    const QByteArray list = readAll(listPath);
    ASSERT_TRUE(testsupport::writeFile(listPath, list.left(list.size() / 2)));

    // The first start finds the list cut, the second finds what the first
    // left (the list read back from the folders); a start without any list
    // (as one set aside leaves it) reads the folders back the same way.
    const QStringList stored = programFiles();
    for (const char* which : { "cut list", "the list after it", "no list" }) {
        if (QLatin1String(which) == QLatin1String("no list")) {
            ASSERT_TRUE(QFile::remove(listPath));
        }
        std::unique_ptr<Session> run = start();
        ASSERT_TRUE(run->up) << which;
        const QMap<QString, QString> programs { { "A", "1" }, { "B", "2" } };
        EXPECT_EQ(run->programs(), programs) << which;
        EXPECT_EQ(run->windows("1").keys(), QStringList({ "Main", "W2" })) << which;
        EXPECT_EQ(run->windows("2").keys(), QStringList({ "Main" })) << which;
        ASSERT_TRUE(run->app.stopsCleanly(SIGTERM)) << which;
        EXPECT_EQ(programFiles(), stored) << which;
    }
    const QStringList aside = QDir(settings()).entryList({ "programs.json.bad-*" }, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readAll(settings() + "/" + aside.first()), list.left(list.size() / 2));
}

TEST_F(StorageFaults, AWindowFileCutInHalfIsLoggedAndKeptAsideAndNothingElseIsLost)
{
    {
        std::unique_ptr<Session> run = start();
        ASSERT_TRUE(run->up);
        ASSERT_EQ(run->post("/program/add.json", programBody("A")).value("result"), "ok");
        ASSERT_TRUE(run->listed("A"));
        for (const char* name : { "W2", "W3" })
            ASSERT_EQ(run->post("/window/add.json",
                             { { "pro_id", "1" }, { "win_id", "" }, { "name", name }, { "resolution", resolution() },
                                 { "frameRate", 25 } })
                          .value("result"),
                "ok");
        ASSERT_TRUE(run->listed("A", "W3"));
        ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));
    }
    const QString windowPath = programFolder("1") + "/windows/window_2.json";
    const QByteArray window = readAll(windowPath);
    ASSERT_TRUE(testsupport::writeFile(windowPath, window.left(window.size() / 2)));

    std::unique_ptr<Session> run = start();
    ASSERT_TRUE(run->up);
    EXPECT_EQ(run->windows("1").keys(), QStringList({ "Main", "W3" }));
    const QStringList lines = run->app.runLogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
        [&](const QString& line) { return line.contains("state file damaged") && line.contains(windowPath); }));
    // A new window does not take the damaged one's id.
    ASSERT_EQ(run->post("/window/add.json",
                     { { "pro_id", "1" }, { "win_id", "" }, { "name", "W4" }, { "resolution", resolution() },
                         { "frameRate", 25 } })
                  .value("result"),
        "ok");
    ASSERT_TRUE(run->listed("A", "W4"));
    EXPECT_EQ(run->windows("1").value("W4"), "4");
    ASSERT_TRUE(run->app.stopsCleanly(SIGTERM));

    EXPECT_FALSE(QFile::exists(windowPath)) << "no default window was saved over it";
    const QStringList aside = QDir(programFolder("1") + "/windows").entryList({ "window_2.json.bad-*" }, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readAll(programFolder("1") + "/windows/" + aside.first()), window.left(window.size() / 2));
}

} // namespace
