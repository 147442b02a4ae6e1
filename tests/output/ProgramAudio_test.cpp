// A program mix of live sources end to end: test-source programs send tones
// over the network-video stand-in, the source table connects to them, and a
// mixer mixes what their connections write for its windows' network output
// (recorded in its place, and once received by a stand-in receiver of the
// window's real output).
#include "../ndi/NdiTestKit.h"
#include "MixerTestKit.h"
#include "TestSupport.h"
#include "app/BaseConfig.h"
#include "media/AudioMixSink.h"
#include "media/GlobalData.h"
#include "media/VideoFrame.h"
#include "output/AudioOutputMixer.h"
#include "output/MediaOutputManager.h"
#include "sources/MediaConnection.h"
#include "sources/SourceManager.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using mixerkit::Recorder;
using mixerkit::rmsDbfs;

// Holds a source's connection with its audio on, as the video item of a
// window that shows the source does, asking for its pictures all along as
// that item's renderer does: a stream nobody has asked a picture of for a
// while is no longer pulled, and its sound stops with it.
class AudioHolder {
public:
    explicit AudioHolder(std::shared_ptr<MediaConnection> connection)
        : m_connection(std::move(connection))
    {
        m_connection->startPlay();
        m_connection->acquireVideoGetting(MediaConnection::BandWidthHigh, this);
        m_connection->enableAudio(true, this);
        m_viewer = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_stop) {
                lock.unlock();
                m_connection->getVideoFrame(MediaConnection::BandWidthHigh);
                lock.lock();
                m_wake.wait_for(lock, std::chrono::milliseconds(40), [this] { return m_stop; });
            }
        });
    }
    ~AudioHolder()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_viewer.join();
        m_connection->enableAudio(false, this);
        m_connection->releaseVideoGetting(MediaConnection::BandWidthBoth, this);
    }

private:
    std::shared_ptr<MediaConnection> m_connection;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_viewer;
};

class ProgramAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager = std::make_unique<SourceManager>();
        manager->load();
        BaseConfig::getInstance()->setSourceManager(manager.get());
        manager->startDiscover();
        mixer.setProId("61");
        mixer.setNdiAudioSender(recorder.sender());
        mixer.setNDIState("1", "ndi");
    }
    void TearDown() override
    {
        mixer.destroy();
        BaseConfig::getInstance()->setSourceManager(nullptr);
        manager.reset();
    }

    // Starts a test source sending `toneHz`, holds its audio and puts it in the mix.
    std::unique_ptr<AudioHolder> startSource(ndikit::TestSourceProcess& process, const QString& name)
    {
        EXPECT_TRUE(process.waitForLine("ready " + name));
        std::shared_ptr<MediaConnection> connection;
        EXPECT_TRUE(testsupport::waitFor([&] { return bool(connection = manager->getConnection(name)); }));
        if (!connection)
            return nullptr;
        auto holder = std::make_unique<AudioHolder>(connection);
        GlobalData::instance()->setAudioMixType("61", name, "always");
        EXPECT_EQ(mixer.addInputSource(name), 0);
        return holder;
    }
    // The level of each block sent from index `from` on that carries sound.
    // On a busy machine the sources' audio comes late: a round that finds
    // one source's block late mixes the other alone, and one that finds
    // neither's sends silence, so the blocks are read one by one and the
    // silent ones left out.
    std::vector<double> soundingLevels(size_t from)
    {
        for (size_t i = levels.size(); i < recorder.count(); ++i)
            levels.push_back(rmsDbfs(recorder.samplesOf(i)));
        std::vector<double> sounding;
        for (size_t i = from; i < levels.size(); ++i)
            if (levels[i] > -100.0)
                sounding.push_back(levels[i]);
        return sounding;
    }
    static bool at(double level, double dbfs) { return std::abs(level - dbfs) < 1.0; }
    // Waits until the last `blocks` blocks with sound, all sent after the
    // first `after`, each come in at dbfs; a failure prints the last level
    // heard that was not.
    bool levelHolds(double dbfs, size_t blocks, size_t after = 0)
    {
        lastLevel = -200.0;
        return testsupport::waitFor(
            [&] {
                const std::vector<double> sounding = soundingLevels(after);
                if (sounding.size() < blocks)
                    return false;
                const auto off = std::find_if(sounding.end() - std::ptrdiff_t(blocks), sounding.end(),
                    [&](double level) { return !at(level, dbfs); });
                lastLevel = off == sounding.end() ? dbfs : *off;
                return off == sounding.end();
            },
            10000);
    }
    // The level settles: the last 20 blocks with sound come in at dbfs.
    bool settlesAt(double dbfs) { return levelHolds(dbfs, 20); }
    // 50 blocks in a row, sent from now on, come in at dbfs.
    void nextLevelIs(double dbfs) { EXPECT_TRUE(levelHolds(dbfs, 50, recorder.count())) << lastLevel; }
    // Waits until `blocks` blocks sent after the first `after` came in at
    // dbfs, in a row or not: what rounds that found a block of every source
    // give. A failure prints the loudest level heard.
    bool levelHeard(double dbfs, size_t blocks, size_t after)
    {
        lastLevel = -200.0;
        return testsupport::waitFor(
            [&] {
                const std::vector<double> sounding = soundingLevels(after);
                if (!sounding.empty())
                    lastLevel = *std::max_element(sounding.begin(), sounding.end());
                return size_t(std::count_if(sounding.begin(), sounding.end(), [&](double level) {
                    return at(level, dbfs);
                })) >= blocks;
            },
            10000);
    }

    testsupport::TempHome home;
    ndikit::ScopedRegistry registry;
    std::unique_ptr<SourceManager> manager;
    Recorder recorder;
    AudioOutputMixer mixer { "pgm", 48000, 2, 16, 10 };
    double lastLevel = -200.0;
    std::vector<double> levels; // of every block the recorder has, in turn
};

