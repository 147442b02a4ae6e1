// A window's sound in its network output, recorded through panoptra_grab,
// with a live test source (another process, a 1 kHz tone at -20 dBFS peak,
// -23 dBFS RMS) mixed "always" on the window's one tile. The built
// application runs as the operator runs it, so every start opens the windows
// before discovery starts: the tone is heard after a stop in order and a
// start, and again after the source left the source table and came back,
// without anybody setting its mix type again; a tile muted before the stop
// stays silent after the start, while its source is on screen, until it is
// unmuted.
#include "../http/HttpTestClient.h"
#include "../ndi/NdiTestKit.h"
#include "../server/ServerTestKit.h"
#include "AppProcess.h"

#include "GrabbedPicture.h"
#include "GrabbedSound.h"
#include "TestSupport.h"
#include "base/JsonFile.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <cmath>
#include <csignal>
#include <functional>
#include <memory>

namespace {

using namespace apptest;

const QString kSource = QStringLiteral("Tone 1");
// The window's network output: "<program>_<window>".
const QString kOutput = QStringLiteral("Sound_Main");
constexpr double kTone = -23.0;
constexpr double kSilent = -60.0;
constexpr int kRenderingStopMs = 20000;

class WindowSound : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        writeDeviceConfig(home.path(), ports.at(0), ports.at(1));
        ASSERT_TRUE(source->waitForLine("ready " + kSource));
    }
    void TearDown() override
    {
        if (app) {
            EXPECT_TRUE(app->stopsCleanly(SIGTERM, kRenderingStopMs));
        }
    }

    // Starts the application and logs in.
    void start()
    {
        app = std::make_unique<App>(home.path());
        ASSERT_TRUE(app->waitForLogLine("show .")) << app->process.readAllStandardError().toStdString();
        https = std::make_unique<httptest::Client>();
        ASSERT_TRUE(testsupport::waitFor([&] { return https->connectTo(ports.at(0)); }, kStartMs));
        // A login derives its key, which a busy machine takes long over.
        const QJsonObject login = servertest::post(
            *https, "/api/v2/users/login.json", { { "username", "admin" }, { "password", "vexmo" } }, {}, kStartMs);
        const QString token = login.value("data").toObject().value("token").toString();
        ASSERT_FALSE(token.isEmpty()) << testing::PrintToString(login);
        header = servertest::appHeader("admin", token);
    }
    void stop()
    {
        ASSERT_TRUE(app->stopsCleanly(SIGTERM, kRenderingStopMs));
        app.reset();
    }
    bool ok(const QByteArray& path, const QJsonObject& body)
    {
        const QJsonObject reply = servertest::post(*https, "/api/v2" + path, body, header, kStartMs);
        EXPECT_EQ(reply.value("result").toString(), "ok") << path.constData() << " " << testing::PrintToString(reply);
        return reply.value("result").toString() == "ok";
    }
    QJsonArray list(const QByteArray& path, const QJsonObject& body)
    {
        return servertest::post(*https, "/api/v2" + path, body, header, kStartMs).value("data").toArray();
    }

    // Program "Sound", started, with its window "Main" sending on the
    // network, one tile showing the source, mixed "always".
    void makeProgram()
    {
        ASSERT_TRUE(ok("/program/add.json",
            { { "name", "Sound" }, { "frameRate", 25 },
                { "resolution",
                    QJsonObject { { "width", 640 }, { "height", 360 }, { "index", 1 }, { "aspect", 1.7778 } } } }));
        // The windows are made on the GUI thread after the reply.
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                for (const QJsonValue& p : list("/program/list.json", {}))
                    pro = p.toObject().value("pro_id").toString();
                for (const QJsonValue& w : list("/window/list.json", { { "pro_id", pro } }))
                    if (w.toObject().value("name").toString() == "Main")
                        win = w.toObject().value("id").toString();
                return !win.isEmpty();
            },
            kStartMs));
        ASSERT_TRUE(ok("/program/set_status.json", { { "pro_id", pro }, { "status", true } }));
        ASSERT_TRUE(ok("/layout/modify.json",
            { { "pro_id", pro }, { "win_id", win }, { "layout_id", "" }, { "layout_count", 1 },
                { "position", servertest::sidePositions(1) } }));
        ASSERT_TRUE(ok("/window/set_output_type.json", { { "pro_id", pro }, { "win_id", win }, { "select", "ndi" } }));
        ASSERT_TRUE(ok("/window/set_source.json",
            { { "pro_id", pro },
                { "to",
                    QJsonObject { { "pro_id", pro }, { "win_id", win }, { "type", "" }, { "pos_id", 1 },
                        { "stream_id", kSource } } } }));
        ASSERT_TRUE(ok("/window/set_audio_type.json",
            { { "pro_id", pro }, { "win_id", win }, { "pos_id", 1 }, { "mix_type", "always" } }));
    }

    bool setAudioEnabled(bool enable)
    {
        return ok("/window/set_single_layout.json",
            { { "pro_id", pro }, { "win_id", win }, { "pos_id", 1 }, { "type", "audio_enable" },
                { "config", QJsonObject { { "enable", enable } } } });
    }

    // Records the window's output until its level is a wanted one.
    ::testing::AssertionResult outputSounds(const std::function<bool(double)>& wanted)
    {
        double level = std::nan("");
        if (testsupport::waitForInRealTime(
                [&] {
                    level = testsupport::grabLevel(kOutput, home.filePath("output.wav"), 1);
                    return wanted(level);
                },
                40000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the output's last level was " << level << " dBFS";
    }
    ::testing::AssertionResult toneHeard()
    {
        return outputSounds([](double level) { return std::abs(level - kTone) < 2.0; });
    }

    // Whether the window's output shows the source's picture on its tile:
    // the test source fills its picture with a saturated colour, where a tile
    // still waiting for it is black.
    bool sourceOnScreen()
    {
        const QImage picture = testsupport::grabPicture(kOutput, home.filePath("picture"));
        if (picture.width() < 16 || picture.height() < 16)
            return false;
        int coloured = 0, samples = 0;
        for (int y = picture.height() / 4; y < picture.height() * 3 / 4; y += picture.height() / 16) {
            for (int x = picture.width() / 4; x < picture.width() * 3 / 4; x += picture.width() / 16) {
                const QColor c = picture.pixelColor(x, y);
                ++samples;
                coloured += c.hsvSaturation() > 100 && c.value() > 60;
            }
        }
        return coloured * 2 > samples;
    }

    QString windowFile() const
    {
        return savePathOf(home.path()) + "/programs/program_" + pro + "/windows/window_" + win + ".json";
    }

    ndikit::ScopedRegistry registry; // first: the source and the application find each other in it
    std::unique_ptr<ndikit::TestSourceProcess> source = std::make_unique<ndikit::TestSourceProcess>(1, "Tone");
    QTemporaryDir home;
    const QList<quint16> ports = testsupport::distinctFreePorts(2); // HTTPS, WebSocket
    std::unique_ptr<App> app;
    std::unique_ptr<httptest::Client> https;
    QByteArray header;
    QString pro, win; // the program and its window "Main"
};

TEST_F(WindowSound, AStoredAlwaysSourceIsHeardAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(makeProgram());
    ASSERT_TRUE(toneHeard());
    ASSERT_NO_FATAL_FAILURE(stop());

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(toneHeard());
}

// The application ends after playing with status 0 even when the sound
// client's own thread is slow as the client lets go (SlowSoundClientEnd.cpp):
// torn down among the static objects at exit, the client aborted the process
// now and then after everything was stored.
TEST_F(WindowSound, PlayingAndStoppingEndsInOrderWhileTheSoundClientIsSlowToLetGo)
{
    const QByteArray preload = qgetenv("LD_PRELOAD");
    qputenv("LD_PRELOAD", (preload.isEmpty() ? "" : preload + ":") + PANOPTRA_SLOW_SOUND_CLIENT_END);
    const auto restore = qScopeGuard([&] { qputenv("LD_PRELOAD", preload); });
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(makeProgram());
    ASSERT_TRUE(toneHeard());
    ASSERT_TRUE(app->waitForLogLine("audio playback: playing on"));
    ASSERT_NO_FATAL_FAILURE(stop());
}

TEST_F(WindowSound, AMutedTileStaysSilentAfterARestartUntilUnmuted)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(makeProgram());
    ASSERT_TRUE(toneHeard());
    ASSERT_TRUE(setAudioEnabled(false));
    ASSERT_TRUE(outputSounds([](double level) { return level < kSilent; }));
    ASSERT_NO_FATAL_FAILURE(stop());
    const QJsonObject preset = JsonFile::load(windowFile()).value("data").toObject().value("preset").toObject();
    const QJsonObject stored = preset.value("videos").toObject().value("position").toArray().at(0).toObject();
    EXPECT_EQ(stored.value("audio_enable"), false) << testing::PrintToString(stored);

    // Silent while its source is evidently received and drawn: heard, it
    // would be in the mix by then.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(testsupport::waitForInRealTime([&] { return sourceOnScreen(); }, kStartMs));
    const double level = testsupport::grabLevel(kOutput, home.filePath("restarted.wav"), 2);
    EXPECT_LT(level, kSilent);

    ASSERT_TRUE(setAudioEnabled(true));
    EXPECT_TRUE(toneHeard());
}

TEST_F(WindowSound, ASourceThatLeftTheTableIsHeardWhenItComesBack)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(makeProgram());
    ASSERT_TRUE(toneHeard());

    // Gone, and its connection dropped from the table: the finders are made
    // again, and the source ages out of the table as no finder lists it.
    source.reset();
    ASSERT_TRUE(ok("/source/refresh.json", {}));
    ASSERT_TRUE(app->waitForLogLine(QStringLiteral("ChangeSource done: \"\" \"\"")));

    source = std::make_unique<ndikit::TestSourceProcess>(1, "Tone");
    ASSERT_TRUE(source->waitForLine("ready " + kSource));
    EXPECT_TRUE(toneHeard());
}

} // namespace
