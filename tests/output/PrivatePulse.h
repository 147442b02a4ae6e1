#pragma once
// A pulseaudio server of the test's own, with one null sink, reachable only
// through this process's environment (and its children's): a test that
// plays sound owns everything it measures. Qt's sound-server client is made
// once per process and stays with the first server it reached, so a test
// program holds only tests against one such server.
#include "TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class PrivatePulse {
public:
    explicit PrivatePulse(const QString& sink)
        : m_sink(sink)
    {
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        qputenv("PULSE_SERVER", ("unix:" + socketPath()).toLocal8Bit());
        // Without the native protocol module clients are refused.
        m_server.setProgram("pulseaudio");
        m_server.setArguments(
            { "--daemonize=no", "--exit-idle-time=-1", "-n", "-L", "module-native-protocol-unix auth-anonymous=1", "-L",
                QStringLiteral("module-null-sink sink_name=%1 rate=48000 channels=2").arg(sink) });
        m_server.setStandardOutputFile(QProcess::nullDevice());
        m_server.setStandardErrorFile(QProcess::nullDevice());
        m_server.start();
    }
    ~PrivatePulse()
    {
        m_server.terminate();
        if (!testsupport::waitForEnd(m_server, testsupport::budgetMs(5000))) {
            m_server.kill();
            testsupport::waitForEnd(m_server, testsupport::budgetMs(5000));
        }
    }
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    // The server answers and has its sink.
    bool ready()
    {
        return testsupport::waitFor([&] {
            if (!QFile::exists(socketPath()))
                return false;
            QProcess list;
            list.start("pactl", { "list", "short", "sinks" });
            return testsupport::waitForEnd(list, testsupport::budgetMs(2000))
                && list.readAllStandardOutput().contains(m_sink.toUtf8());
        });
    }

private:
    QString socketPath() const { return m_runtime.path() + "/pulse/native"; }

    const QString m_sink;
    QTemporaryDir m_runtime;
    QProcess m_server;
};
