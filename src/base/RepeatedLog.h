#pragma once
// RepeatedLog: keeps the lines that a stranger can make the process repeat
// at will (a failed login, a refused request, an evicted connection) from
// washing the rest of the log out of the kept files.
//
// A line has a kind (a fixed text, "failed login") and a key (the remote
// address it is about). Per kind and key a LogThrottle rules: the first line
// of a quiet spell is written, the ones after it are only counted. Each kind
// also writes at most kLinesPerInterval such lines an interval however many
// addresses take part, and remembers at most kMaxKeys addresses; what passes
// either bound is counted as well. Once an interval has passed, a kind that
// left lines out writes one summary line: how many, from how many addresses,
// and the address that sent most. So a flood costs each kind a few lines
// every ten seconds, whatever its rate and its number of addresses.
//
// The logger counts every line it writes for a caller without a login
// (CallerScope) the same way: the kind is the line's place in the code, so
// each place writes its first lines and a count, and all of them together
// write at most kStrangerLinesPerInterval lines an interval.
//
// Owner: process() is the process's, alive to the end; tests make their own.
// Threads: any; one mutex guards everything. Summaries come out when a
// line arrives after its kind's interval and from the log writer, which
// calls writeRepeatedLogSummaries() about once a second while lines are
// counted, so the end of a flood is summed up without waiting for the next.
#include "LogThrottle.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

class RepeatedLog {
public:
    static constexpr int64_t kIntervalMs = LogThrottle::kDefaultIntervalMs;
    static constexpr int kLinesPerInterval = 20;
    static constexpr int kMaxKeys = 1024;
    // Every place that logs for strangers, together.
    static constexpr int kStrangerLinesPerInterval = 100;

    explicit RepeatedLog(int64_t intervalMs = kIntervalMs)
        : m_intervalMs(intervalMs)
    {
    }

    // Counts a line of kind (a literal: kept by pointer) about key at nowMs
    // (monotonicMs()); true when it is to be written now.
    bool allow(const char* kind, const QString& key, int64_t nowMs);
    // Counts a line written for a stranger at key from the place file:line
    // in the code (file a literal, as __FILE__ is); true when it is to be
    // written now. Bounded like allow, and by kStrangerLinesPerInterval.
    bool allowStrangerLine(const char* file, int line, const QString& key, int64_t nowMs);
    // The summary lines due at nowMs, oldest first.
    QStringList takeSummaries(int64_t nowMs);
    // Lines are counted that a summary has yet to tell.
    bool counting() const { return m_counting.load(std::memory_order_relaxed); }

    static RepeatedLog& process();

private:
    struct Key {
        explicit Key(int64_t intervalMs)
            : throttle(intervalMs)
        {
        }
        LogThrottle throttle;
        uint64_t capped = 0; // due lines the kind's bound held back
    };
    // A fixed kind has line 0; a place in the code its file and line.
    struct Site {
        const char* name;
        int line;
        bool operator<(const Site& o) const
        {
            return name != o.name ? std::less<const char*>()(name, o.name) : line < o.line;
        }
    };
    struct Kind {
        int64_t since = 0; // start of the running interval
        int written = 0; // lines written in it
        uint64_t unkeyed = 0; // lines of addresses past kMaxKeys
        std::unordered_map<QString, Key> keys;
    };
    // The kind of site, its interval rolled; m_mutex held.
    Kind& kindOf(const Site& site, int64_t nowMs);
    // Counts a line of kind at key; shared is the budget of a group of
    // kinds, or null. m_mutex held.
    bool allowLocked(Kind& kind, const QString& key, int64_t nowMs, int* shared);
    // Ends kind's interval when it has passed, queueing its summary.
    void roll(const Site& site, Kind& kind, int64_t nowMs);
    void updateCounting();

    const int64_t m_intervalMs;
    std::mutex m_mutex;
    std::map<Site, Kind> m_kinds; // guarded by m_mutex
    int64_t m_strangerSince = 0; // guarded by m_mutex: start of the strangers' interval
    int m_strangerWritten = 0; // guarded by m_mutex: their lines written in it
    QStringList m_ready; // guarded by m_mutex: summaries made, not yet taken
    std::atomic<bool> m_counting { false };
};

// The process's RepeatedLog, now: true when the caller should write its
// line, which the logger then counts no more in a stranger's scope (the
// caller writes it next, on this thread). Summaries that are due are
// written first (info lines, "[log] ...").
//     if (logRepeated("refused request", address))
//         qWarning() << ...;
bool logRepeated(const char* kind, const QString& key);
// Writes the process's summaries that are due; the log writer calls it.
void writeRepeatedLogSummaries();
