// The application as the run script starts it: through the launcher, under a
// virtual X server of its own (xvfb-run). "Restart Now" in the settings
// window, clicked as a person would, brings it back on the new ports under
// the same launcher, while the X server stays.
#include "../app/AppPrograms.h"
#include "../http/HttpTestClient.h"
#include "AppProcess.h"
#include "GroupProcess.h"
#include "HeldThread.h"
#include "base/ProcessExit.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QRegularExpression>
#include <QSize>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

using namespace apptest;

// xdotool on the run's own display.
class Display {
public:
    Display(const QString& display, const QString& authority)
    {
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert("DISPLAY", display);
        m_env.insert("XAUTHORITY", authority);
    }

    QString xdotool(const QStringList& args, bool* ok = nullptr) const
    {
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.start("xdotool", args);
        const bool done = testsupport::waitForEnd(p, 10000) && p.exitCode() == 0;
        if (ok)
            *ok = done;
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }

    // Top-left corners of the visible windows of the given size.
    QList<QPoint> windowsOfSize(QSize size) const
    {
        QList<QPoint> found;
        for (const QString& id :
            xdotool({ "search", "--onlyvisible", "--name", ".*" }).split('\n', Qt::SkipEmptyParts)) {
            const QString shell = xdotool({ "getwindowgeometry", "--shell", id });
            const auto value = [&](const char* key) {
                return QRegularExpression(QString("%1=(-?\\d+)").arg(key)).match(shell).captured(1).toInt();
            };
            if (value("WIDTH") == size.width() && value("HEIGHT") == size.height())
                found << QPoint(value("X"), value("Y"));
        }
        return found;
    }

    bool click(QPoint p) const
    {
        bool moved = false, clicked = false;
        xdotool({ "mousemove", "--sync", QString::number(p.x()), QString::number(p.y()) }, &moved);
        xdotool({ "click", "1" }, &clicked);
        return moved && clicked;
    }

    bool typeInto(QPoint field, const QString& text) const
    {
        bool all = false, typed = false;
        const bool clicked = click(field);
        xdotool({ "key", "ctrl+a" }, &all);
        xdotool({ "type", "--delay", "20", text }, &typed);
        return clicked && all && typed;
    }

private:
    QProcessEnvironment m_env;
};

// The launcher started by xvfb-run, as the run script starts it, on a home
// whose servers listen on ports[0] and ports[1].
struct LaunchedRun {
    LaunchedRun(const QString& home, const QList<quint16>& ports)
        : run("xvfb-run",
            { "-a", "-s", "-screen 0 1920x1080x24 -noreset", "sh", "-c",
                "echo \"display=$DISPLAY\"; echo \"authority=$XAUTHORITY\"; echo \"launcher=$$\"; exec \"$0\"",
                testsupport::binDir() + "/launcher" },
            environment(home, ports))
    {
    }

    // The environment of the run, once its home holds the ports.
    static QProcessEnvironment environment(const QString& home, const QList<quint16>& ports)
    {
        writeDeviceConfig(home, ports[0], ports[1]);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.remove("DISPLAY");
        env.remove("XAUTHORITY");
        return env;
    }

    QString field(const char* key)
    {
        return QRegularExpression(QString("^%1=(.*)$").arg(key), QRegularExpression::MultilineOption)
            .match(run.output())
            .captured(1);
    }

    // Opens the settings from the main window, types the ports given (none:
    // they stay) and clicks "Restart Now", as a person would.
    ::testing::AssertionResult restartNow(const QList<quint16>& newPorts = {})
    {
        const Display display(field("display"), field("authority"));
        QList<QPoint> main;
        if (!testsupport::waitFor([&] { return !(main = display.windowsOfSize({ 1280, 800 })).isEmpty(); }, 20000))
            return ::testing::AssertionFailure() << "no main window";
        if (!display.click(main[0] + QPoint(70 + 113, 210 + 23)))
            return ::testing::AssertionFailure() << "Settings";
        QList<QPoint> settings;
        if (!testsupport::waitFor([&] { return !(settings = display.windowsOfSize({ 724, 465 })).isEmpty(); }, 20000))
            return ::testing::AssertionFailure() << "the settings window did not open";
        if (!newPorts.isEmpty()
            && !(display.typeInto(settings[0] + QPoint(400, 210), QString::number(newPorts[0]))
                && display.typeInto(settings[0] + QPoint(400, 290), QString::number(newPorts[1]))))
            return ::testing::AssertionFailure() << "the ports";
        if (!display.click(settings[0] + QPoint(390 + 93, 380 + 23)))
            return ::testing::AssertionFailure() << "Restart Now";
        return ::testing::AssertionSuccess();
    }

    testsupport::GroupProcess run;
};

