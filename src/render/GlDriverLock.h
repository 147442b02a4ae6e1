#pragma once
// GlDriverLock: the one lock of the process under which any thread is inside
// the GL driver.
//
// Every window renders in a GL context of its own on a render thread of its
// own. The software driver this platform renders with is not safe across
// them: when a thread maps, reads or draws with a buffer or texture, the
// driver looks through the queued work of every context of the screen while
// the threads owning those contexts rebuild it, and reads freed memory. So
// whatever calls the driver takes this lock first and holds it for the whole
// of its GL work: a window's pass (sync, tile uploads, scene render, readback
// and conversion), its set-up and clean-up, making and destroying contexts
// and surfaces, and the screen window's drawing on the GUI thread.
//
// It nests on one thread. Nothing that waits for another thread (a device, a
// sender, the GUI thread) may be waited for while it is held, beyond the
// short locks of the frames' hand-offs; and a thread holding it never waits
// for a thread that waits for it. Lock order: this lock first, then a
// renderer's screen copy lock.
//
// A render thread waits for it as long as it takes. The GUI thread waits
// within a bound: a render thread stuck in the driver (a hang, a debugger)
// must not take every request and the shutdown with it; what the GUI thread
// could not do then is skipped or left, as its caller says.
//
// Its record counts the holds and any thread that found another one inside:
// with every caller going through it, overlaps stay 0.
#include <cstdint>

class GlDriverLock {
public:
    // Holds the lock on the calling thread for its scope.
    class Hold {
    public:
        // Waits as long as it takes.
        Hold();
        // Gives up after waitMs (never, when negative): owns() then says
        // false, and nothing is held.
        explicit Hold(int waitMs);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        bool owns() const { return owned; }

    private:
        void entered();
        bool owned = false;
    };

    // Lets the lock go for its scope where the calling thread holds it (at
    // any depth), and takes it again after: for a hand-off in the middle of
    // GL work that calls no driver (a picture to its sender), so that other
    // windows' GL work goes on meanwhile. Nothing where the thread holds
    // nothing.
    class Release {
    public:
        Release();
        ~Release();
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;

    private:
        int released = 0;
    };

    struct Record {
        int64_t holds = 0; // outermost holds taken
        int64_t overlaps = 0; // holds that found another thread inside
    };
    static Record record();
    // Whether the calling thread holds the lock now.
    static bool heldHere();
};
