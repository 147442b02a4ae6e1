// The launcher started the ways people start it (absolute path, ./, a
// relative folder, ../, through PATH), under the names it is copied to, with
// the library path unset, empty or set; a fake application beside it reports
// what it was given.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <csignal>
#include <cstdlib>
#include <sys/types.h>
#include <unistd.h>

#include "TestSupport.h"
#include "base/ProcessSetup.h"

namespace {

// FAKE_RESTARTS=n: the first n runs (counted in the file FAKE_COUNT) end
// with the restart status (put in for @RESTART@). FAKE_HANG: waits for a
// stop signal, and with FAKE_HANG=restart answers it with the restart status.
const char kFakeApp[] = "#!/bin/sh\n"
                        "printf 'arg0=%s\\n' \"$0\"\n"
                        "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                        "printf 'cwd=%s\\n' \"$(pwd -P)\"\n"
                        "printf 'lib=%s\\n' \"${LD_LIBRARY_PATH-<unset>}\"\n"
                        "printf 'mark=%s\\n' \"${PANOPTRA_LAUNCHER_PID-<unset>}\"\n"
                        "if [ \"$FAKE_HANG\" = restart ]; then\n"
                        "  sleep 30 & s=$!; trap 'kill $s; exit @RESTART@' TERM; printf 'pid=%s\\n' $$; wait; exit 1\n"
                        "fi\n"
                        "if [ -n \"$FAKE_HANG\" ]; then printf 'pid=%s\\n' $$; exec sleep 30; fi\n"
                        "if [ -n \"$FAKE_RESTARTS\" ]; then\n"
                        "  n=$(cat \"$FAKE_COUNT\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$FAKE_COUNT\"\n"
                        "  [ \"$n\" -lt \"$FAKE_RESTARTS\" ] && exit @RESTART@\n"
                        "fi\n"
                        "exit ${FAKE_STATUS:-0}\n";

// What one run left behind: finished stays false when the 20 s wait ran out, and lines is stdout
// split on '\n', so a trailing empty entry follows the last line.
struct Outcome {
    int exitCode = -1;
    bool finished = false;
    QStringList lines;
    QString err;
};

// Each test gets a new temporary tree: bin holds the launcher under several names beside two fake
// applications, and other is a sibling folder to start relative invocations from.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        // Canonical, so it compares equal to the fake application's `pwd -P` even when the
        // temporary folder sits under a symlink.
        root = QFileInfo(tmp.path()).canonicalFilePath();
        bin = root + "/bin";
        ASSERT_TRUE(QDir().mkpath(bin));
        ASSERT_TRUE(QDir().mkpath(root + "/other"));
        // The expectations below rest on these names: "LAUNCH fake" and "launch fake" must start
        // fake, "xlaunch y" the default application, and "launch missing" names an application
        // that is never written.
        for (const char* name : { "launcher", "LAUNCH fake", "launch fake", "xlaunch y", "launch missing" })
            copyLauncher(name);
        writeApp("Panoptra_Pro");
        writeApp("fake");
    }

    void copyLauncher(const QString& name)
    {
        const QString to = bin + "/" + name;
        ASSERT_TRUE(QFile::copy(testsupport::binDir() + "/launcher", to)) << qPrintable(to);
        // Without the execute bit the shell's exec of this copy fails.
        QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void writeApp(const QString& name)
    {
        const QString path = bin + "/" + name;
        ASSERT_TRUE(testsupport::writeFile(
            path, QByteArray(kFakeApp).replace("@RESTART@", QByteArray::number(ProcessSetup::kRestartStatus))));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Starts the launcher through the shell as `invocation`, so argument 0 is
    // exactly what a user typed (a bare name is looked up in PATH).
    QProcess* start(
        const QString& invocation, const QString& cwd, const QStringList& args, const QProcessEnvironment& env)
    {
        // The caller owns the returned process; run and the tests hold it in a unique_ptr.
        auto* p = new QProcess;
        p->setWorkingDirectory(cwd);
        p->setProcessEnvironment(env);
        // sh replaces itself with the launcher, taking invocation as $0 and args as "$@", each
        // quoted, so "a b" and "" arrive as single arguments. Because of exec, the QProcess's pid
        // is the launcher's own.
        p->start("/bin/sh", QStringList { "-c", "exec \"$0\" \"$@\"", invocation } + args);
        return p;
    }

    Outcome run(const QString& invocation, const QString& cwd, const QStringList& args, const QProcessEnvironment& env)
    {
        std::unique_ptr<QProcess> p(start(invocation, cwd, args, env));
        Outcome r;
        r.finished = testsupport::waitForEnd(*p, 20000);
        r.exitCode = p->exitCode();
        // Output is read whether or not the process finished, so a timed-out run still shows what
        // it printed.
        r.lines = QString::fromLocal8Bit(p->readAllStandardOutput()).split('\n');
        r.err = QString::fromLocal8Bit(p->readAllStandardError());
        return r;
    }

    // The library path is removed so that each case chooses unset, empty or set, and bin goes
    // first in PATH so that bare names like "launcher" find these copies.
    QProcessEnvironment baseEnv() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("LD_LIBRARY_PATH");
        // The sanitizer runtime of a test build is not the launcher's business.
        env.remove("LD_PRELOAD");
        env.insert("PATH", bin + ":" + env.value("PATH"));
        return env;
    }

    // The exact text the tests expect in LD_LIBRARY_PATH, with "/../lib" left unresolved.
    QString libs() const { return bin + "/../lib:" + bin + "/../lib/gstreamer"; }

    QTemporaryDir tmp;
    QString root, bin;
};

