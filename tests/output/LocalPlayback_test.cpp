// Local playback of a program mix on a private PulseAudio server: a window
// with screen output plays the mix, and it stops with the screen output.
#include "MixerTestKit.h"
#include "PrivatePulse.h"

#include <gtest/gtest.h>

namespace {

using mixerkit::Feeder;
using mixerkit::MixerWithSource;
using mixerkit::rmsDbfs;

constexpr const char* kSink = "panoptra_mix";

// The level of the last `ms` the sink played.
double lastLevel(const SinkRecorder& sink, int ms)
{
    return rmsDbfs(sink.last(ms));
}

TEST(LocalPlayback, AWindowWithScreenOutputPlaysTheMix)
{
    PrivatePulse pulse(kSink);
    ASSERT_TRUE(pulse.ready());
    MixerWithSource m;
    ASSERT_TRUE(testsupport::waitFor([&] { return !m.mixer.playbackChanging(); }, mixerkit::kFirstDeviceMs));
    ASSERT_TRUE(m.mixer.hasPlayback());
    EXPECT_EQ(m.mixer.audioDevice().deviceName(), kSink);

    SinkRecorder sink(kSink);
    Feeder feeder(m.sink, mixerkit::tone);
    m.mixer.Open();
    m.mixer.setScreenState("1", 1);
    // The device buffer holds 0.64 s, so the sound comes out a little later.
    EXPECT_TRUE(testsupport::waitFor([&] { return std::abs(lastLevel(sink, 500) + 23.0) < 1.0; }, 10000))
        << "played at " << lastLevel(sink, 500) << " dBFS";
    EXPECT_TRUE(mixerkit::metersTone(m.mixer));

    // No window on a screen: the device falls silent; the network output goes on.
    m.mixer.setScreenState("1", 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return lastLevel(sink, 200) < -80.0; }, 10000))
        << "still playing at " << lastLevel(sink, 200) << " dBFS";
    EXPECT_TRUE(m.sendsMore());

    // Another device: none at all, then the sink again.
    const QAudioDeviceInfo sinkDevice = m.mixer.audioDevice();
    m.mixer.changeAudioDevice(QAudioDeviceInfo());
    ASSERT_TRUE(testsupport::waitFor([&] { return !m.mixer.playbackChanging(); }));
    EXPECT_FALSE(m.mixer.hasPlayback());
    m.mixer.changeAudioDevice(sinkDevice);
    ASSERT_TRUE(testsupport::waitFor([&] { return !m.mixer.playbackChanging(); }));
    EXPECT_TRUE(m.mixer.hasPlayback());
    m.mixer.setScreenState("1", 2);
    EXPECT_TRUE(testsupport::waitFor([&] { return std::abs(lastLevel(sink, 500) + 23.0) < 1.0; }, 10000))
        << "played at " << lastLevel(sink, 500) << " dBFS";
    m.mixer.destroy();
    EXPECT_FALSE(m.mixer.hasPlayback());
}

} // namespace
