#include "TestSupport.h"

#include "base/Globals.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>

#include <algorithm>
#include <limits>
#include <mutex>
#include <random>

#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live bytes (declared here: the compiler
// does not install the runtime's headers).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testsupport {

TempHome::TempHome()
    : m_oldHome(qgetenv("HOME"))
    , m_oldSave(g_savePath)
    , m_oldRes(g_resPath)
    , m_oldCurrent(g_currentPath)
{
    qputenv("HOME", m_dir.path().toLocal8Bit());
    g_currentPath = binDir();
    g_resPath = binDir() + "/res";
    g_savePath = savePath();
    QDir().mkpath(g_savePath);
}

TempHome::~TempHome()
{
    qputenv("HOME", m_oldHome);
    g_savePath = m_oldSave;
    g_resPath = m_oldRes;
    g_currentPath = m_oldCurrent;
}

QString TempHome::savePath() const
{
    return m_dir.path() + "/AppData/Local/Panoptra_Pro/general";
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    // Only waiting counts against the budget: a pass that ran long because a
    // handler on this thread did the test's own work meanwhile (a program
    // made on it while its request is on the way) counts as one short pass.
    constexpr qint64 kPassMs = 50;
    const int budget = budgetMs(timeoutMs);
    qint64 waited = 0;
    QElapsedTimer pass;
    pass.start();
    while (!pred()) {
        waited += std::min(pass.restart(), kPassMs);
        if (waited > budget) {
            // One event (a window built on this thread) may have taken the
            // last pass: what arrived meanwhile is still looked at once.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return pred();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

bool waitForInRealTime(const std::function<bool()>& pred, int timeoutMs)
{
    const int budget = budgetMs(timeoutMs);
    QElapsedTimer spent;
    spent.start();
    while (!pred()) {
        if (spent.elapsed() > budget)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

bool writeFile(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QString firstRawControlLine(const QByteArray& logFile)
{
    static const QRegularExpression raw(
        QStringLiteral("[\\x{0}-\\x{8}\\x{a}-\\x{1f}\\x{7f}-\\x{9f}\\x{61c}\\x{200e}\\x{200f}\\x{2028}-\\x{202e}"
                       "\\x{2066}-\\x{2069}]"));
    // Every line ends with CR LF, the file too. Read past a NUL, which the
    // QByteArray overload of fromUtf8 would stop at.
    const QStringList lines = QString::fromUtf8(logFile.constData(), logFile.size()).split(QStringLiteral("\r\n"));
    for (int i = 0; i < lines.size(); ++i) {
        const bool last = i + 1 == lines.size();
        if (last ? !lines[i].isEmpty() : lines[i].count(QLatin1Char('\t')) != 3 || raw.match(lines[i]).hasMatch())
            return QStringLiteral("line %1: %2").arg(i + 1).arg(lines[i]);
    }
    return QString();
}

QString binDir()
{
    return QStringLiteral(PANOPTRA_BIN_DIR);
}

namespace {

// A port handed out here, held against the test programs running beside
// this one until it is bound: a lock on a file named after it, which the
// system lets go when this process ends, however it ends.
class PortReservations {
public:
    PortReservations()
        : m_dir(QDir::tempPath() + "/panoptra-test-ports/")
    {
        QDir().mkpath(m_dir);
    }
    // False when another process holds the port.
    bool take(quint16 port)
    {
        const QByteArray path = QFile::encodeName(m_dir + QString::number(port));
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        m_held.push_back({ port, fd });
        // A port is bound soon after it is handed out; the oldest go.
        if (m_held.size() > kKept) {
            ::close(m_held.front().second);
            m_held.erase(m_held.begin());
        }
        return true;
    }
    bool held(quint16 port) const
    {
        return std::any_of(m_held.begin(), m_held.end(), [port](const auto& h) { return h.first == port; });
    }

private:
    static constexpr size_t kKept = 256;
    const QString m_dir;
    std::vector<std::pair<quint16, int>> m_held;
};

} // namespace

quint16 freePort()
{
    // The first port the kernel hands to outgoing connections; the test ports
    // come from the 12,000 below it (above the registered services).
    static const int ephemeralLow = [] {
        QFile range("/proc/sys/net/ipv4/ip_local_port_range");
        int low = 0;
        if (range.open(QIODevice::ReadOnly))
            low = range.readAll().simplified().split(' ').value(0).toInt();
        return low > 12000 + 1024 ? low : 32768;
    }();
    static std::mt19937 random(std::random_device {}());
    // Handed out lately, maybe not bound yet, here or by a test program
    // beside this one (ctest runs several), which would otherwise find the
    // same port free and both would end up talking to one server.
    static PortReservations reserved;
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard(lock);
    std::uniform_int_distribution<int> pick(ephemeralLow - 12000, ephemeralLow - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = quint16(pick(random));
        if (reserved.held(port))
            continue;
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, port) || !reserved.take(port))
            continue;
        return port;
    }
    QTcpServer probe; // every pick taken: let the kernel choose
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

void ChildProcess::setupChildProcess()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

QList<quint16> distinctFreePorts(int n)
{
    QList<quint16> ports;
    while (ports.size() < n) {
        const quint16 port = freePort();
        if (!ports.contains(port))
            ports << port;
    }
    return ports;
}

size_t liveHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    // The runtime adds up per-thread counters, without a lock, while their
    // threads update them and threads end: a reading taken in such a moment
    // can be off by more than the whole heap, and when the frees it saw
    // overtake the allocations it answers 1 instead of a figure. Those
    // moments are short but, on a loaded machine, can outlast a burst of
    // immediate retries (a reading of 1 came back after a thousand of them).
    // So the figure is the median of several readings a few milliseconds apart,
    // readings of 1 left out: a few odd readings cannot move it.
    std::vector<size_t> readings;
    for (int tries = 0; readings.size() < 7 && tries < 1000; ++tries) {
        const size_t bytes = __sanitizer_get_current_allocated_bytes();
        if (bytes > 1)
            readings.push_back(bytes);
        if (readings.size() < 7)
            QThread::msleep(3);
    }
    if (readings.empty())
        return 1;
    const auto middle = readings.begin() + std::ptrdiff_t(readings.size() / 2);
    std::nth_element(readings.begin(), middle, readings.end());
    return *middle;
#else
    return mallinfo2().uordblks;
#endif
}

bool waitForEnd(QProcess& process, int ms)
{
    if (process.state() == QProcess::NotRunning)
        return process.error() != QProcess::FailedToStart;
    return process.waitForFinished(ms);
}

bool signalProcess(const QProcess& process, int signal)
{
    const qint64 pid = process.processId();
    return pid > 0 && ::kill(pid_t(pid), signal) == 0;
}

} // namespace testsupport