TEST_F(ProgramAudio, SourcesArriveAtTheirLevelAddUpAndDropOutWhenTheyStop)
{
    mixer.Open();
    auto tone = std::make_unique<ndikit::TestSourceProcess>(1, "Tone");
    auto toneAudio = startSource(*tone, "Tone 1");
    ASSERT_TRUE(toneAudio);

    // A -20 dBFS sine (its peak) is -23 dBFS RMS; the mixer passes it unchanged.
    ASSERT_TRUE(settlesAt(-23.0));
    nextLevelIs(-23.0);
    EXPECT_TRUE(mixerkit::metersTone(mixer));
    const Recorder::Block block = recorder.blocks().back();
    EXPECT_EQ(block.pro_id, "61");
    EXPECT_EQ(block.win_id, "1");
    EXPECT_EQ(block.perChannel, 480);

    // A second source with another tone adds its power: +3 dB in each round
    // that mixes a block of both, and never more.
    const size_t alone = recorder.count();
    ndikit::TestSourceProcess beep(1, "Beep", { "--tone", "1500" });
    auto beepAudio = startSource(beep, "Beep 1");
    ASSERT_TRUE(beepAudio);
    ASSERT_TRUE(levelHeard(-20.0, 20, alone)) << lastLevel;
    EXPECT_TRUE(levelHeard(-20.0, 50, recorder.count())) << lastLevel;
    const std::vector<double> mixed = soundingLevels(alone);
    EXPECT_LT(*std::max_element(mixed.begin(), mixed.end()), -19.0);

    // The first source stops: it drops out and the other goes on alone.
    tone.reset();
    ASSERT_TRUE(settlesAt(-23.0));
    nextLevelIs(-23.0);

    // None left: once what it sent before it ended is mixed, nothing is sent
    // and the levels read -200. A silent round alone proves nothing: on a
    // busy machine a round finds no block on time while blocks are still on
    // their way, and a late one may come after the rounds watched; so the
    // meter is read with them.
    beep.process().terminate();
    ASSERT_TRUE(testsupport::waitForEnd(beep.process(), testsupport::budgetMs(10000)));
    size_t sent = 0;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            sent = recorder.count();
            return mixerkit::roundsPass(mixer, 10) && recorder.count() == sent && mixer.getVolume(0) == -200.0
                && mixer.getVolume(1) == -200.0;
        },
        10000))
        << recorder.count() - sent << " blocks in the last 10 rounds, the meter at " << mixer.getVolume(0) << " and "
        << mixer.getVolume(1) << " dB";
}

