// A sound server that stops answering (held with SIGSTOP, as a debugger or a
// stalled machine holds it) costs only its own playback. The built
// application plays on a server of the test's own; a program added while the
// server is held has its playbacks wait inside the sound library's stream
// start, for good once the library has given up on those streams. Its
// removal is answered, and so are the program list and a login meanwhile; a
// program added once the server answers again plays the tone of a live test
// source (another process) mixed "always" on its window's screen output;
// each playback let go is logged once, and a stop signal ends the run in
// order with status 0.
#include "../http/HttpTestClient.h"
#include "../ndi/NdiTestKit.h"
#include "../output/PrivatePulse.h"
#include "../server/ServerTestKit.h"
#include "AppProcess.h"

#include "GrabbedSound.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <memory>

namespace {

using namespace apptest;

constexpr const char* kSink = "panoptra_held";
const QString kSource = QStringLiteral("Tone 1");
constexpr double kTone = -23.0;
// The program with a screen output renders; it ends in order.
constexpr int kRenderingStopMs = 20000;
const QString kOpening = QStringLiteral("audio playback: opening");
const QString kPlaying = QStringLiteral("audio playback: playing on");

class SoundServerHeld : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulse.ready());
        ASSERT_TRUE(home.isValid());
        writeDeviceConfig(home.path(), ports.http, ports.websocket);
        ASSERT_TRUE(source.waitForLine("ready " + kSource));
    }

    void start()
    {
        app = std::make_unique<App>(home.path());
        ASSERT_TRUE(app->waitForLogLine("show .")) << app->process.readAllStandardError().toStdString();
        ASSERT_TRUE(testsupport::waitFor([&] { return https.connectTo(ports.http); }, kStartMs));
        QString token;
        ASSERT_TRUE(loggedIn(token));
        header = servertest::appHeader("admin", token);
    }
    // A login of its own connection: a key derivation, which a busy machine
    // takes long over.
    ::testing::AssertionResult loggedIn(QString& token)
    {
        httptest::Client client;
        if (!testsupport::waitFor([&] { return client.connectTo(ports.http); }, kStartMs))
            return ::testing::AssertionFailure() << "no HTTPS";
        const QJsonObject login = servertest::post(
            client, "/api/v2/users/login.json", { { "username", "admin" }, { "password", "vexmo" } }, {}, kStartMs);
        token = login.value("data").toObject().value("token").toString();
        if (token.isEmpty())
            return ::testing::AssertionFailure() << testing::PrintToString(login);
        return ::testing::AssertionSuccess();
    }
    QJsonObject call(const QByteArray& path, const QJsonObject& body)
    {
        return servertest::post(https, "/api/v2" + path, body, header, kStartMs);
    }
    ::testing::AssertionResult ok(const QByteArray& path, const QJsonObject& body)
    {
        const QJsonObject reply = call(path, body);
        if (reply.value("result").toString() == "ok")
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << path.constData() << " " << testing::PrintToString(reply);
    }
    QStringList programNames()
    {
        QStringList names;
        for (const QJsonValue& p : call("/program/list.json", {}).value("data").toArray())
            names << p.toObject().value("name").toString();
        return names;
    }
    QString programId(const QString& name)
    {
        for (const QJsonValue& p : call("/program/list.json", {}).value("data").toArray()) {
            if (p.toObject().value("name").toString() == name)
                return p.toObject().value("pro_id").toString();
        }
        return QString();
    }
    // Adds a program and waits for its window "Main", made on the GUI
    // thread after the reply; returns the program's and the window's ids.
    ::testing::AssertionResult addProgram(const QString& name, QString& pro, QString& win)
    {
        const auto added = ok("/program/add.json",
            { { "name", name }, { "frameRate", 25 },
                { "resolution",
                    QJsonObject { { "width", 640 }, { "height", 360 }, { "index", 1 }, { "aspect", 1.7778 } } } });
        if (!added)
            return added;
        const bool made = testsupport::waitFor(
            [&] {
                pro = programId(name);
                for (const QJsonValue& w : call("/window/list.json", { { "pro_id", pro } }).value("data").toArray()) {
                    if (w.toObject().value("name").toString() == "Main")
                        win = w.toObject().value("id").toString();
                }
                return !win.isEmpty();
            },
            kStartMs);
        return made ? ::testing::AssertionSuccess()
                    : ::testing::AssertionFailure() << name.toStdString() << " has no window Main";
    }
    int linesWith(const QString& text) const
    {
        const QStringList lines = app->runLogLines();
        return int(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(text); }));
    }

    ndikit::ScopedRegistry registry; // first: the source and the application find each other in it
    PrivatePulse pulse { kSink }; // before the application and the source: they inherit its address
    ndikit::TestSourceProcess source { 1, "Tone" };
    QTemporaryDir home;
    const ServerPorts ports = distinctFreePorts();
    std::unique_ptr<App> app;
    httptest::Client https;
    QByteArray header;
};

