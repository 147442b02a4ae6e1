#pragma once
// A pulseaudio server of the test's own, with one null sink, reachable only
// through this process's environment (and its children's): a test that
// plays sound owns everything it measures. Qt's sound-server client is made
// once per process and stays with the first server it reached, so a test
// program holds only tests against one such server. SinkRecorder reads what
// its sink plays.
#include "TestSupport.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <csignal>
#include <cstdint>
#include <vector>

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
        resume();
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

    // The server stops answering, as one held by a debugger or a stalled
    // machine, and answers again: its clients keep their connections.
    void pause() { testsupport::signalProcess(m_server, SIGSTOP); }
    void resume() { testsupport::signalProcess(m_server, SIGCONT); }

private:
    QString socketPath() const { return m_runtime.path() + "/pulse/native"; }

    const QString m_sink;
    QTemporaryDir m_runtime;
    QProcess m_server;
};

// What a sink plays, read from its monitor as 48 kHz stereo from the moment
// the recorder is made.
class SinkRecorder {
public:
    explicit SinkRecorder(const QString& sink)
    {
        QObject::connect(
            &m_parec, &QProcess::readyReadStandardOutput, [this] { m_bytes += m_parec.readAllStandardOutput(); });
        m_parec.setStandardErrorFile(QProcess::nullDevice());
        m_parec.start("parec",
            { "-d", QStringLiteral("%1.monitor").arg(sink), "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                "--latency-msec=20" });
    }
    ~SinkRecorder()
    {
        m_parec.kill();
        testsupport::waitForEnd(m_parec, testsupport::budgetMs(5000));
    }
    SinkRecorder(const SinkRecorder&) = delete;
    SinkRecorder& operator=(const SinkRecorder&) = delete;

    // The samples of the last `ms` recorded, none before that much was.
    std::vector<int16_t> last(int ms) const
    {
        const int bytes = 48 * 4 * ms;
        if (m_bytes.size() < bytes)
            return {};
        const auto* samples = reinterpret_cast<const int16_t*>(m_bytes.constData() + m_bytes.size() - bytes);
        return std::vector<int16_t>(samples, samples + bytes / 2);
    }

private:
    QProcess m_parec;
    QByteArray m_bytes;
};
