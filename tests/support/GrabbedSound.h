#pragma once
// A network-video source's sound recorded by panoptra_grab (another process)
// into a WAV file and measured.
#include "TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace testsupport {

// The RMS level in dBFS of 16-bit stereo frames, of the sound that arrived:
// where nothing had come in time the receiver writes digital silence, and
// such gaps (runs of at least kGapFrames silent frames) are left out. A
// machine too busy to keep a sender on time leaves many of them, which would
// lower the level of a sound that is there. Silence alone measures -200.
inline double levelOfArrivedSound(const int16_t* samples, size_t frames)
{
    constexpr size_t kGapFrames = 48; // 1 ms: a tone is never silent that long
    const auto silent = [&](size_t f) { return samples[2 * f] == 0 && samples[2 * f + 1] == 0; };
    double sum = 0.0;
    size_t counted = 0;
    for (size_t f = 0; f < frames;) {
        size_t end = f;
        while (end < frames && silent(end))
            ++end;
        // A shorter run of silent frames is part of the sound.
        if (end - f < kGapFrames)
            counted += end - f;
        if (end < frames) {
            sum += double(samples[2 * end]) * samples[2 * end] + double(samples[2 * end + 1]) * samples[2 * end + 1];
            ++counted;
        }
        f = end + 1;
    }
    const double rms = counted > 0 ? std::sqrt(sum / double(2 * counted)) / 32768.0 : 0.0;
    return rms > 0.0 ? 20.0 * std::log10(rms) : -200.0;
}

// `seconds` of a source's sound through panoptra_grab --wav; its level (as
// levelOfArrivedSound measures it) from `skipMs` on (what was on its way when
// the recording began is left out), or NaN when nothing was recorded.
inline double grabLevel(const QString& source, const QString& wavPath, int seconds, int skipMs = 200)
{
    ChildProcess process;
    process.start(binDir() + "/panoptra_grab",
        { source, "--wav", wavPath, "--seconds", QString::number(seconds), "--timeout-ms", "10000" });
    waitFor([&] { return process.state() == QProcess::NotRunning; }, 20000 + seconds * 2000);
    QFile file(wavPath);
    if (process.exitCode() != 0 || !file.open(QIODevice::ReadOnly))
        return std::nan("");
    const QByteArray wav = file.readAll();
    // The canonical 44-byte header the tool writes: 16-bit stereo, 48 kHz.
    if (wav.size() <= 44 || !wav.startsWith("RIFF") || wav.mid(36, 4) != "data")
        return std::nan("");
    const auto* samples = reinterpret_cast<const int16_t*>(wav.constData() + 44);
    const size_t frames = size_t(wav.size() - 44) / 4;
    const size_t from = std::min(frames, size_t(skipMs) * 48);
    return levelOfArrivedSound(samples + 2 * from, frames - from);
}

} // namespace testsupport
