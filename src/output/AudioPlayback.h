#pragma once
// AudioPlayback: plays a program mix on a local output device.
//
// The device (QAudioOutput in push mode) is chosen, made, written, stopped
// and deleted on the playback's own thread, which runs an event loop; the
// mixing thread only hands frames over through a short bounded queue (the
// oldest frame goes when it is full), so a slow or stuck device never holds
// up a mixing round. A device that cannot be opened, or fails later, counts
// as none: frames are then refused at once.
//
// A sound server can stop answering in the middle of any call, and the sound
// library then waits inside it, for good when the server gives up on a
// stream it was starting. So nobody waits for the playback thread on the way
// out: stop() quits it and returns at once, and what the thread touches (its
// Core) stays until the thread has ended, kept by the list of playbacks
// still ending, which frees it once it has. A thread that has not ended
// within its bound (ProcessExit::threadStopMs at its stop) is logged once and
// let go: it ends by itself, whenever, and keeps what it touches for the rest
// of the run. The orderly shutdown gives the ones still ending what is left
// of its own bound (waitForEnds) and lets go of the rest; a let-go playback
// is no thread left behind (ProcessExit): it owns all it touches, and nothing
// of ours waits for it or tears anything down under it.
//
// No post to the thread is still under way by the time it ends (post), so
// none touches a loop that has gone. It may be stopped at any moment after it
// is made, also while its thread still starts.
//
// Owner: one AudioOutputMixer (std::unique_ptr); once stopped, its thread
// and Core belong to the list of playbacks still ending. Threads: made and
// stopped by the owner's thread (no device call ever runs there); write()
// from the mixing thread; everything that touches the device runs on the
// thread named "audio playback".
#include <QAudioDeviceInfo>
#include <QAudioFormat>

#include <memory>

class AudioPlayback {
public:
    // The device buffer the mixers ask for (640 ms of 48 kHz stereo).
    static constexpr int kBufferBytes = 122880;
    static constexpr size_t kQueueFrames = 8;

    explicit AudioPlayback(const QAudioFormat& format);
    // stop(): returns at once.
    ~AudioPlayback();
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;

    // Replaces the output by one on `device`; a null device, or one that
    // does not take the format, leaves none. Returns at once.
    void setDevice(const QAudioDeviceInfo& device);
    // The same with the system's default output device, or the first one
    // listed; the devices are asked for on the playback thread, as asking
    // connects to the sound server. Returns at once.
    void setDefaultDevice();
    // Quits the thread, which stops and deletes the output as it ends, and
    // returns at once; device changes not applied yet are dropped. Nothing
    // plays afterwards.
    void stop();

    // Queues one block for the device; false (nothing kept) without an open output.
    bool write(const char* data, int len);
    // An output is open and takes frames.
    bool isOpen() const;
    // A device change is still being applied on the playback thread.
    bool isChanging() const;
    // The device buffer granted by the output, 0 without one.
    int bufferSize() const;
    // Blocks dropped because the queue was full.
    long long dropped() const;
    // The device the last change applied chose, null before one did.
    QAudioDeviceInfo device() const;

    // At shutdown: waits up to ms in all for the threads of the playbacks
    // stopped so far that are still ending and not let go yet, then lets go
    // of the ones still running. True when none of them was left running.
    static bool waitForEnds(int ms);
    // Stopped playbacks whose threads have not ended yet, let-go ones
    // included; the ended ones are freed first.
    static int stillEnding();

    struct Core; // what the playback thread touches; in the source file

private:
    std::shared_ptr<Core> m_core;
};
