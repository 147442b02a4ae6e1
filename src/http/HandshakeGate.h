#pragma once
// Bounds the connections of a listening port that have not finished their
// handshakes (TLS, and whatever the protocol above needs before it serves),
// so that strangers who open connections and never finish them cannot take
// every descriptor, grow memory or keep a new client waiting.
//
// Owned by the server whose accepted streams it counts, on that server's
// thread; every call and its timer run there. It owns no stream: it closes
// one (abort, which the owner sees as the end of the stream) when it drops
// it, and forgets one that is released or destroyed (one deleted after its
// owner cut every connection of it is found gone at the next sweep).
//
// Rules: an address (peerKey) has at most maxPerAddress handshakes under
// way, a new one ends its oldest; in all at most maxTotal, a new one ends
// the oldest handshake of the address that holds the most, so a lone new
// client is the last to go. A handshake ends after deadlineMs, or after
// busyDeadlineMs while more than busyAbove are under way. Once a burst of
// at least trimAfterPeak handshakes is over, the memory its connections
// left free is given back to the system (the C library keeps it otherwise).
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <list>
#include <memory>

class LogThrottle;
class TlsStream;

class HandshakeGate : public QObject {
public:
    struct Limits {
        int maxPerAddress = 16;
        int maxTotal = 256;
        int deadlineMs = 10000;
        int busyDeadlineMs = 3000;
        int busyAbove = 64;
        int trimAfterPeak = 256;
    };

    // tag begins the log lines ("[websocket]").
    HandshakeGate(const Limits& limits, const char* tag, QObject* parent = nullptr);
    ~HandshakeGate() override;

    // Counts stream, which must carry its peer's address, as under way;
    // makes room for it first when its address or the port is at its limit.
    void admit(TlsStream* stream);
    // Its handshakes are done: it no longer counts. Unknown streams are ignored.
    void release(TlsStream* stream);
    int waiting() const { return int(m_entries.size()); }
    int waitingFrom(const QString& key) const { return m_perAddress.value(key); }

private:
    struct Entry {
        TlsStream* key; // the stream as admitted, for the index
        QPointer<TlsStream> stream; // null once deleted without a release
        QString address; // peerKey()
        qint64 since; // monotonic ms of admission
    };
    using Entries = std::list<Entry>; // oldest first

    void forget(Entries::iterator entry);
    // Forgets the entry, then aborts its stream (whose owner may call back).
    void drop(Entries::iterator entry);
    Entries::iterator oldestOf(const QString& address);
    void sweep();
    void trimIfQuiet();

    Limits m_limits;
    const char* m_tag;
    Entries m_entries;
    QHash<TlsStream*, Entries::iterator> m_index;
    QHash<QString, int> m_perAddress;
    QTimer m_sweep; // runs while anything is under way, and one log interval after
    qint64 m_lastAdmitted = 0;
    QTimer m_trim; // after a burst, once the port is quiet
    int m_peak = 0; // most under way since the last trim
    // Lines a stranger can repeat at will, one kind each.
    std::unique_ptr<LogThrottle> m_addressLog, m_totalLog, m_deadlineLog;
};
