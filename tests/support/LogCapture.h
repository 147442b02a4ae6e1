#pragma once
// Collects every message the process logs, from any thread, while it lives,
// and for whom each was written (CallerScope).
#include "base/CallerScope.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

namespace testsupport {

class LogCapture {
public:
    LogCapture()
    {
        {
            QMutexLocker lock(&s_mutex);
            s_active = this;
        }
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    // Waits for a message still being kept: a thread that outlives the
    // capture (an encoder's state thread, say) may be logging into it.
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        QMutexLocker lock(&s_mutex);
        s_active = nullptr;
    }
    QStringList lines()
    {
        QMutexLocker lock(&s_mutex);
        return m_lines;
    }
    // The lines written while the stranger at address was served.
    QStringList linesFor(const QString& address)
    {
        QMutexLocker lock(&s_mutex);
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
    // Another thread may log while the capture is made or goes: the
    // capture is looked up and kept to under one lock, which its end takes
    // too, and a message after the end is not kept.
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        const QString* stranger = CallerScope::stranger();
        QMutexLocker lock(&s_mutex);
        if (!s_active)
            return;
        s_active->m_lines.append(text);
        s_active->m_strangers.append(stranger ? *stranger : QString());
    }
    static inline QMutex s_mutex;
    static inline LogCapture* s_active = nullptr;
    QtMessageHandler m_previous;
    QStringList m_lines;
    QStringList m_strangers; // per line: the stranger's address, or empty
};

} // namespace testsupport