TEST(LaunchedApplication, RestartNowComesBackOnTheNewPortsUnderTheSameLauncher)
{
    QTemporaryDir home;
    const QList<quint16> ports = testsupport::distinctFreePorts(4);
    const quint16 newHttp = ports[2], newWebsocket = ports[3];
    LaunchedRun launched(home.path(), ports);
    testsupport::GroupProcess& run = launched.run;
    ASSERT_TRUE(run.waitForOutput("Panoptra Pro is listening.", kStartMs))
        << run.output().toStdString() << run.errors().toStdString();
    const pid_t launcher = pid_t(launched.field("launcher").toLongLong());
    ASSERT_GT(launcher, 0) << run.output().toStdString();

    ASSERT_TRUE(launched.restartNow({ newHttp, newWebsocket }));

    ASSERT_TRUE(run.waitForOutput("(launcher) Application asked to be started again.", kStartMs))
        << run.output().toStdString() << run.errors().toStdString();
    ASSERT_TRUE(run.waitForOutput(QString("https://localhost:%1/").arg(newHttp), kStartMs))
        << run.output().toStdString() << run.errors().toStdString();
    httptest::Client https;
    EXPECT_TRUE(testsupport::waitFor([&] { return https.connectTo(newHttp); }, kStartMs));
    QTcpSocket websocket;
    websocket.connectToHost(QHostAddress::LocalHost, newWebsocket);
    EXPECT_TRUE(websocket.waitForConnected(10000)) << websocket.errorString().toStdString();
    websocket.abort();
    EXPECT_EQ(run.process.state(), QProcess::Running) << "the X server went with the first run";

    // Stopped through the launcher, as a service manager would stop it.
    ::kill(launcher, SIGTERM);
    ASSERT_TRUE(testsupport::waitForEnd(run.process, kStartMs));
    EXPECT_EQ(run.process.exitCode(), 0) << run.errors().toStdString();
    EXPECT_EQ(run.output().count("(launcher) Application terminated."), 1);
    // Both runs shut down in order.
    const QStringList logs = logFiles(home.path());
    EXPECT_EQ(logs.size(), 2);
    for (const QString& name : logs) {
        const QStringList lines = logLines(home.path(), name);
        EXPECT_TRUE(!lines.isEmpty() && lines.last().endsWith("\tshutdown complete .")) << name.toStdString();
    }
}

// A restart the operator asked for is owed however the run ends: with a
// window's render thread stuck (held as a debugger holds it, waiting for its
// next render event), the thread is left behind by name, and the launcher
// starts the application again, with what was stored.
TEST(LaunchedApplication, RestartNowWithAStuckRenderThreadStillComesBack)
{
    QTemporaryDir home;
    const QList<quint16> ports = testsupport::distinctFreePorts(2);
    LaunchedRun launched(home.path(), ports);
    testsupport::GroupProcess& run = launched.run;
    ASSERT_TRUE(run.waitForOutput("Panoptra Pro is listening.", kStartMs))
        << run.output().toStdString() << run.errors().toStdString();
    const QString show = "Show kept";
    ASSERT_TRUE(addProgram(ports[0], show));
    const pid_t application = testsupport::childOf(pid_t(launched.field("launcher").toLongLong()));
    ASSERT_GT(application, 0) << run.output().toStdString();
    QList<pid_t> render;
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return !(render = testsupport::threadsNamed(application, "panoptra-render")).isEmpty(); }, kStartMs));
    testsupport::HeldThread held(render[0], testsupport::waitingForEvents);
    ASSERT_TRUE(held.seized()) << "the thread cannot be traced: " << std::strerror(errno);
    ASSERT_TRUE(testsupport::waitFor([&] { return held.held(); }, kStartMs));

    ASSERT_TRUE(launched.restartNow());

    // The held thread's end is the tracer's to collect before the launcher
    // hears of the application's.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            held.reaped();
            return run.output().count("Panoptra Pro is listening.") == 2;
        },
        ProcessExit::kShutdownLimitMs + 2 * kStartMs))
        << run.output().toStdString() << run.errors().toStdString();
    EXPECT_TRUE(run.output().contains("(launcher) Application asked to be started again."));
    EXPECT_TRUE(run.errors().contains("shutdown incomplete: thread left running: panoptra-render"))
        << run.errors().toStdString();
    EXPECT_FALSE(run.errors().contains("shutdown not finished")) << run.errors().toStdString();
    const QStringList logs = logFiles(home.path());
    ASSERT_EQ(logs.size(), 2);
    EXPECT_TRUE(contains(logLines(home.path(), logs[0]), "thread panoptra-render"));
    EXPECT_TRUE(programNames(ports[0]).contains(show));

    ::kill(pid_t(launched.field("launcher").toLongLong()), SIGTERM);
    ASSERT_TRUE(testsupport::waitForEnd(run.process, kStartMs));
    EXPECT_EQ(run.process.exitCode(), 0) << run.errors().toStdString();
}

} // namespace
