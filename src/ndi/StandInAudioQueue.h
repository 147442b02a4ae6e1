#pragma once
// The sound a stand-in receiver has received and not yet handed out, and the
// conversion to whatever rate, channel count and block size the caller asks
// for. Sound is kept as interleaved float at the sender's rate and channel
// count; a change of either starts the queue afresh.
//
// Latency stays bounded: beyond kMaxQueued the oldest sound is dropped, and a
// queue still holding more than kTrimAbove after a capture is cut back to
// kTrimTo, so a consumer that starts late or stalls does not keep an
// ever-growing delay. Resampling is linear interpolation with the fractional
// position carried across captures, so consecutive blocks join without gaps.
//
// Senders deliver in blocks (10 ms from ours) and the consumer takes its own
// blocks on its own clock, so a capture often comes just before the next
// block arrives. Handing out everything at once would leave nothing for that
// moment and pad the block with silence. So sound goes out only once a block
// and kReserve beyond it are queued: from then on a sender late by less than
// the reserve costs no sample. A queue that runs dry waits for the reserve
// again.
//
// Not thread-safe: its owner (StandInMediaStore) locks around it.
#include <cstddef>
#include <vector>

class StandInAudioQueue {
public:
    static constexpr double kMaxQueued = 0.2; // seconds
    static constexpr double kTrimAbove = 0.1;
    static constexpr double kTrimTo = 0.04;
    static constexpr double kReserve = 0.02; // below kTrimTo, so a trim keeps it

    void push(int sampleRate, int channels, const float* interleaved, int frames);
    // Fills `planar` (channels blocks of samples floats) with exactly the
    // requested shape. False, with nothing written, when nothing is queued or
    // the reserve is still filling. Too little sound (a sender late by more
    // than the reserve) is padded with silence at the end.
    bool capture(int sampleRate, int channels, int samples, float* planar);
    void clear();
    int queuedFrames() const { return int(m_data.size() / size_t(m_channels ? m_channels : 1)) - m_read; }

private:
    void consume(int frames);
    float mapped(const float* frame, int outChannel, int outChannels) const;

    int m_rate = 0;
    int m_channels = 0;
    std::vector<float> m_data; // interleaved frames; those before m_read are consumed
    int m_read = 0;
    double m_phase = 0.0; // fractional source position of the next output sample
    bool m_flowing = false; // the reserve was reached and has not run dry since
};
