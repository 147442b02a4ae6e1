#pragma once
// PendingAnnouncements: what a window's scene has still to be told, in order,
// coalesced. A change asked for on another thread reaches the scene on the
// scene's own thread; queued one by one, a burst of changes (a layout editor
// sending as it is dragged, a panel script) would keep that thread busy long
// after the burst and hold back every other window's frames behind it. Here
// a later announcement of the same thing replaces the earlier one, and a
// layout replaces what its rebuild resets anyway (the positions' sources,
// options and angles): the scene then does the work of the last state only,
// and what it shows is the last of each. A take replaces the takes before
// it, since each says all the bus shows (from what to what, how far), except
// that a held one (a fader short of the end) leaves a take that ends in an
// exchange: the bus's new source comes from that one.
//
// Owner: its Preset. Thread: add() on any thread, take() on the preset's.
#include <QMutex>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

class PendingAnnouncements {
public:
    enum class Kind {
        Layout,
        Source, // per position
        ClearSources,
        PositionOption, // per position and option
        Angle, // per position
        WindowOption, // per option
        Border,
        Font,
        Gain,
        Take, // ends in the exchange of the buses' sources
        HeldTake, // a fader short of the end: nothing exchanged
    };
    struct Key {
        Key(Kind k, int p = 0, QString o = QString())
            : kind(k)
            , pos(p)
            , option(std::move(o))
        {
        }
        Kind kind;
        int pos;
        QString option;
    };

    // Keeps emitting in place of what it replaces; true when the caller must
    // have the list taken (nothing was waiting to be taken).
    bool add(const Key& key, std::function<void()> emitting);
    // Everything pending, in order; the next add() asks to be taken again.
    std::vector<std::function<void()>> take();
    int size() const;

private:
    static bool replaces(const Key& later, const Key& earlier);

    struct Entry {
        Key key;
        std::function<void()> emitting;
    };
    mutable QMutex mutex;
    std::vector<Entry> entries;
    bool asked = false;
};
