// The X server the application draws on goes away (a session logged out, a
// crashed server, a service manager stopping the display): the application
// cannot go on without it, so it ends by itself, in order and with a failure
// status, its ports free and every change it acknowledged kept. Started
// alone and under the launcher, each on a virtual X server of the test's
// own, of which only the X server is stopped; and alone with its GUI thread
// stuck, when it still ends, by the shutdown's watchdog.
#include "AppProcess.h"
#include "AppPrograms.h"
#include "GroupProcess.h"
#include "HeldThread.h"
#include "TestSupport.h"
#include "base/ProcessExit.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>

namespace {

using namespace apptest;

// Xvfb on the first free display number, which it tells on its output.
class OwnDisplay {
public:
    OwnDisplay()
    {
        m_server.start("Xvfb", { "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp" });
        QByteArray out;
        testsupport::waitFor(
            [&] {
                m_server.waitForReadyRead(20);
                out += m_server.readAllStandardOutput();
                return out.contains('\n') || m_server.state() == QProcess::NotRunning;
            },
            kStartMs);
        if (out.contains('\n'))
            name = ":" + QString::fromLatin1(out.trimmed());
    }

    ~OwnDisplay()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.kill();
            m_server.waitForFinished();
        }
    }

    // The X server alone, as a service manager or a logout stops it.
    void stop()
    {
        testsupport::signalProcess(m_server, SIGTERM);
        testsupport::waitForEnd(m_server, kStartMs);
    }

    QString name;

private:
    QProcess m_server;
};

bool portFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, port);
}

bool processGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(DisplayLoss, TheApplicationEndsInOrderWithAFailureStatusAndKeepsWhatItAcknowledged)
{
    // How the application is run: alone, or under the launcher, which lives as
    // long as the application and then ends with its status.
    struct Case {
        const char* how;
        bool launched;
        // Its GUI thread stuck (held as a debugger holds it, waiting for its
        // next event): the loss is seen by another thread, and the watchdog
        // ends the run.
        bool guiHeld;
    };
    for (const Case& c : { Case { "alone", false, false }, Case { "under the launcher", true, false },
             Case { "alone, its GUI thread stuck", false, true } }) {
        SCOPED_TRACE(c.how);
        QTemporaryDir home;
        const QList<quint16> ports = testsupport::distinctFreePorts(2);
        writeDeviceConfig(home.path(), ports[0], ports[1]);
        const QString show = QString("Show kept %1").arg(c.how);

        OwnDisplay display;
        ASSERT_FALSE(display.name.isEmpty()) << "Xvfb did not start";
        std::unique_ptr<App> app;
        std::unique_ptr<testsupport::GroupProcess> launcher;
        std::function<QStringList()> log;
        if (c.launched) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("HOME", home.path());
            env.insert("DISPLAY", display.name);
            env.remove("XAUTHORITY");
            launcher
                = std::make_unique<testsupport::GroupProcess>(testsupport::binDir() + "/launcher", QStringList(), env);
            log = [&] { return newestLogLines(home.path()); };
        } else {
            app = std::make_unique<App>(home.path(), QStringList(), QString(), QString(), display.name);
            log = [&] { return app->runLogLines(); };
        }
        ASSERT_TRUE(testsupport::waitFor([&] { return contains(log(), "show ."); }, kStartMs));
        ASSERT_TRUE(addProgram(ports[0], show));
        // Answered once stored, before its windows are built: the display goes
        // while they render.
        ASSERT_TRUE(testsupport::waitFor([&] { return programNames(ports[0]).contains(show); }, kStartMs));
        const pid_t process
            = c.launched ? testsupport::childOf(pid_t(launcher->process.processId())) : pid_t(app->process.processId());
        ASSERT_GT(process, 0);
        std::unique_ptr<testsupport::HeldThread> gui;
        if (c.guiHeld) {
            gui = std::make_unique<testsupport::HeldThread>(process, testsupport::waitingForEvents);
            ASSERT_TRUE(gui->seized()) << "the thread cannot be traced: " << std::strerror(errno);
            ASSERT_TRUE(testsupport::waitFor([&] { return gui->held(); }, kStartMs));
        }

        display.stop();

        // The program's windows and encoders end too: more than a bare stop
        // takes; with the GUI thread stuck, the watchdog's limit.
        QProcess& waited = c.launched ? launcher->process : app->process;
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                if (gui)
                    gui->reaped();
                return testsupport::waitForEnd(waited, 10);
            },
            c.guiHeld ? ProcessExit::kShutdownLimitMs + kExitMs : 20000))
            << "still running after its display went; the log ends:\n"
            << log().mid(std::max(0, int(log().size()) - 20)).join("\n").toStdString() << "\nits threads:\n"
            << testsupport::threadStates(process).toStdString() << "\nits standard error ends:\n"
            << QString::fromLocal8Bit(waited.readAllStandardError()).right(3000).toStdString();
        EXPECT_EQ(waited.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(waited.exitCode(), 1);
        EXPECT_TRUE(testsupport::waitFor([&] { return processGone(process); }, testsupport::budgetMs(5000)));
        EXPECT_TRUE(portFree(ports[0]));
        EXPECT_TRUE(portFree(ports[1]));
        const QStringList lines = log();
        const QString errors = QString::fromLocal8Bit(waited.readAllStandardError());
        const std::string end
            = (lines.mid(std::max(0, int(lines.size()) - 30)).join("\n") + "\nstderr:\n" + errors.right(6000))
                  .toStdString();
        // Either the display watch saw the loss first and quit the event loop,
        // so the orderly shutdown began (taking the windows' surfaces down on
        // the broken connection, Xlib may end it before its last step, the
        // state being written by then), or, on a loaded machine, Qt's own
        // handling of the broken connection reached exit() first and the exit
        // guard wrote the pending state instead. Both name the reason.
        const bool watched = contains(lines, QString("display %1 lost: ").arg(display.name));
        if (c.guiHeld) {
            EXPECT_TRUE(
                contains(lines, QString("display %1 lost, seen by the display watch's thread").arg(display.name)))
                << end;
            EXPECT_TRUE(errors.contains("Panoptra_Pro: shutdown not finished")) << end;
        } else if (watched) {
            EXPECT_TRUE(contains(lines, "event loop ended .")) << end;
        } else {
            EXPECT_TRUE(contains(lines, "The X11 connection broke")) << end;
            EXPECT_TRUE(contains(lines, "exit( 1 ) called on the GUI thread before the orderly shutdown finished"))
                << end;
        }

        // The next run, on a display of its own, has the change.
        OwnDisplay next;
        App again(home.path(), QStringList(), QString(), QString(), next.name);
        ASSERT_TRUE(again.waitForLogLine("show ."));
        EXPECT_TRUE(programNames(ports[0]).contains(show));
        EXPECT_TRUE(again.stopsCleanly(SIGTERM, 20000));
    }
}

} // namespace
