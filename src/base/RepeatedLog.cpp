/*
 * Limits log lines per place and per caller address, with one mutex around all state. A place is
 * stored under an owned copy of its text and found through a View without copying; intervals roll
 * lazily when a place is reached or swept, and the summaries they queue in m_ready leave through
 * takeSummaries or allowLine's ready. m_counting is read without the lock.
 */
#include "RepeatedLog.h"

#include "CallerScope.h"
#include "Clock.h"
#include "LogOnce.h"
#include "ZTLogger.h"

#include <QDebug>

namespace {

// The most of a place's text a summary shows.
constexpr int kPlaceBytes = 256;

} // namespace

bool RepeatedLog::allow(const char* kind, const QString& key, int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    rollUnplaced(nowMs);
    Kind* k = kindOf(View { kind, 0 }, nowMs);
    // countUnplaced always returns false, so when k is null the first test below already holds and
    // k is not read.
    const bool due = k ? allowLocked(*k, key, nowMs, nullptr) : countUnplaced(nowMs);
    // Only updateCounting clears the flag; here it is only set, when a line was held back or keys
    // are still tracked.
    if (!due || !k->keys.empty())
        m_counting.store(true, std::memory_order_relaxed);
    return due;
}

bool RepeatedLog::allowLine(const char* file, int line, const QString* stranger, int64_t nowMs, QStringList* ready)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    rollUnplaced(nowMs);
    Kind* kind = kindOf(View { file ? file : "(no place)", line }, nowMs);
    bool due = false;
    if (!kind) {
        due = countUnplaced(nowMs);
    } else if (stranger) {
        // The strangers' budget is one for all places, its interval started by the first
        // stranger's line after the last one ended.
        if (nowMs - m_strangerSince >= m_intervalMs) {
            m_strangerSince = nowMs;
            m_strangerWritten = 0;
        }
        due = allowLocked(*kind, *stranger, nowMs, &m_strangerWritten);
    } else {
        due = allowNobodysLocked(*kind, nowMs);
    }
    if (!due || !kind->keys.empty())
        m_counting.store(true, std::memory_order_relaxed);
    if (ready) {
        *ready += m_ready;
        m_ready.clear();
    }
    return due;
}

RepeatedLog::Kind* RepeatedLog::kindOf(const View& place, int64_t nowMs)
{
    auto found = m_kinds.find(place);
    if (found == m_kinds.end()) {
        // When full, sweep forgets places quiet for a whole interval; if none was, the line is
        // counted among the unplaced.
        if (m_kinds.size() >= size_t(kMaxPlaces)) {
            sweep(nowMs);
            if (m_kinds.size() >= size_t(kMaxPlaces))
                return nullptr;
        }
        // The one copy of the place's text: the caller's may be gone after
        // this call.
        Place owned { QByteArray(place.name), place.line };
        Kind kind;
        const QString name = ZTLogger::printable(QString::fromUtf8(owned.name), kPlaceBytes);
        kind.shown = owned.line > 0 ? QStringLiteral("%1:%2").arg(name, QString::number(owned.line)) : name;
        kind.since = nowMs;
        found = m_kinds.emplace(std::move(owned), std::move(kind)).first;
    }
    roll(found->second, nowMs);
    return &found->second;
}

bool RepeatedLog::allowLocked(Kind& k, const QString& key, int64_t nowMs, int* shared)
{
    auto entry = k.keys.find(key);
    if (entry == k.keys.end()) {
        // The 1025th distinct address in a place is not remembered: its lines only add to unkeyed.
        if (k.keys.size() >= size_t(kMaxKeys)) {
            ++k.unkeyed;
            return false;
        }
        entry = k.keys.emplace(key, Key(m_intervalMs)).first;
    }
    if (!entry->second.throttle.event(nowMs))
        return false;
    // A line its throttle lets through can still be held by the place's 20 lines or the strangers'
    // shared 100; it is then counted in capped for the summary.
    if (k.written >= kLinesPerInterval || (shared && *shared >= kStrangerLinesPerInterval)) {
        ++entry->second.capped;
        return false;
    }
    ++k.written;
    if (shared)
        ++*shared;
    return true;
}

bool RepeatedLog::allowNobodysLocked(Kind& k, int64_t nowMs)
{
    // The first line after a quiet spell tells that something began (an
    // error, a state change); it is written whatever the place's budget.
    const bool first = !k.nobodySeen || nowMs - k.nobodyLastMs >= m_intervalMs;
    k.nobodySeen = true;
    k.nobodyLastMs = nowMs;
    // The first line after a quiet spell also counts in written, so a place can write more than
    // kLinesPerInterval lines in an interval.
    if (!first && k.written >= kLinesPerInterval) {
        ++k.nobodyLeftOut;
        return false;
    }
    ++k.written;
    return true;
}

