// The end of a local playback's thread against the posts made to it: a
// playback is stopped right after a device change, while its thread is
// awake (the open device's tick wakes it every 20 ms), and every post to that
// thread is held at its last step, the wake-up of the thread's event loop,
// as a busy machine may hold a thread anywhere. The thread must never end
// while a post to it is still under way: the post's wake-up would touch the
// event loop that the thread's end takes down.
//
// And against a sound server that stops answering (held with SIGSTOP) while
// the thread starts a stream: the stop waits for nothing, the shutdown's
// wait lets the thread go, logged once, and the thread ends by itself once
// the server answers again.
#include "HeldWakeUps.h"
#include "LogCapture.h"
#include "PrivatePulse.h"
#include "TestSupport.h"
#include "output/AudioPlayback.h"

#include <gtest/gtest.h>

#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QScopeGuard>

#include <atomic>
#include <memory>
#include <thread>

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

// One server for the whole program: Qt's sound-server client stays with
// the first one it reached.
class PlaybackStop : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pulse = new PrivatePulse(kSink); }
    static void TearDownTestSuite()
    {
        delete pulse;
        pulse = nullptr;
    }
    static PrivatePulse* pulse;
};

PrivatePulse* PlaybackStop::pulse = nullptr;

} // namespace

TEST_F(PlaybackStop, AStopRightAfterADeviceChangeNeverEndsThePlaybackThreadUnderAPost)
{
    ASSERT_TRUE(pulse->ready());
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
    // Only its thread bears the name once the ones stopped above have ended
    // (on a busy machine they may end late): the loop seen below is its.
    ASSERT_TRUE(testsupport::waitFor([] { return AudioPlayback::stillEnding() == 0; }));
    testsupport::HeldWakeUps& held = testsupport::HeldWakeUps::instance();
    held.arm("audio playback");
    ASSERT_TRUE(testsupport::waitFor([&] { return held.loopsSeen() == 1; }));
    playback->setDevice(device);
    playback.reset();
    // The stop waits for nothing: its thread ends while the posts are watched.
    ASSERT_TRUE(testsupport::waitFor([] { return AudioPlayback::stillEnding() == 0; }));
    held.arm(QByteArray());
    EXPECT_EQ(held.endedUnderAPost(), 0) << "the playback thread ended while a post to it was under way";
    EXPECT_GE(held.postsHeld(), 1) << "the device change posts to the playback thread";
    EXPECT_EQ(held.notSettled(), 0) << "the playback thread did not take a post within its time";
}

TEST_F(PlaybackStop, AStopWhileTheSoundServerIsHeldWaitsForNothing)
{
    ASSERT_TRUE(pulse->ready());
    const QAudioDeviceInfo device = QAudioDeviceInfo::defaultOutputDevice();
    auto playback = std::make_unique<AudioPlayback>(mixFormat());
    playback->setDevice(device);
    ASSERT_TRUE(testsupport::waitFor([&] { return playback->isOpen(); }));

    testsupport::LogCapture log;
    pulse->pause();
    const auto resume = qScopeGuard([&] { pulse->resume(); });
    // The change closes the open output, then starts a stream that the held
    // server leaves the thread waiting for.
    playback->setDevice(device);
    ASSERT_TRUE(testsupport::waitFor([&] { return !playback->isOpen(); }));
    std::atomic<bool> stopped { false };
    std::thread stopper([&] {
        playback.reset();
        stopped = true;
    });
    // A stop that waits for the thread returns once the server answers again,
    // if that comes before the sound library gives up on the stream (30 s).
    const bool returned = testsupport::waitFor([&] { return stopped.load(); }, 2000);
    if (!returned)
        pulse->resume();
    stopper.join();
    ASSERT_TRUE(returned) << "the stop waited for the held sound server";

    // The shutdown's wait gives up on it, and does not wait for it again.
    EXPECT_FALSE(AudioPlayback::waitForEnds(testsupport::budgetMs(500)));
    EXPECT_TRUE(AudioPlayback::waitForEnds(testsupport::budgetMs(500)));
    EXPECT_EQ(AudioPlayback::stillEnding(), 1);
    const auto letGo = [&] {
        int lines = 0;
        for (const QString& line : log.lines())
            lines += line.contains("audio playback: its thread did not end");
        return lines;
    };
    EXPECT_EQ(letGo(), 1);

    pulse->resume();
    EXPECT_TRUE(testsupport::waitFor([] { return AudioPlayback::stillEnding() == 0; }))
        << "the playback's thread did not end once the server answered";
    EXPECT_EQ(letGo(), 1);
}
