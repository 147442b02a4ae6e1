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

// `seconds` of a source's sound through panoptra_grab --wav; its RMS level in
// dBFS from `skipMs` on (what was on its way when the recording began is
// left out), or NaN when nothing was recorded.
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
    const size_t count = size_t(wav.size() - 44) / 2;
    const size_t from = std::min(count, size_t(skipMs) * 48 * 2);
    double sum = 0.0;
    for (size_t i = from; i < count; ++i)
        sum += double(samples[i]) * double(samples[i]);
    const double rms = count > from ? std::sqrt(sum / double(count - from)) / 32768.0 : 0.0;
    return rms > 0.0 ? 20.0 * std::log10(rms) : -200.0;
}

} // namespace testsupport
