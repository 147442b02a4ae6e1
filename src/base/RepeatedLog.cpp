#include "RepeatedLog.h"

#include "CallerScope.h"
#include "Clock.h"
#include "ZTLogger.h"

#include <QDebug>

bool RepeatedLog::allow(const char* kind, const QString& key, int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return allowLocked(kindOf(Site { kind, 0 }, nowMs), key, nowMs, nullptr);
}

bool RepeatedLog::allowStrangerLine(const char* file, int line, const QString& key, int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Kind& kind = kindOf(Site { file ? file : "(no place)", line }, nowMs);
    if (nowMs - m_strangerSince >= m_intervalMs) {
        m_strangerSince = nowMs;
        m_strangerWritten = 0;
    }
    return allowLocked(kind, key, nowMs, &m_strangerWritten);
}

RepeatedLog::Kind& RepeatedLog::kindOf(const Site& site, int64_t nowMs)
{
    auto found = m_kinds.find(site);
    if (found == m_kinds.end()) {
        found = m_kinds.emplace(site, Kind()).first;
        found->second.since = nowMs;
    }
    roll(site, found->second, nowMs);
    m_counting.store(true, std::memory_order_relaxed);
    return found->second;
}

bool RepeatedLog::allowLocked(Kind& k, const QString& key, int64_t nowMs, int* shared)
{
    auto entry = k.keys.find(key);
    if (entry == k.keys.end()) {
        if (k.keys.size() >= size_t(kMaxKeys)) {
            ++k.unkeyed;
            return false;
        }
        entry = k.keys.emplace(key, Key(m_intervalMs)).first;
    }
    if (!entry->second.throttle.event(nowMs))
        return false;
    if (k.written >= kLinesPerInterval || (shared && *shared >= kStrangerLinesPerInterval)) {
        ++entry->second.capped;
        return false;
    }
    ++k.written;
    if (shared)
        ++*shared;
    return true;
}

void RepeatedLog::roll(const Site& site, Kind& kind, int64_t nowMs)
{
    if (nowMs - kind.since < m_intervalMs)
        return;
    uint64_t total = kind.unkeyed;
    int addresses = kind.unkeyed > 0 ? 1 : 0;
    QString most;
    uint64_t mostCount = 0;
    for (auto it = kind.keys.begin(); it != kind.keys.end();) {
        Key& key = it->second;
        const uint64_t n = key.throttle.takeSummary(nowMs) + key.capped;
        key.capped = 0;
        if (n > 0) {
            total += n;
            ++addresses;
            if (n > mostCount) {
                mostCount = n;
                most = it->first;
            }
        }
        // An address quiet for a whole interval is forgotten: its next line
        // is written again.
        if (key.throttle.idle())
            it = kind.keys.erase(it);
        else
            ++it;
    }
    if (total > 0) {
        QString line
            = QStringLiteral("[log] %1 \"%2\" lines left out in the last %3 s, from %4")
                  .arg(total)
                  .arg(site.line > 0 ? QStringLiteral("%1:%2").arg(QLatin1String(site.name)).arg(site.line)
                                     : QLatin1String(site.name))
                  .arg((nowMs - kind.since) / 1000)
                  .arg(addresses == 1 ? QStringLiteral("1 address") : QStringLiteral("%1 addresses").arg(addresses));
        if (mostCount > 0)
            line += QStringLiteral(", most from %1 (%2)").arg(ZTLogger::strangerText(most)).arg(mostCount);
        if (kind.unkeyed > 0)
            line += QStringLiteral(", %1 from addresses past the %2 remembered").arg(kind.unkeyed).arg(kMaxKeys);
        m_ready.append(line);
    }
    kind.since = nowMs;
    kind.written = 0;
    kind.unkeyed = 0;
}

void RepeatedLog::updateCounting()
{
    bool any = false;
    for (const auto& kind : m_kinds)
        any = any || !kind.second.keys.empty() || kind.second.unkeyed > 0;
    m_counting.store(any, std::memory_order_relaxed);
}

QStringList RepeatedLog::takeSummaries(int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& kind : m_kinds)
        roll(kind.first, kind.second, nowMs);
    updateCounting();
    QStringList ready;
    ready.swap(m_ready);
    return ready;
}

RepeatedLog& RepeatedLog::process()
{
    static RepeatedLog* log = new RepeatedLog; // never deleted: logging may go on to the very end
    return *log;
}

void writeRepeatedLogSummaries()
{
    const CallerScope::Suspended nobodys;
    for (const QString& line : RepeatedLog::process().takeSummaries(monotonicMs()))
        qInfo().noquote() << line;
}

bool logRepeated(const char* kind, const QString& key)
{
    RepeatedLog& log = RepeatedLog::process();
    const int64_t now = monotonicMs();
    const bool due = log.allow(kind, key, now);
    {
        const CallerScope::Suspended nobodys;
        for (const QString& line : log.takeSummaries(now))
            qInfo().noquote() << line;
    }
    // The caller's line that follows was counted here.
    if (due)
        CallerScope::admitNextLine();
    return due;
}
