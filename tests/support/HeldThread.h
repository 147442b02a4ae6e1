#pragma once
// One thread of a child process of the test held as a debugger holds it, at a
// system call the test picks, while the rest of the process runs on: how the
// tests of the application's shutdown make a thread that does not stop.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <csignal>
#include <functional>
#include <memory>
#include <vector>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace testsupport {

// Every thread of process pid that named itself name (the kernel keeps 15
// characters of it).
inline QList<pid_t> threadsNamed(qint64 pid, const QByteArray& name)
{
    QList<pid_t> found;
    const QString tasks = QString("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + "/" + tid + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            found << pid_t(tid.toLongLong());
    }
    return found;
}

// The file that process pid has open as descriptor fd; empty when none.
inline QString openFile(qint64 pid, quint64 fd)
{
    return QFile::symLinkTarget(QString("/proc/%1/fd/%2").arg(pid).arg(fd));
}

// A system call as a tracer sees it at its start.
using SystemCall = __ptrace_syscall_info;

// The wait of an event loop: poll, or its resumption (a thread that was in
// a wait when the tracer stopped it goes on with restart_syscall).
inline bool waitingForEvents(const SystemCall& call)
{
    return call.entry.nr == SYS_poll || call.entry.nr == SYS_ppoll || call.entry.nr == SYS_restart_syscall;
}

// One thread of a child process stopped as a debugger stops it, at the start
// of its next system call that `at` picks, while the rest of the process runs
// on; let go when this goes, however the test ends. Held at a call that waits
// for the network or a disk, it is stuck as on one that never answers, and
// holds none of the application's locks (held anywhere, it could hold one
// the GUI thread waits for). The test program is the application's parent,
// which may trace it.
class HeldThread {
public:
    HeldThread(pid_t tid, std::function<bool(const SystemCall&)> at)
        : m_tid(tid)
        , m_at(std::move(at))
    {
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(long(PTRACE_O_TRACESYSGOOD))) != 0)
            return;
        m_traced = true;
        int status = 0;
        m_seized = ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && ::waitpid(tid, &status, __WALL) == tid
            && WIFSTOPPED(status) && ::ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr) == 0;
    }
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;
    ~HeldThread() { release(); }

    // Whether the thread could be traced and stopped.
    bool seized() const { return m_seized; }

    // Whether the thread is held; until it is, it is let on from one system
    // call to the next here.
    bool held()
    {
        takeReports();
        return m_held;
    }

    // A traced thread that ended with its process waits for its tracer to
    // reap it, and until then the process is not reported ended: reaps it
    // once it has ended, and says whether it has.
    bool reaped()
    {
        takeReports();
        return !m_traced;
    }

    void release()
    {
        while (m_traced) {
            if (::ptrace(PTRACE_DETACH, m_tid, nullptr, nullptr) == 0) {
                m_traced = false;
                break;
            }
            // Not stopped: running on, or ended and waiting to be reaped.
            ::ptrace(PTRACE_INTERRUPT, m_tid, nullptr, nullptr);
            int status = 0;
            if (::waitpid(m_tid, &status, __WALL) != m_tid || WIFEXITED(status) || WIFSIGNALED(status))
                m_traced = false;
        }
    }

private:
    // Takes every report the kernel has of the thread. Each stop of a thread
    // not held is answered here, whichever question asked: a stop taken and
    // left unanswered would hold the thread where the test never meant to,
    // perhaps with a lock the rest of the process waits for.
    void takeReports()
    {
        while (m_traced) {
            int status = 0;
            const pid_t got = ::waitpid(m_tid, &status, __WALL | WNOHANG);
            if (got == 0)
                return;
            if (got != m_tid || WIFEXITED(status) || WIFSIGNALED(status)) {
                m_traced = false;
                return;
            }
            if (m_held)
                continue; // stays where it was held
            long signal = 0;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                SystemCall call {};
                if (::ptrace(PTRACE_GET_SYSCALL_INFO, m_tid, reinterpret_cast<void*>(sizeof call), &call) > 0
                    && call.op == PTRACE_SYSCALL_INFO_ENTRY && m_at(call)) {
                    m_held = true;
                    continue;
                }
            } else if (status >> 16 == 0) {
                signal = WSTOPSIG(status); // on its way to the thread: passed on
            }
            ::ptrace(PTRACE_SYSCALL, m_tid, nullptr, reinterpret_cast<void*>(signal));
        }
    }

    const pid_t m_tid;
    const std::function<bool(const SystemCall&)> m_at;
    bool m_traced = false;
    bool m_seized = false;
    bool m_held = false;
};

using HeldThreads = std::vector<std::unique_ptr<HeldThread>>;

// Whether one of threads is held; every other is let on to its next call.
inline bool anyHeld(const HeldThreads& threads)
{
    bool any = false;
    for (const auto& thread : threads)
        any = thread->held() || any;
    return any;
}

// Whether every one of threads has ended and been reaped.
inline bool allReaped(const HeldThreads& threads)
{
    bool all = true;
    for (const auto& thread : threads)
        all = thread->reaped() && all;
    return all;
}

// Where the threads of process pid stand: name, state and kernel wait of each.
inline QString threadStates(qint64 pid)
{
    QStringList states;
    const QString tasks = QString("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const auto read = [&](const char* what) {
            QFile file(tasks + "/" + tid + "/" + what);
            return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()).trimmed() : QString();
        };
        states
            << QString("%1 %2 %3").arg(read("comm"), read("stat").section(") ", 1).section(' ', 0, 0), read("wchan"));
    }
    return states.join("\n");
}

} // namespace testsupport