TEST_F(SoundServerHeld, ItsPlaybacksAreLetGoAndEverythingElseAnswers)
{
    ASSERT_NO_FATAL_FAILURE(start());
    QString first, firstWin;
    ASSERT_TRUE(addProgram("First", first, firstWin));
    // Its two mixes play on the server.
    ASSERT_TRUE(testsupport::waitFor([&] { return linesWith(kPlaying) >= 2; }, kStartMs));

    pulse.pause();
    QString held, heldWin;
    ASSERT_TRUE(addProgram("Held", held, heldWin));
    // Both of its mixes are starting their streams on the held server.
    ASSERT_TRUE(testsupport::waitFor([&] { return linesWith(kOpening) >= 4; }, kStartMs));
    ASSERT_TRUE(ok("/program/remove.json", { { "pro_id", held } }));
    EXPECT_EQ(programNames(), QStringList { "First" });
    // A login of the same user: its session is the one that counts from now on.
    QString token;
    ASSERT_TRUE(loggedIn(token));
    header = servertest::appHeader("admin", token);
    // The sound library gives up on the held program's streams, and its
    // playback threads then wait inside their start for good.
    ASSERT_TRUE(testsupport::waitFor([&] { return linesWith("\"Stream error: Timeout\"") >= 2; }, 90000));
    pulse.resume();

    QString third, win;
    ASSERT_TRUE(addProgram("Third", third, win));
    ASSERT_TRUE(ok("/program/set_status.json", { { "pro_id", third }, { "status", true } }));
    ASSERT_TRUE(ok("/layout/modify.json",
        { { "pro_id", third }, { "win_id", win }, { "layout_id", "" }, { "layout_count", 1 },
            { "position", servertest::sidePositions(1) } }));
    ASSERT_TRUE(ok("/window/set_source.json",
        { { "pro_id", third },
            { "to",
                QJsonObject { { "pro_id", third }, { "win_id", win }, { "type", "" }, { "pos_id", 1 },
                    { "stream_id", kSource } } } }));
    ASSERT_TRUE(ok("/window/set_audio_type.json",
        { { "pro_id", third }, { "win_id", win }, { "pos_id", 1 }, { "mix_type", "always" } }));
    ASSERT_TRUE(ok("/window/set_position.json", { { "pro_id", third }, { "win_id", win }, { "select", 1 } }));
    // The first program mixes no source: what the sink plays is the third's.
    SinkRecorder sink(kSink);
    double level = std::nan("");
    EXPECT_TRUE(testsupport::waitForInRealTime(
        [&] {
            const std::vector<int16_t> played = sink.last(500);
            level = testsupport::levelOfArrivedSound(played.data(), played.size() / 2);
            return std::abs(level - kTone) < 2.0;
        },
        40000))
        << "the sink played at " << level << " dBFS";

    EXPECT_TRUE(app->stopsCleanly(SIGTERM, kRenderingStopMs));
    // The held program's two playbacks, each named once.
    EXPECT_EQ(linesWith("audio playback: its thread did not end"), 2)
        << app->runLogLines().filter("audio playback").join("\n").toStdString();
}

} // namespace
