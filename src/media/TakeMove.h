#pragma once
// TakeMove: what a take asks of the buses, read from its caller once, where
// the take is asked, and bounded there. The program exchanges the buses by
// it, its bus windows' scenes and tiles draw it, and none of them reads or
// bounds the caller's values again: whether the take ends in the exchange
// of the buses is decided here, and travels with the take.
//
// A value type; its functions are pure and callable from any thread.
#include <QJsonValue>

#include <algorithm>
#include <cstdint>

struct TakeMove {
    // The transition's time in seconds, 0 to INT_MAX; 0: the buses go to
    // the progress at once.
    int seconds = 0;
    // Where the transition goes, 0 to 1, as a 32-bit float.
    float progress = 1.0f;
    // It ends in the exchange of the buses' sources (the progress is 1).
    bool completes = true;

    // How long the transition lasts from 0 to 1, in 64 bits: no take time
    // overflows it.
    int64_t lengthMs() const { return int64_t(std::max(seconds, 0)) * 1000; }

    // The take a caller asked for with the stored time (never below 0, as
    // the program stores it): "progress" 1 when
    // absent; a number or numeric text at or above 1 (1e39 and "inf"
    // included) is 1, below 0 is 0; text that is not a number, or a value
    // that is none, is 0. Read as the 32-bit float the buses move by, so a
    // value that rounds to 1 completes.
    static TakeMove asked(int seconds, const QJsonValue& progress)
    {
        TakeMove move;
        move.seconds = seconds;
        if (progress.isUndefined())
            return move;
        const double value = progress.toVariant().toDouble();
        move.progress = !(value > 0) ? 0.0f : value >= 1 ? 1.0f : float(value);
        move.completes = move.progress >= 1.0f;
        return move;
    }
    // A hold at progress (below 1) at once, as a fader leaves the buses.
    static TakeMove held(float progress) { return TakeMove { 0, std::clamp(progress, 0.0f, 1.0f), false }; }
};

// Where a transition that set out from `from` towards `to` stands
// elapsedMs later, moving the whole way from 0 to 1 in lengthMs (at once
// when that is 0). Read from the clock since the transition set out, never
// summed per pass: a take of days moves as evenly as one of seconds. It is
// `to` exactly once the transition got there, and not before, though the
// 32-bit float it is drawn by may round to `to` minutes earlier in a take
// of decades.
inline double transitionPosition(float from, float to, int64_t elapsedMs, int64_t lengthMs)
{
    if (lengthMs <= 0 || elapsedMs >= lengthMs)
        return to;
    const double moved = double(std::max<int64_t>(elapsedMs, 0)) / double(lengthMs);
    return from < to ? std::min<double>(double(from) + moved, to) : std::max<double>(double(from) - moved, to);
}
