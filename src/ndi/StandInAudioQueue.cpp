/*
 * Buffers received sound for one consumer and hands it out resampled. push appends interleaved
 * float frames at the sender's rate and channel count, starting afresh when either changes and
 * dropping the oldest frames past the cap. capture converts the queued frames by linear
 * interpolation into the caller's planar block, then consumes the source frames it used and keeps
 * the fractional position for the next call. consume advances a read index and compacts the vector
 * only once the consumed part is at least half of it. The owner locks around every call.
 */
#include "StandInAudioQueue.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void StandInAudioQueue::clear()
{
    m_data.clear();
    m_read = 0;
    m_phase = 0.0;
    m_flowing = false;
}

// Requests beyond what is queued are clamped, so consuming too much simply empties the queue. For
// example, with 2 channels, 400 frames stored and 200 read, 200*2*2 = 800 >= 800 floats, so the
// first 400 floats are erased.
void StandInAudioQueue::consume(int frames)
{
    m_read += std::min(frames, queuedFrames());
    // Compact once the consumed part dominates, so the vector stays small.
    if (m_read > 0 && size_t(m_read) * size_t(m_channels) * 2 >= m_data.size()) {
        m_data.erase(m_data.begin(), m_data.begin() + long(m_read) * m_channels);
        m_read = 0;
    }
}

void StandInAudioQueue::push(int sampleRate, int channels, const float* interleaved, int frames)
{
    // Input that is empty or malformed is ignored and leaves the queue unchanged.
    if (sampleRate <= 0 || channels <= 0 || frames <= 0 || !interleaved)
        return;
    // A new rate or channel count makes the queued frames uninterpretable, so they are dropped
    // along with phase and flow state.
    if (sampleRate != m_rate || channels != m_channels) {
        clear();
        m_rate = sampleRate;
        m_channels = channels;
    }
    m_data.insert(m_data.end(), interleaved, interleaved + size_t(frames) * size_t(channels));
    // At 48000 Hz the cap is 9600 frames. Holding 10000 drops the oldest 400, and the phase resets
    // because it referred to frames that are gone.
    const int limit = int(std::lround(m_rate * kMaxQueued));
    if (queuedFrames() > limit) {
        consume(queuedFrames() - limit);
        m_phase = 0.0;
    }
}

// Mapping to mono averages all source channels: stereo (0.2, 0.4) gives 0.3. A mono source is
// copied to every output channel. Output channels beyond a multi-channel source are silent.
float StandInAudioQueue::mapped(const float* frame, int outChannel, int outChannels) const
{
    if (outChannels == 1 && m_channels > 1) {
        float sum = 0.0f;
        for (int c = 0; c < m_channels; ++c)
            sum += frame[c];
        return sum / float(m_channels);
    }
    if (outChannel < m_channels)
        return frame[outChannel];
    return m_channels == 1 ? frame[0] : 0.0f;
}

bool StandInAudioQueue::capture(int sampleRate, int channels, int samples, float* planar)
{
    const int available = queuedFrames();
    if (available <= 0 || sampleRate <= 0 || channels <= 0 || samples <= 0 || !planar)
        return false;
    // Source frames advanced per output sample: a 48000 Hz source read at 44100 Hz steps about
    // 1.088 frames.
    const double step = double(m_rate) / double(sampleRate);
    if (!m_flowing) {
        // Before flowing starts, the block plus the reserve must be queued. For example, 1024
        // samples at step 1 and 48000 Hz, from phase 0, need 1024 + 960 = 1984 frames.
        const double wanted = m_phase + samples * step + m_rate * kReserve;
        if (available < wanted)
            return false;
        m_flowing = true;
    }
    // The block is zeroed first, so if interpolation stops early the rest stays silent.
    std::memset(planar, 0, sizeof(float) * size_t(channels) * size_t(samples));

    const float* base = m_data.data() + size_t(m_read) * size_t(m_channels);
    std::vector<float> frame(static_cast<size_t>(m_channels));
    int produced = 0;
    for (; produced < samples; ++produced) {
        const double pos = m_phase + produced * step;
        const int i0 = int(pos);
        const float frac = float(pos - i0);
        const float* a = base + size_t(i0) * size_t(m_channels);
        // A position on a whole frame needs only that frame; a fractional one also needs the next
        // frame to interpolate. That is why the stop tests differ by one.
        if (frac < 1e-6f) {
            if (i0 >= available)
                break;
            std::copy(a, a + m_channels, frame.begin());
        } else {
            if (i0 + 1 >= available)
                break;
            const float* b = a + m_channels;
            for (int c = 0; c < m_channels; ++c)
                frame[size_t(c)] = a[c] + (b[c] - a[c]) * frac;
        }
        for (int c = 0; c < channels; ++c)
            planar[size_t(c) * size_t(samples) + size_t(produced)] = mapped(frame.data(), c, channels);
    }

    if (produced < samples) {
        // Ran dry: what there was went out, the rest is silence; the next
        // sound waits for the reserve.
        consume(available);
        m_phase = 0.0;
        m_flowing = false;
    } else {
        // For example, step 0.5, phase 0.25 and 3 samples end at 1.75: one frame is consumed and
        // the next call starts at phase 0.75.
        const double end = m_phase + samples * step;
        const int consumed = std::min(int(end), available);
        const double phase = end - consumed;
        consume(consumed);
        m_phase = phase;
        // At 48000 Hz, more than 4800 frames left after a capture are cut from the front to 1920.
        // The 0.75 phase is kept with the remaining frames.
        if (queuedFrames() > int(std::lround(m_rate * kTrimAbove)))
            consume(queuedFrames() - int(std::lround(m_rate * kTrimTo)));
    }
    return true;
}
