#pragma once
// The built application run as the operator would run it: HOME in a
// temporary folder, servers on free ports from "device.cfg", the run's log
// read back, stopped with signals.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <csignal>
#include <functional>

namespace apptest {

inline constexpr int kStartMs = 60000; // a sanitized start with a fresh media registry is slow
// From a stop signal to the end of the orderly shutdown ("shutdown complete .").
inline constexpr int kStopMs = 5000;
// From there to the end of the process: the libraries' teardown and, in a
// sanitized build, the leak check, which reads the whole heap and takes many
// seconds on a busy machine.
inline constexpr int kExitMs = 30000;

inline QString savePathOf(const QString& home)
{
    return home + "/AppData/Local/Panoptra_Pro/general";
}

// Keeps the servers off their default ports, away from other tests.
inline void writeDeviceConfig(
    const QString& home, quint16 httpPort = testsupport::freePort(), quint16 websocketPort = testsupport::freePort())
{
    QDir().mkpath(savePathOf(home));
    QFile file(savePathOf(home) + "/device.cfg");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QDataStream out(&file);
    out << qint32(httpPort) << qint32(websocketPort) << qint32(0);
}

// The servers' ports of a run that talks to both: two different free ones.
struct ServerPorts {
    quint16 http = 0;
    quint16 websocket = 0;
};

inline ServerPorts distinctFreePorts()
{
    ServerPorts ports { testsupport::freePort(), testsupport::freePort() };
    while (ports.websocket == ports.http)
        ports.websocket = testsupport::freePort();
    return ports;
}

inline QStringList logFiles(const QString& home)
{
    return QDir(savePathOf(home)).entryList({ "log_*.log" }, QDir::Files, QDir::Name);
}

inline QStringList logLines(const QString& home, const QString& name)
{
    QFile file(savePathOf(home) + "/" + name);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll()).split("\r\n", Qt::SkipEmptyParts);
}

// The lines of the newest log in home (a log's name is its start time), or none.
inline QStringList newestLogLines(const QString& home)
{
    const QStringList files = logFiles(home);
    return files.isEmpty() ? QStringList() : logLines(home, files.last());
}

// The lines of every log in home, oldest first.
inline QStringList allLogLines(const QString& home)
{
    QStringList lines;
    for (const QString& name : logFiles(home))
        lines << logLines(home, name);
    return lines;
}

inline bool contains(const QStringList& lines, const QString& text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains("\t" + text); });
}

// Sends signal to a running application and waits for its orderly
// shutdown ("shutdown complete ." in the lines runLog gives), then for the
// process to end with status 0. A shutdown that does not come, or ends
// otherwise, shows the log's last lines: where the application stood.
inline ::testing::AssertionResult stopsCleanly(
    QProcess& process, const std::function<QStringList()>& runLog, int signal, int ms = kStopMs)
{
    testsupport::signalProcess(process, signal);
    const bool shutDown = testsupport::waitFor(
        [&] { return process.state() == QProcess::NotRunning || contains(runLog(), "shutdown complete ."); }, ms);
    const auto logEnd = [&] {
        const QStringList lines = runLog();
        return "; the log ends:\n" + lines.mid(std::max(0, int(lines.size()) - 40)).join("\n").toStdString();
    };
    if (!shutDown)
        return ::testing::AssertionFailure()
            << "no orderly shutdown " << testsupport::budgetMs(ms) << " ms after signal " << signal << logEnd();
    const int exitBudget = testsupport::budgetMs(kExitMs);
    if (!testsupport::waitForEnd(process, exitBudget))
        return ::testing::AssertionFailure() << "still running " << exitBudget << " ms after its shutdown" << logEnd();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return ::testing::AssertionFailure()
            << "exit " << process.exitCode() << " (crashed: " << (process.exitStatus() == QProcess::CrashExit) << ")\n"
            << process.readAllStandardError().toStdString() << logEnd();
    return ::testing::AssertionSuccess();
}

class App {
public:
    // display: the X display to draw on, when not the test's own.
    explicit App(const QString& home, const QStringList& args = {}, const QString& workDir = {},
        const QString& locale = {}, const QString& display = {})
        : m_home(home)
    {
        const QStringList existing = logFiles(home);
        m_before = QSet<QString>(existing.begin(), existing.end());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        if (!locale.isEmpty())
            env.insert("LC_ALL", locale);
        if (!display.isEmpty()) {
            env.insert("DISPLAY", display);
            env.remove("XAUTHORITY");
        }
        process.setProcessEnvironment(env);
        if (!workDir.isEmpty())
            process.setWorkingDirectory(workDir);
        process.start(testsupport::binDir() + "/Panoptra_Pro", args);
    }

    ~App()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    // The log file this run writes (the newest one that was not there before).
    QString runLog() const
    {
        QString newest;
        for (const QString& name : logFiles(m_home))
            if (!m_before.contains(name))
                newest = name;
        return newest;
    }
    QStringList runLogLines() const { return runLog().isEmpty() ? QStringList() : logLines(m_home, runLog()); }

    bool waitForLogLine(const QString& text, int ms = kStartMs)
    {
        return testsupport::waitFor([&] { return contains(runLogLines(), text); }, ms);
    }

    // ms: longer for a run whose windows were rendering, which end in order.
    ::testing::AssertionResult stopsCleanly(int signal, int ms = kStopMs)
    {
        return apptest::stopsCleanly(
            process, [this] { return runLogLines(); }, signal, ms);
    }

    testsupport::ChildProcess process;

private:
    QString m_home;
    QSet<QString> m_before;
};

} // namespace apptest