void RepeatedLog::roll(Kind& kind, int64_t nowMs)
{
    if (nowMs - kind.since < m_intervalMs)
        return;
    uint64_t total = kind.unkeyed + kind.nobodyLeftOut;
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
        // Each in one substitution: a place's name (a script's file) and an
        // address are texts from elsewhere, and a "%1" in them would take
        // the place of what follows.
        QString line = QStringLiteral("[log] %1 \"%2\" lines left out in the last %3 s")
                           .arg(QString::number(total), kind.shown, QString::number((nowMs - kind.since) / 1000));
        // With 45 lines left out over 12500 ms from 3 addresses, 30 from one, this reads "[log] 45
        // "x.cpp:42" lines left out in the last 12 s, from 3 addresses", then the most frequent
        // address with (30).
        if (addresses > 0)
            line += addresses == 1 ? QStringLiteral(", from 1 address")
                                   : QStringLiteral(", from %1 addresses").arg(addresses);
        if (mostCount > 0)
            line += QStringLiteral(", most from %1 (%2)").arg(ZTLogger::strangerText(most), QString::number(mostCount));
        if (kind.unkeyed > 0)
            line += QStringLiteral(", %1 from addresses past the %2 remembered").arg(kind.unkeyed).arg(kMaxKeys);
        m_ready.append(line);
    }
    // The next interval starts now, not where the last should have ended, so intervals follow the
    // arrival of lines.
    kind.since = nowMs;
    kind.written = 0;
    kind.unkeyed = 0;
    kind.nobodyLeftOut = 0;
}

void RepeatedLog::sweep(int64_t nowMs)
{
    for (auto it = m_kinds.begin(); it != m_kinds.end();) {
        Kind& kind = it->second;
        roll(kind, nowMs);
        // A place forgotten here loses nothing: no summary is owed, and a fresh entry treats its
        // next line for nobody as the first after a quiet spell, as this one would.
        const bool quiet = kind.keys.empty() && kind.unkeyed == 0 && kind.nobodyLeftOut == 0
            && (!kind.nobodySeen || nowMs - kind.nobodyLastMs >= m_intervalMs);
        if (quiet)
            it = m_kinds.erase(it);
        else
            ++it;
    }
}

void RepeatedLog::rollUnplaced(int64_t nowMs)
{
    // The interval runs from the first unplaced line counted, set in countUnplaced.
    if (m_unplaced == 0 || nowMs - m_unplacedSince < m_intervalMs)
        return;
    m_ready.append(QStringLiteral("[log] %1 lines left out in the last %2 s, from places past the %3 remembered")
                       .arg(m_unplaced)
                       .arg((nowMs - m_unplacedSince) / 1000)
                       .arg(kMaxPlaces));
    m_unplaced = 0;
}

bool RepeatedLog::countUnplaced(int64_t nowMs)
{
    if (m_unplaced++ == 0)
        m_unplacedSince = nowMs;
    return false;
}

void RepeatedLog::updateCounting()
{
    // Recomputed after sweep has forgotten quiet places, so the flag drops once nothing remains
    // for a summary to tell.
    bool any = m_unplaced > 0;
    for (const auto& kind : m_kinds)
        any = any || !kind.second.keys.empty() || kind.second.unkeyed > 0 || kind.second.nobodyLeftOut > 0;
    m_counting.store(any, std::memory_order_relaxed);
}

QStringList RepeatedLog::takeSummaries(int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    sweep(nowMs);
    rollUnplaced(nowMs);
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
    // The summaries are the limiter's own lines, nobody's: written whole,
    // neither counted nor cut as a stranger's.
    const CallerScope::Suspended nobodys;
    for (const QString& line : RepeatedLog::process().takeSummaries(monotonicMs()))
        qCInfo(logOnce).noquote() << line;
}

bool logRepeated(const char* kind, const QString& key)
{
    // allow runs before the summaries are written, so a summary its call made due comes out before
    // the caller's own line.
    const bool due = RepeatedLog::process().allow(kind, key, monotonicMs());
    writeRepeatedLogSummaries();
    // The caller's line that follows was counted here.
    if (due)
        CallerScope::admitNextLine();
    return due;
}
