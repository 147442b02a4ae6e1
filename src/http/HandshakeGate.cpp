/*
 * Keeps each admitted stream in an oldest-first list, indexed by stream pointer and counted per
 * address, so both limits and the deadline can find the oldest entry in one pass. admit makes room
 * by dropping entries (forget, then abort) before it records the new stream. release, and a
 * stream's destroyed signal, only forget. The sweep timer runs while entries exist: it purges
 * entries whose streams vanished, drops those past their deadline and writes throttled summaries.
 * When the list empties after a peak of at least trimAfterPeak, a single-shot timer gives freed
 * heap back on glibc.
 */
#include "HandshakeGate.h"

#include "TlsStream.h"
#include "base/Clock.h"
#include "base/LogThrottle.h"
#include "base/PeerKey.h"

#include <QDebug>
#include <QFile>
#include <QThread>

#include <algorithm>

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr int kSweepMs = 500;
// Long enough for the streams of a burst to be deleted (deleteLater) and
// for a burst that pauses to go on before the trim.
constexpr int kTrimQuietMs = 2000;

// The second field of statm is resident pages; times the page size gives bytes, e.g. 5000 pages ×
// 4096 = 20480000. The result is 0 when the file cannot be read or has too few fields.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

} // namespace

HandshakeGate::HandshakeGate(const Limits& limits, const char* tag, QObject* parent)
    : QObject(parent)
    , m_limits(limits)
    , m_tag(tag)
    , m_sweep(this)
    , m_trim(this)
    , m_addressLog(std::make_unique<LogThrottle>())
    , m_totalLog(std::make_unique<LogThrottle>())
    , m_deadlineLog(std::make_unique<LogThrottle>())
{
    m_sweep.setInterval(kSweepMs);
    connect(&m_sweep, &QTimer::timeout, this, &HandshakeGate::sweep);
    m_trim.setSingleShot(true);
    m_trim.setInterval(kTrimQuietMs);
    connect(&m_trim, &QTimer::timeout, this, &HandshakeGate::trimIfQuiet);
}

// No stream may outlive the gate and still call release through its destroyed connection.
HandshakeGate::~HandshakeGate()
{
    for (const Entry& e : m_entries) {
        if (e.stream)
            QObject::disconnect(e.stream, nullptr, this, nullptr);
    }
}

void HandshakeGate::admit(TlsStream* stream)
{
    Q_ASSERT(thread() == QThread::currentThread());
    // Admitting a live stream twice changes nothing. An indexed pointer whose QPointer is null
    // belongs to a deleted stream, so its stale entry goes before this one is counted.
    const auto known = m_index.constFind(stream);
    if (known != m_index.constEnd()) {
        if (known.value()->stream)
            return;
        forget(known.value()); // a stream deleted unseen, whose memory this one reuses
    }
    const QString address = peerKey(stream->peerAddress());
    const qint64 now = monotonicMs();
    // With std::max a limit of 0 or less still allows one handshake. Example: maxPerAddress 16
    // with 16 waiting drops the oldest, so the count is back to 16 after this one is added.
    if (m_perAddress.value(address) >= std::max(1, m_limits.maxPerAddress)) {
        if (m_addressLog->event(now))
            qInfo().noquote() << m_tag << m_limits.maxPerAddress << "unfinished handshakes from" << address
                              << "- closing its oldest";
        drop(oldestOf(address));
    }
    if (waiting() >= std::max(1, m_limits.maxTotal)) {
        // The address holding the most loses its oldest: a lone new client
        // is never the one to go while a crowd waits.
        QString busiest;
        // Only counts above 0 win, and ties keep the first address in hash order.
        int most = 0;
        for (auto it = m_perAddress.constBegin(); it != m_perAddress.constEnd(); ++it) {
            if (it.value() > most) {
                most = it.value();
                busiest = it.key();
            }
        }
        if (m_totalLog->event(now))
            qInfo().noquote() << m_tag << m_limits.maxTotal << "unfinished handshakes in all - closing the oldest of"
                              << QStringLiteral("%1, which has %2").arg(busiest).arg(most);
        drop(oldestOf(busiest));
    }
    // Appending keeps the list oldest first. List iterators stay valid when other entries are
    // erased, which is why the index can hold them. Stopping m_trim cancels a trim set by an
    // earlier burst.
    m_lastAdmitted = now;
    m_entries.push_back(Entry { stream, stream, address, now });
    m_index.insert(stream, std::prev(m_entries.end()));
    ++m_perAddress[address];
    m_peak = std::max(m_peak, waiting());
    m_trim.stop();
    if (!m_sweep.isActive())
        m_sweep.start();
    // Deleted by its owner before its handshakes end (a failed handshake).
    connect(stream, &QObject::destroyed, this, [this, stream] { release(stream); });
}

