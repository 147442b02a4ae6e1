#pragma once
// Collects every message the process logs, from any thread, while it lives,
// and for whom each was written (CallerScope).
#include "base/CallerScope.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

#include <atomic>

namespace testsupport {

class LogCapture {
public:
    LogCapture()
    {
        s_active = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_active = nullptr;
    }
    QStringList lines()
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    // The lines written while the stranger at address was served.
    QStringList linesFor(const QString& address)
    {
        QMutexLocker lock(&m_mutex);
        QStringList theirs;
        for (int i = 0; i < m_lines.size(); ++i)
            if (m_strangers.at(i) == address)
                theirs << m_lines.at(i);
        return theirs;
    }
    bool contains(const QString& text)
    {
        for (const QString& line : lines())
            if (line.contains(text))
                return true;
        return false;
    }

private:
    // Another thread may log while the capture is made or goes: it reads
    // the capture once, and a message after the end is not kept.
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        LogCapture* capture = s_active.load();
        if (!capture)
            return;
        const QString* stranger = CallerScope::stranger();
        QMutexLocker lock(&capture->m_mutex);
        capture->m_lines.append(text);
        capture->m_strangers.append(stranger ? *stranger : QString());
    }
    static inline std::atomic<LogCapture*> s_active { nullptr };
    QtMessageHandler m_previous;
    QMutex m_mutex;
    QStringList m_lines;
    QStringList m_strangers; // per line: the stranger's address, or empty
};

} // namespace testsupport
