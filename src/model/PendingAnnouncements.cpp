/*
 * Keeps a window's pending scene announcements as a mutex-guarded list of keyed callbacks. add()
 * drops every earlier entry that the new key replaces, appends the new one and reports whether a
 * flush has to be asked for. take() empties the list under the lock and hands the callbacks out to
 * be run outside it. The asked flag ties the two together: only the first add() after a take()
 * returns true, so one queued flush serves a whole burst.
 */
#include "PendingAnnouncements.h"

#include <algorithm>

bool PendingAnnouncements::replaces(const Key& later, const Key& earlier)
{
    switch (later.kind) {
    case Kind::Layout:
        // The rebuild shows the layout's own sources and resets every
        // position's options and angle; window-wide state and takes stay.
        return earlier.kind == Kind::Layout || earlier.kind == Kind::Source || earlier.kind == Kind::ClearSources
            || earlier.kind == Kind::PositionOption || earlier.kind == Kind::Angle;
    case Kind::ClearSources:
        return earlier.kind == Kind::ClearSources || earlier.kind == Kind::Source;
    // A completing take removes held ones, but a held take removes only held ones. Queuing Take,
    // Held, Held therefore leaves Take and then the second Held.
    case Kind::Take:
        return earlier.kind == Kind::Take || earlier.kind == Kind::HeldTake;
    case Kind::HeldTake:
        return earlier.kind == Kind::HeldTake;
    default:
        // Source, PositionOption, Angle, WindowOption, Border, Font and Gain fall here. Border,
        // Font and Gain carry pos 0 and an empty option, so each of them replaces only its own
        // earlier entry.
        return later.kind == earlier.kind && later.pos == earlier.pos && later.option == earlier.option;
    }
}

bool PendingAnnouncements::add(const Key& key, std::function<void()> emitting)
{
    QMutexLocker lock(&mutex);
    // remove_if keeps the survivors in their order, so the callbacks still run in the order the
    // changes were asked for.
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [&key](const Entry& entry) { return replaces(key, entry.key); }),
        entries.end());
    entries.push_back(Entry { key, std::move(emitting) });
    // True only for the first add() since the last take(). Later adds ride on the flush that is
    // already queued.
    const bool ask = !asked;
    asked = true;
    return ask;
}

std::vector<std::function<void()>> PendingAnnouncements::take()
{
    std::vector<Entry> taken;
    {
        QMutexLocker lock(&mutex);
        // The list is swapped out under the lock, and the callbacks are run by the caller after
        // the lock is released.
        taken.swap(entries);
        asked = false;
    }
    std::vector<std::function<void()>> out;
    out.reserve(taken.size());
    for (Entry& entry : taken)
        out.push_back(std::move(entry.emitting));
    return out;
}

int PendingAnnouncements::size() const
{
    QMutexLocker lock(&mutex);
    return int(entries.size());
}
