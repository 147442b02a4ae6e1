#pragma once
// CallerScope: whom the work running on this thread is for.
//
// A caller without a login (a stranger, a control panel, any WebSocket
// client) can make the process do work at will, and every line that work
// logs, in whatever layer, would be written once per request. The servers
// open a scope around each request or message they serve; the logger asks
// the scope of the thread a line is written on: a logged-in caller's lines
// are written whole, a stranger's go through the limiter by place and
// address with what they show cut, and a line outside any scope is bounded
// by its place alone (ZTLogger). So a line added anywhere below the servers
// is bounded without its call site knowing who asked.
//
// Work a request queues to another thread carries the scope along: wrap it
// in carried() where it is queued, and it runs there in the scope it was
// queued in.
//
// Threads: the scope is the thread's own (thread-local); a scope object is
// made and destroyed on one thread, innermost last, as RAII makes it.
#include <QString>

#include <optional>
#include <utility>

class CallerScope {
public:
    struct Caller {
        QString address; // the peer's address, the limiter's key
        bool stranger = false; // no valid login came with the request
        bool operator==(const Caller& o) const { return address == o.address && stranger == o.stranger; }
    };

    explicit CallerScope(Caller caller);
    // The scope of a carried piece of work: none when it was queued outside any.
    explicit CallerScope(const std::optional<Caller>& caller);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

    // The innermost scope open on this thread, or null.
    static const Caller* current();
    // The address of the stranger the current work is for; null when it is
    // for a logged-in caller or for nobody in particular.
    static const QString* stranger();
    // A copy of the current scope, to open again on another thread.
    static std::optional<Caller> captured();

    // The next line written on this thread has passed a limiter of its own
    // (logRepeated) and is not counted again; until the current scope (or
    // any scope opened meanwhile) opens or ends.
    static void admitNextLine();
    // Whether the line now written was admitted so; clears it.
    static bool takeAdmitted();

    // fn, to run later (on any thread) in the scope that is current now.
    template <class Fn> static auto carried(Fn&& fn)
    {
        return [caller = captured(), fn = std::forward<Fn>(fn)]() mutable {
            CallerScope scope(caller);
            return fn();
        };
    }

    // Lines written while one is open are nobody's: the logger's own lines
    // about a stranger (its summaries) must not be counted against it.
    class Suspended {
    public:
        Suspended();
        ~Suspended();
        Suspended(const Suspended&) = delete;
        Suspended& operator=(const Suspended&) = delete;

    private:
        const Caller* m_outer;
    };

private:
    std::optional<Caller> m_caller;
    const Caller* m_outer;
};
