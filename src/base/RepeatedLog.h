#pragma once
// RepeatedLog: keeps lines that repeat at will (a failed login, a refused
// request, an evicted connection, a session reaped for a viewer who came and
// went) from washing the rest of the log out of the kept files.
//
// A line has a place and, when it is written for a caller without a login,
// a key: the caller's address. Callers that limit a kind of line of their
// own (logRepeated) name the place with a fixed text ("failed login"); the
// logger names it by the line's place in the code (file:line), so every
// line it writes is counted here unless a logged-in caller's request wrote
// it, its writer limited it already, or it is a one-off line (LogOnce.h).
//
// Per place and key a LogThrottle rules a stranger's lines: the first line
// of a quiet spell is written, the ones after it are only counted. Lines for
// no caller in particular (a network thread reaping sessions, discovery, the
// encoder's bus) share their place's budget: the first of a quiet spell is
// always written, then more while the budget lasts. Each place writes at
// most kLinesPerInterval lines an interval however many addresses take part,
// and remembers at most kMaxKeys addresses; the strangers' lines of all
// places together at most kStrangerLinesPerInterval. What passes a bound is
// counted. Once an interval has passed, a place that left lines out writes
// one summary line: how many, from how many addresses, and the address that
// sent most. So a flood costs each place a few lines every ten seconds,
// whatever its rate and its number of addresses.
//
// A place's text is copied when the place is first seen: a script's message
// names its file in a buffer that dies with the call. At most kMaxPlaces
// places are remembered at a time (a place quiet for a whole interval is
// forgotten); lines of places past them are counted and summed up together.
// Summaries show places and addresses with control characters escaped.
//
// Owner: process() is the process's, alive to the end; tests make their own.
// Threads: any; one mutex guards everything. Summaries come out when a
// line arrives after its place's interval and from the log writer, which
// calls writeRepeatedLogSummaries() about once a second while lines are
// counted, so the end of a flood is summed up without waiting for the next.
#include "LogThrottle.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

class RepeatedLog {
public:
    static constexpr int64_t kIntervalMs = LogThrottle::kDefaultIntervalMs;
    static constexpr int kLinesPerInterval = 20;
    static constexpr int kMaxKeys = 1024;
    static constexpr int kMaxPlaces = 1024;
    // Every place that logs for strangers, together.
    static constexpr int kStrangerLinesPerInterval = 100;

    explicit RepeatedLog(int64_t intervalMs = kIntervalMs)
        : m_intervalMs(intervalMs)
    {
    }

    // Counts a line of kind (a fixed text) about key at nowMs (monotonicMs());
    // true when it is to be written now. key is the address of the caller
    // the line is about, never a text the caller chose: with a new text for
    // every line it would count as a new caller each time.
    bool allow(const char* kind, const QString& key, int64_t nowMs);
    // Counts a line written at the place file:line in the code, for the
    // stranger at *stranger or, when that is null, for no caller in
    // particular; true when it is to be written now. file may be any text
    // (null: "(no place)"), it is read only during the call. The summaries
    // this line made due are added to ready.
    bool allowLine(const char* file, int line, const QString* stranger, int64_t nowMs, QStringList* ready = nullptr);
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
        uint64_t capped = 0; // due lines the place's bound held back
    };
    // A fixed kind has line 0; a place in the code its file and line. The
    // map holds the name; a lookup compares a View against it.
    struct Place {
        QByteArray name;
        int line;
    };
    struct View {
        const char* name;
        int line;
    };
    struct PlaceOrder {
        using is_transparent = void;
        static int compare(const char* a, int aLine, const char* b, int bLine)
        {
            const int byName = qstrcmp(a, b);
            return byName != 0 ? byName : (aLine < bLine ? -1 : aLine > bLine ? 1 : 0);
        }
        bool operator()(const Place& a, const Place& b) const
        {
            return compare(a.name.constData(), a.line, b.name.constData(), b.line) < 0;
        }
        bool operator()(const Place& a, const View& b) const
        {
            return compare(a.name.constData(), a.line, b.name, b.line) < 0;
        }
        bool operator()(const View& a, const Place& b) const
        {
            return compare(a.name, a.line, b.name.constData(), b.line) < 0;
        }
    };
    struct Kind {
        QString shown; // the place as a summary names it
        int64_t since = 0; // start of the running interval
        int written = 0; // lines written in it
        uint64_t unkeyed = 0; // lines of addresses past kMaxKeys
        bool nobodySeen = false; // a line for no caller came...
        int64_t nobodyLastMs = 0; // ...last at this time
        uint64_t nobodyLeftOut = 0; // lines for no caller held back in the interval
        std::unordered_map<QString, Key> keys;
    };
    using Kinds = std::map<Place, Kind, PlaceOrder>;

    // The kind of place, its interval rolled; null when kMaxPlaces places
    // are remembered and none of them can be forgotten. m_mutex held.
    Kind* kindOf(const View& place, int64_t nowMs);
    // Counts a line of kind at key; shared is the budget of a group of
    // kinds, or null. m_mutex held.
    bool allowLocked(Kind& kind, const QString& key, int64_t nowMs, int* shared);
    bool allowNobodysLocked(Kind& kind, int64_t nowMs);
    // Ends kind's interval when it has passed, queueing its summary.
    void roll(Kind& kind, int64_t nowMs);
    // Rolls every kind and forgets those quiet for a whole interval.
    void sweep(int64_t nowMs);
    // Counts a line of a place past kMaxPlaces; false, it is not written.
    bool countUnplaced(int64_t nowMs);
    void rollUnplaced(int64_t nowMs);
    void updateCounting();

    const int64_t m_intervalMs;
    std::mutex m_mutex;
    Kinds m_kinds; // guarded by m_mutex
    int64_t m_strangerSince = 0; // guarded by m_mutex: start of the strangers' interval
    int m_strangerWritten = 0; // guarded by m_mutex: their lines written in it
    int64_t m_unplacedSince = 0; // guarded by m_mutex: start of the interval of...
    uint64_t m_unplaced = 0; // ...lines of places past kMaxPlaces
    QStringList m_ready; // guarded by m_mutex: summaries made, not yet taken
    std::atomic<bool> m_counting { false };
};

// The process's RepeatedLog, now: true when the caller should write its
// line, which the logger then counts no more (the caller writes it next, on
// this thread). key is the address of the peer the line is about (as
// RepeatedLog::allow). Summaries that are due are written first (info
// lines, "[log] ...").
//     if (logRepeated("refused request", address))
//         qWarning() << ...;
bool logRepeated(const char* kind, const QString& key);
// Writes the process's summaries that are due; the log writer calls it.
void writeRepeatedLogSummaries();