void HandshakeGate::release(TlsStream* stream)
{
    const auto found = m_index.constFind(stream);
    if (found == m_index.constEnd())
        return;
    const Entries::iterator entry = found.value();
    if (entry->stream)
        QObject::disconnect(entry->stream, nullptr, this, nullptr);
    forget(entry);
}

void HandshakeGate::forget(Entries::iterator entry)
{
    // The raw key still finds the entry after the stream is gone. A count that reaches 0 is
    // erased, so m_perAddress holds only addresses with entries and the busiest scan stays short.
    m_index.remove(entry->key);
    const auto count = m_perAddress.find(entry->address);
    if (count != m_perAddress.end() && --count.value() <= 0)
        m_perAddress.erase(count);
    m_entries.erase(entry);
    if (m_entries.empty() && m_peak >= m_limits.trimAfterPeak)
        m_trim.start();
}

void HandshakeGate::drop(Entries::iterator entry)
{
    if (entry == m_entries.end())
        return;
    // The pointer is copied before forget erases the entry. Forgetting before abort means a
    // callback from the owner finds nothing to release.
    const QPointer<TlsStream> stream = entry->stream;
    if (stream)
        QObject::disconnect(stream, nullptr, this, nullptr);
    forget(entry);
    if (stream)
        stream->abort();
}

HandshakeGate::Entries::iterator HandshakeGate::oldestOf(const QString& address)
{
    return std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.address == address; });
}

void HandshakeGate::sweep()
{
    const qint64 now = monotonicMs();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // next is taken before forget, because erasing invalidates it.
        const auto next = std::next(it);
        if (!it->stream)
            forget(it);
        it = next;
    }
    // Example: busyAbove 64 with 70 left after the purge gives 3000 ms, otherwise 10000. Since the
    // front is oldest, the loop ends at the first entry still within its time.
    const int deadline = waiting() > m_limits.busyAbove ? m_limits.busyDeadlineMs : m_limits.deadlineMs;
    while (!m_entries.empty() && now - m_entries.front().since >= deadline) {
        if (m_deadlineLog->event(now))
            qInfo().noquote() << m_tag << "closing a connection of" << m_entries.front().address
                              << "- its handshakes not done within" << deadline << "ms";
        drop(m_entries.begin());
    }
    if (const uint64_t n = m_addressLog->takeSummary(now))
        qInfo().noquote() << m_tag << n << "more handshakes closed for a newer one of their address in the last"
                          << m_addressLog->intervalSeconds() << "s";
    if (const uint64_t n = m_totalLog->takeSummary(now))
        qInfo().noquote() << m_tag << n << "more handshakes closed at the cap of" << m_limits.maxTotal << "in the last"
                          << m_totalLog->intervalSeconds() << "s";
    if (const uint64_t n = m_deadlineLog->takeSummary(now))
        qInfo().noquote() << m_tag << n << "more handshakes closed at their deadline in the last"
                          << m_deadlineLog->intervalSeconds() << "s";
    // Quiet for a whole log interval: every count left has been written.
    if (m_entries.empty() && now - m_lastAdmitted > LogThrottle::kDefaultIntervalMs + kSweepMs)
        m_sweep.stop();
}

void HandshakeGate::trimIfQuiet()
{
    // Handshakes under way again keep their peak for the coming burst.
    if (!m_entries.empty())
        return;
    const int peak = m_peak;
    m_peak = 0;
#if defined(__GLIBC__)
    const qint64 before = residentBytes();
    // The MiB figures use integer division of the resident bytes read before and after the trim.
    malloc_trim(0);
    qInfo().noquote() << m_tag << "after a burst of" << peak << "unfinished handshakes, freed memory given back:"
                      << "resident" << before / (1024 * 1024) << "->" << residentBytes() / (1024 * 1024) << "MiB";
#else
    Q_UNUSED(peak)
#endif
}
