// The end of a local playback's thread against the posts made to it: a
// playback is stopped right after a device change, while its thread is
// awake (the open device's tick wakes it every 20 ms), and every post to that
// thread is held at its last step, the wake-up of the thread's event loop,
// as a busy machine may hold a thread anywhere. The thread must never end
// while a post to it is still under way: the post's wake-up would touch the
// event loop that the thread's end takes down.
#include "HeldWakeUps.h"
#include "PrivatePulse.h"
#include "TestSupport.h"
#include "output/AudioPlayback.h"

#include <gtest/gtest.h>

#include <QAudioDeviceInfo>
#include <QAudioFormat>

#include <memory>

namespace {

constexpr const char* kSink = "panoptra_stop";

QAudioFormat mixFormat()
{
    QAudioFormat format;
    format.setSampleRate(48000);
    format.setChannelCount(2);
    format.setSampleSize(16);
    format.setCodec("audio/pcm");
    format.setByteOrder(QAudioFormat::LittleEndian);
    format.setSampleType(QAudioFormat::SignedInt);
    return format;
}

} // namespace

TEST(PlaybackStop, AStopRightAfterADeviceChangeNeverEndsThePlaybackThreadUnderAPost)
{
    PrivatePulse pulse(kSink);
    ASSERT_TRUE(pulse.ready());
    const QAudioDeviceInfo device = QAudioDeviceInfo::defaultOutputDevice();
    ASSERT_EQ(device.deviceName(), kSink);

    // Stopped right after they are made, while their threads still start.
    for (int i = 0; i < 4; ++i) {
        AudioPlayback playback(mixFormat());
        playback.setDevice(device);
    }

    auto playback = std::make_unique<AudioPlayback>(mixFormat());
    playback->setDevice(device);
    ASSERT_TRUE(testsupport::waitFor([&] { return playback->isOpen(); }));
    testsupport::HeldWakeUps& held = testsupport::HeldWakeUps::instance();
    held.arm("audio playback");
    ASSERT_TRUE(testsupport::waitFor([&] { return held.loopsSeen() == 1; }));
    playback->setDevice(device);
    playback.reset();
    held.arm(QByteArray());
    EXPECT_EQ(held.endedUnderAPost(), 0) << "the playback thread ended while a post to it was under way";
    EXPECT_GE(held.postsHeld(), 1) << "the device change posts to the playback thread";
    EXPECT_EQ(held.notSettled(), 0) << "the playback thread did not take a post within its time";
}