TEST_F(Launcher, StartsTheNamedApplicationFromItsOwnFolderHoweverItIsCalled)
{
    struct Case {
        const char* invocation; // as typed
        const char* cwd; // relative to the temporary root
        const char* app; // the application that must run
        const char* libs; // nullptr: unset, otherwise the old value
        const char* expectLibPrefix;
    };
    // '@' is replaced by bin, so "@/launcher" is an absolute path. A null libs leaves the variable
    // unset and "" sets it empty; in both, the expected prefix is empty, so no stray leading ':'
    // may appear. "/opt/lib" must be kept in front, as "/opt/lib:".
    const Case cases[] = {
        { "@/launcher", "", "Panoptra_Pro", nullptr, "" },
        { "./launcher", "bin", "Panoptra_Pro", "", "" },
        { "bin/launcher", "", "Panoptra_Pro", "/opt/lib", "/opt/lib:" },
        { "../bin/launcher", "other", "Panoptra_Pro", nullptr, "" },
        { "launcher", "other", "Panoptra_Pro", "/opt/lib", "/opt/lib:" },
        { "@/LAUNCH fake", "other", "fake", nullptr, "" },
        { "launch fake", "other", "fake", "", "" },
        { "./xlaunch y", "bin", "Panoptra_Pro", nullptr, "" },
    };
    // A space, an empty argument and a non-ASCII one, all to pass through unchanged.
    const QStringList args { "a b", "", "--developing", "ü" };
    for (const Case& c : cases) {
        QString invocation = QString::fromUtf8(c.invocation).replace("@", bin);
        QProcessEnvironment env = baseEnv();
        if (c.libs)
            env.insert("LD_LIBRARY_PATH", c.libs);
        // An empty cwd means the root itself.
        const QString where = c.cwd[0] ? root + "/" + c.cwd : root;
        Outcome r = run(invocation, where, args, env);
        SCOPED_TRACE(c.invocation);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
        const QString appPath = bin + "/" + c.app;
        // Whatever was typed, argument 0 must be the application's absolute path in bin.
        EXPECT_TRUE(r.lines.contains("arg0=" + appPath)) << qPrintable(r.lines.join('|'));
        QStringList got;
        for (const QString& l : r.lines)
            if (l.startsWith("arg="))
                got << l.mid(4);
        EXPECT_EQ(got, args);
        // The application runs in the launcher's folder, not the caller's.
        EXPECT_TRUE(r.lines.contains("cwd=" + bin)) << qPrintable(r.lines.join('|'));
        const QString lib = QString(c.expectLibPrefix) + libs();
        EXPECT_TRUE(r.lines.contains("lib=" + lib)) << qPrintable(r.lines.join('|'));
        EXPECT_TRUE(r.lines.contains("(launcher) Launch application " + QString(c.app) + " at " + bin + " ..."));
        EXPECT_TRUE(r.lines.contains("(launcher) Updated LD_LIBRARY_PATH=" + lib));
        EXPECT_TRUE(r.lines.contains("(launcher) Application terminated."));
    }
}

TEST_F(Launcher, EndsWithTheApplicationsStatus)
{
    QProcessEnvironment env = baseEnv();
    env.insert("FAKE_STATUS", "3");
    Outcome r = run(bin + "/launcher", root, {}, env);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 3);

    // No application "missing" exists: the launcher must end with 127, the shell's status for a
    // command it cannot run, and name the path on stderr.
    Outcome missing = run(bin + "/launch missing", root, {}, baseEnv());
    ASSERT_TRUE(missing.finished);
    EXPECT_EQ(missing.exitCode, 127);
    EXPECT_TRUE(missing.err.contains("Cannot start " + bin + "/missing")) << qPrintable(missing.err);
}

