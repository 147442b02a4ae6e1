#pragma once
// AudioPlayback: plays a program mix on a local output device.
//
// The device (QAudioOutput in push mode) is made, written, stopped and
// deleted on the playback's own thread, which runs an event loop; the mixing
// thread only hands frames over through a short bounded queue (the oldest
// frame goes when it is full), so a slow or stuck device never holds up a
// mixing round. A device that cannot be opened, or fails later, counts as
// none: frames are then refused at once.
//
// The thread ends only in stop(), which quits it from the caller's side;
// the device is closed on the thread as it ends. No post to the thread is
// still under way by then (post), so none touches a loop that has gone.
// It may be stopped at any moment after it is made, also while its thread
// still starts.
//
// Owner: one AudioOutputMixer (std::unique_ptr). Threads: made and stopped
// by the owner's thread; write() from the mixing thread; everything that
// touches the device runs on the thread named "audio playback".
#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QThread>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QAudioOutput;
class QIODevice;

class AudioPlayback {
public:
    // The device buffer the mixers ask for (640 ms of 48 kHz stereo).
    static constexpr int kBufferBytes = 122880;
    static constexpr size_t kQueueFrames = 8;

    explicit AudioPlayback(const QAudioFormat& format);
    ~AudioPlayback();
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;

    // Replaces the output by one on `device`; a null device, or one that
    // does not take the format, leaves none. Returns at once.
    void setDevice(const QAudioDeviceInfo& device);
    // Ends the thread, which stops and deletes the output as it ends, and
    // waits for it; device changes not applied yet are dropped. Nothing
    // plays afterwards.
    void stop();

    // Queues one block for the device; false (nothing kept) without an open output.
    bool write(const char* data, int len);
    // An output is open and takes frames.
    bool isOpen() const { return m_open.load(std::memory_order_acquire); }
    // A device change is still being applied on the playback thread.
    bool isChanging() const { return m_changing.load(std::memory_order_acquire) > 0; }
    // The device buffer granted by the output, 0 without one.
    int bufferSize() const { return m_bufferSize.load(std::memory_order_acquire); }
    // Blocks dropped because the queue was full.
    long long dropped() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    // These run on the playback thread.
    void openOutput(const QAudioDeviceInfo& device);
    void closeOutput();
    void drain();
    // Queues job for the playback thread; false (dropped) once stop() began.
    bool post(std::function<void()> job);

    const QAudioFormat m_format;
    QThread m_thread;
    std::unique_ptr<QObject> m_context; // lives on m_thread; jobs are posted to it
    QAudioOutput* m_output = nullptr; // playback thread only
    QIODevice* m_device = nullptr; // playback thread only
    std::atomic<bool> m_open { false };
    std::atomic<int> m_changing { 0 }; // device changes posted and not yet applied
    std::atomic<int> m_bufferSize { 0 };
    std::atomic<long long> m_dropped { 0 };

    std::mutex m_postMutex; // held through every post; guards m_ending
    bool m_ending = false; // stop() began: nothing is posted any more

    std::mutex m_queueMutex; // guards the queue and the drain flag
    std::deque<std::vector<char>> m_queue;
    bool m_drainPosted = false;
};