TEST_F(ProgramAudio, ADestroyedMixerTakesItsSourcesOutOfTheConnections)
{
    mixer.Open();
    ndikit::TestSourceProcess tone(1, "Tone");
    auto audio = startSource(tone, "Tone 1");
    ASSERT_TRUE(audio);
    ASSERT_TRUE(settlesAt(-23.0));

    const std::shared_ptr<MediaConnection> connection = manager->getConnection("Tone 1");
    ASSERT_TRUE(connection);

    mixer.destroy();
    EXPECT_FALSE(GlobalData::instance()->getAudioSink("61", "Tone 1", "pgm"));
    // A fresh input under the mixer's key gets nothing: the connection no
    // longer delivers to this mixer.
    auto probe = std::make_shared<AudioMixSink>(99);
    probe->SetMixSource(48000, 2, 16, 10);
    probe->Open();
    probe->setDetached(false);
    ASSERT_TRUE(GlobalData::instance()->setAudioSink("61", "Tone 1", "pgm", probe));
    // Blocks of the tone go on passing the sinks, none into the probe.
    const long offered = connection->offeredAudioBlocks();
    EXPECT_TRUE(testsupport::waitFor([&] { return connection->offeredAudioBlocks() >= offered + 5; }));
    EXPECT_EQ(probe->Buffered(), 0);
    GlobalData::instance()->removeAudioSink("61", "Tone 1", "pgm");
}

TEST_F(ProgramAudio, AReceiverOfTheWindowOutputGetsTheProgramMix)
{
    // The window's real network output instead of the recorder.
    mixer.setNdiAudioSender(nullptr);
    MediaOutputManager& outputs = MediaOutputManager::instance();
    outputs.setWebControl("61", "1", "https://127.0.0.1:81/?program=61");
    outputs.setNDIEnable("61", "1", true);
    // The window's first picture makes its sender; its audio flows from then on.
    ndikit::Picture picture(320, 180);
    outputs.sendNDIVideo("61", "1",
        std::make_shared<VideoFrame>(picture.bytes.data(), uint32_t(picture.width), uint32_t(picture.height),
            uint32_t(picture.bytes.size()), uint32_t(picture.stride)),
        "Mix Test (Wall)", NDIlib_FourCC_video_type_UYVY);
    ndikit::Receiver receiver = ndikit::makeReceiver("Mix Test (Wall)");
    ndikit::FrameSync sync(NDIlib_framesync_create(receiver.get()));
    ASSERT_TRUE(ndikit::connected(receiver));

    mixer.Open();
    ndikit::TestSourceProcess tone(1, "Tone");
    auto audio = startSource(tone, "Tone 1");
    ASSERT_TRUE(audio);

    // 0.5 s of what the receiver hears, back in 16-bit terms: the output
    // sends at reference level 20 dB, so 16-bit full scale arrives as 10.0.
    // Read a little slower than real time, so no read comes up short.
    const auto heardDbfs = [&] {
        double sum = 0.0;
        long count = 0;
        QElapsedTimer waited;
        waited.start();
        while (count < 48000 && waited.elapsed() < testsupport::budgetMs(10000)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(12));
            NDIlib_audio_frame_v2_t frame;
            NDIlib_framesync_capture_audio(sync.get(), &frame, 48000, 2, 480);
            if (frame.p_data) {
                for (int c = 0; c < frame.no_channels; ++c) {
                    const auto* samples = reinterpret_cast<const float*>(
                        reinterpret_cast<const uint8_t*>(frame.p_data) + c * frame.channel_stride_in_bytes);
                    for (int i = 0; i < frame.no_samples; ++i, ++count)
                        sum += double(samples[i]) * double(samples[i]);
                }
            }
            NDIlib_framesync_free_audio(sync.get(), &frame);
        }
        return count ? 20.0 * std::log10(std::sqrt(sum / double(count)) / 10.0) : -200.0;
    };
    ASSERT_TRUE(mixerkit::metersTone(mixer, 10000));
    heardDbfs(); // what was on its way before
    // On a busy machine a round the mixer could not run in time reaches the
    // receiver as a gap of silence: it listens on, half a second at a time,
    // until one half second came through whole.
    QElapsedTimer listening;
    listening.start();
    double heard = heardDbfs();
    while (std::abs(heard + 23.0) >= 1.0 && listening.elapsed() < testsupport::budgetMs(10000))
        heard = heardDbfs();
    EXPECT_NEAR(heard, -23.0, 1.0);
    outputs.removeItem("61", "1");
}

} // namespace