TEST_F(Launcher, StopSignalReachesTheApplication)
{
    QProcessEnvironment env = baseEnv();
    // FAKE_HANG makes the fake print its pid and then exec sleep, so it lives until signalled.
    env.insert("FAKE_HANG", "1");
    std::unique_ptr<QProcess> p(start(bin + "/launcher", root, {}, env));
    QString out;
    qint64 appPid = 0;
    // Output arrives in pieces, so it is accumulated and reparsed every 50 ms until the pid line
    // is complete, for at most 10 s.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            p->waitForReadyRead(50);
            out += QString::fromLocal8Bit(p->readAllStandardOutput());
            for (const QString& l : out.split('\n'))
                if (l.startsWith("pid="))
                    appPid = l.mid(4).toLongLong();
            return appPid > 0;
        },
        10000))
        << qPrintable(out);

    // Only the launcher is signalled. It must end with 128 + SIGTERM, and kill with signal 0
    // failing shows that the application no longer exists.
    testsupport::signalProcess(*p, SIGTERM);
    ASSERT_TRUE(testsupport::waitForEnd(*p, 10000));
    EXPECT_EQ(p->exitCode(), 128 + SIGTERM);
    EXPECT_NE(::kill(pid_t(appPid), 0), 0) << "the application outlived the launcher";
}

TEST_F(Launcher, RestartStatusStartsTheApplicationAgainTheSameWay)
{
    QProcessEnvironment env = baseEnv();
    // With the counter file, runs one and two read 0 and 1 and exit with the restart status; run
    // three reads 2, which is not below 2, and exits with FAKE_STATUS 4.
    env.insert("FAKE_RESTARTS", "2");
    env.insert("FAKE_COUNT", root + "/count");
    env.insert("FAKE_STATUS", "4");
    std::unique_ptr<QProcess> p(start("./launcher", bin, { "a b", "--developing" }, env));
    ASSERT_TRUE(p->waitForStarted());
    // Thanks to the exec in start, this is the launcher's pid, which each run must see as its
    // mark.
    const qint64 launcherPid = p->processId();
    ASSERT_TRUE(testsupport::waitForEnd(*p, 20000));
    EXPECT_EQ(p->exitCode(), 4) << "the last run's status";
    const QStringList lines = QString::fromLocal8Bit(p->readAllStandardOutput()).split('\n');
    // Three runs, each seeing exactly what the first saw: the library path
    // is not extended again and the launcher names itself to each.
    const QStringList firstRun { "arg0=" + bin + "/Panoptra_Pro", "arg=a b", "arg=--developing", "cwd=" + bin,
        "lib=" + libs(), "mark=" + QString::number(launcherPid) };
    // Each line appears once per run, so three times; the lib line counting 3 with one value shows
    // the path was extended once.
    for (const QString& line : firstRun)
        EXPECT_EQ(lines.count(line), 3) << qPrintable(line) << "\n" << qPrintable(lines.join('\n'));
    EXPECT_EQ(lines.count("(launcher) Application asked to be started again."), 2);
    EXPECT_EQ(lines.count("(launcher) Application terminated."), 1);
    // The launch banner is printed once, not again on each restart.
    EXPECT_TRUE(lines.filter("Launch application").size() == 1);
}

TEST_F(Launcher, StopSignalDuringTheRestartShutdownEndsTheLauncher)
{
    QProcessEnvironment env = baseEnv();
    // This fake installs its TERM trap before printing its pid, so waiting for "pid=" ensures that
    // the signal reaches the trap.
    env.insert("FAKE_HANG", "restart");
    std::unique_ptr<QProcess> p(start(bin + "/launcher", root, {}, env));
    QString out;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            p->waitForReadyRead(50);
            out += QString::fromLocal8Bit(p->readAllStandardOutput());
            return out.contains("pid=");
        },
        10000))
        << qPrintable(out);

    testsupport::signalProcess(*p, SIGTERM);
    ASSERT_TRUE(testsupport::waitForEnd(*p, 10000));
    out += QString::fromLocal8Bit(p->readAllStandardOutput());
    // A restart status given in answer to the stop signal ends the launcher with 0, and the
    // application is not started a second time.
    EXPECT_EQ(p->exitCode(), 0) << qPrintable(out);
    EXPECT_EQ(out.count("arg0="), 1) << qPrintable(out);
    EXPECT_FALSE(out.contains("asked to be started again")) << qPrintable(out);
}

// The application takes the launcher's mark only from its own parent, and
// removes it so that nothing it starts inherits it.
TEST(LauncherMark, CountsOnlyWhenTheParentSetIt)
{
    // This test process plays the application, so only its real parent's pid, exactly, counts; its
    // own pid, the parent's pid with a suffix, "1" and an unset variable do not.
    const struct {
        QByteArray value; // empty: unset
        bool launched;
    } cases[] = {
        { QByteArray::number(qint64(::getppid())), true },
        { QByteArray::number(qint64(::getpid())), false },
        { QByteArray::number(qint64(::getppid())) + "x", false },
        { "1", false },
        { "", false },
    };
    for (const auto& c : cases) {
        if (c.value.isEmpty())
            ::unsetenv("PANOPTRA_LAUNCHER_PID");
        else
            ::setenv("PANOPTRA_LAUNCHER_PID", c.value.constData(), 1);
        EXPECT_EQ(ProcessSetup::takeLauncherMark(), c.launched) << c.value.constData();
        // Whatever the value, the variable is gone after the call.
        EXPECT_EQ(std::getenv("PANOPTRA_LAUNCHER_PID"), nullptr);
    }
}

} // namespace
