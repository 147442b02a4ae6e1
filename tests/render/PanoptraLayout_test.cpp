// The window scene of a program's windows, each rendered off screen with its
// window object: tiles at their rectangles with their sources' colours, bus
// tiles with the holders' pictures, tally corners after the buses, frame
// rate and size reported back to the window; a take swaps the bus windows'
// pictures and leaves no take underway, also when the buses have no source
// to show.
#include "../model/ProgramFixture.h"
#include "LiveSources.h"
#include "LogCapture.h"
#include "base/Clock.h"
#include "media/GlobalData.h"
#include "media/VideoFrame.h"
#include "output/AudioOutputMixer.h"
#include "sources/MediaConnection.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <limits>
#include <map>

using scene::OffscreenScene;

namespace {

const QColor kRed(255, 0, 0), kBlue(0, 0, 255), kBlack(0, 0, 0), kYellow(255, 255, 0), kCyan(0, 255, 255),
    kGreen(0, 255, 0);

::testing::Environment* const sourceTable = ::testing::AddGlobalTestEnvironment(new live::SourceTableEnvironment);

// A flat UYVY picture as the bus windows' conversion hands it to the holders.
struct FlatPicture {
    FlatPicture(const QColor& colour, int width, int height)
        : bytes(size_t(width) * size_t(height) * 2)
    {
        scene::fillFlat(bytes, colour);
        frame = std::make_shared<VideoFrame>(bytes.data(), width, height, uint32_t(bytes.size()), width * 2);
    }
    std::vector<unsigned char> bytes;
    std::shared_ptr<VideoFrame> frame;
};

// One window's scene, loaded with the window object as the application does.
struct WindowScene {
    WindowScene(ProgramFixture& fixture, const QString& win_id, int width, int height)
        : scene(width, height)
        , window(fixture.win(win_id))
    {
        root = scene.load(g_resPath + "/qml/PanoptraLayout.qml",
            { { "audioObject", QVariant::fromValue<QObject*>(fixture.program.getPgmMixer().get()) },
                { "pvwAudioObject", QVariant::fromValue<QObject*>(fixture.program.getPvwMixer().get()) },
                { "winObject", QVariant::fromValue<QObject*>(&window) },
                { "sourceManager", QVariant::fromValue<QObject*>(SourceManager::instance()) }, { "windowId", win_id },
                { "proId", fixture.program.getProId() } });
        window.changeAll(fixture.program.getProId(), true);
    }
    OffscreenScene scene;
    WindowObject& window;
    QQuickItem* root = nullptr;
};

QJsonObject quarters(const QStringList& sources)
{
    const char* types[4] = { "pvw", "pgm", "", "" };
    QJsonArray positions;
    for (int i = 0; i < 4; ++i)
        positions.append(QJsonObject { { "id", i + 1 }, { "number", i + 1 }, { "type", types[i] }, { "z_index", i },
            { "x", 50 * (i % 2) }, { "y", 50 * (i / 2) }, { "width", 50 }, { "height", 50 },
            { "stream_id", sources.value(i) } });
    return QJsonObject { { "layout_id", "" }, { "position", positions } };
}

class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pvw.root && pgm.root && main.root);
        senders.add("Scene A", kRed);
        senders.add("Scene B", kBlue);
        ASSERT_TRUE(live::listed("Scene A") && live::listed("Scene B"));
    }
    void TearDown() override
    {
        for (const auto& holder :
            { PreviewFrame::instance()->getFrame(proId()), ProgramFrame::instance()->getFrame(proId()) })
            holder->destroy();
    }
    QString proId() const { return fixture.program.getProId(); }

    // Renders every window (sending first) until pred holds.
    bool until(const std::function<bool()>& pred, int timeoutMs = 10000)
    {
        return testsupport::waitFor(
            [&] {
                senders.pump();
                images[0] = pvw.scene.render();
                images[1] = pgm.scene.render();
                images[2] = main.scene.render();
                return pred();
            },
            timeoutMs);
    }
    bool busesShow(QColor preview, QColor program)
    {
        return until([&] {
            return scene::near(images[0].pixel(160, 90), preview) && scene::near(images[1].pixel(160, 90), program);
        });
    }
    bool assignBus(const char* bus, const char* source)
    {
        return fixture.program.setVideoRectSource("", 0, "", 0, bus, 1, source);
    }
    // The operator's label for the source at the position.
    bool label(const QString& win_id, int pos_id, const QString& name)
    {
        return fixture.program.setVideoRectShowOptions(win_id,
            { { "pos_id", pos_id }, { "type", "name" }, { "config", QJsonObject { { "pattern_name", name } } } });
    }

    ProgramFixture fixture { "scene" };
    live::Senders senders;
    WindowScene pvw { fixture, "pvw", 320, 180 };
    WindowScene pgm { fixture, "pgm", 320, 180 };
    WindowScene main { fixture, "1", 640, 360 };
    QImage images[3];
};

bool cornerShows(const QImage& image, int tileX, int tileY, int tileH, const QColor& colour)
{
    const int y = tileY + int(0.009 * tileH);
    for (int dy = -1; dy <= 1; ++dy) {
        if (scene::near(image.pixel(tileX + 5, y + dy), colour, 40))
            return true;
    }
    return false;
}

} // namespace

TEST_F(LayoutTest, TilesShowTheirSourcesTheBusesAndTheTally)
{
    ASSERT_TRUE(assignBus("pvw", "Scene A"));
    ASSERT_TRUE(assignBus("pgm", "Scene B"));
    main.window.setLayoutJson(proId(), quarters({ "", "", "Scene A", "Scene B" }));
    ASSERT_TRUE(busesShow(kRed, kBlue));

    // The bus tiles read their holders from the first pass on.
    FlatPicture preview(kYellow, 320, 180), program(kCyan, 320, 180);
    PreviewFrame::instance()->getFrame(proId())->addNewFrame(preview.frame);
    ProgramFrame::instance()->getFrame(proId())->addNewFrame(program.frame);

    ASSERT_TRUE(until([&] {
        const QImage& image = images[2];
        return scene::near(image.pixel(160, 90), kYellow) && scene::near(image.pixel(480, 90), kCyan)
            && scene::near(image.pixel(160, 270), kRed) && scene::near(image.pixel(480, 270), kBlue);
    }));
    // Tiles take the low stream, the bus windows' own pictures the high one.
    const std::shared_ptr<MediaConnection> a = SourceManager::instance()->getConnection("Scene A");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->getCapabilities(MediaConnection::BandWidthLow));
    EXPECT_TRUE(a->getCapabilities(MediaConnection::BandWidthHigh));

    // Preview's source green, program's red; bus windows without corners.
    EXPECT_TRUE(until(
        [&] { return cornerShows(images[2], 0, 180, 180, kGreen) && cornerShows(images[2], 320, 180, 180, kRed); }));
    EXPECT_FALSE(cornerShows(images[2], 0, 0, 180, kGreen) || cornerShows(images[2], 0, 0, 180, kRed));
    EXPECT_FALSE(cornerShows(images[0], 0, 0, 180, kGreen));

    // What the tiles see goes back to the window.
    EXPECT_TRUE(until([&] {
        QJsonObject reply;
        main.window.getLayoutParams(reply, "", "", proId());
        const QJsonObject third = reply.value("layout").toArray().at(2).toObject();
        return third.value("frameRate").toDouble() == 30 && !third.value("aspectRatio").toString().isEmpty();
    }));

    // A source cleared from a position: the tile lets it go and is idle.
    main.window.removeSource(4);
    VideoRender* fourth = nullptr;
    for (VideoRender* tile : main.root->findChildren<VideoRender*>()) {
        if (tile->x() == 320 && tile->y() == 180)
            fourth = tile;
    }
    ASSERT_TRUE(fourth);
    EXPECT_TRUE(until([&] { return fourth->loadingState() == "idle"; }));
}

TEST_F(LayoutTest, TakeSwapsTheBusPicturesAndEndsSoTheNextIsAccepted)
{
    ASSERT_TRUE(assignBus("pvw", "Scene A"));
    ASSERT_TRUE(assignBus("pgm", "Scene B"));
    ASSERT_TRUE(busesShow(kRed, kBlue));

    QString msg;
    ASSERT_TRUE(fixture.program.doTake({ { "time", 2 } }, msg)) << msg.toStdString();
    EXPECT_TRUE(busesShow(kBlue, kRed));
    EXPECT_TRUE(until([&] { return !fixture.taking(); }));

    // A cut, then a timed take again.
    ASSERT_TRUE(fixture.program.doTake({ { "time", 0 } }, msg)) << msg.toStdString();
    EXPECT_TRUE(busesShow(kRed, kBlue));
    EXPECT_TRUE(until([&] { return !fixture.taking(); }));
    ASSERT_TRUE(fixture.program.doTake({ { "time", 2 } }, msg)) << msg.toStdString();
    EXPECT_TRUE(busesShow(kBlue, kRed));
    EXPECT_TRUE(until([&] { return !fixture.taking(); }));
    EXPECT_TRUE(assignBus("pvw", "Scene C"));
}

// Buses whose sources are not there have no connection; their tiles still
// end the take.
TEST_F(LayoutTest, TakeEndsAlsoWhenTheBusesHaveNothingToShow)
{
    ASSERT_TRUE(assignBus("pvw", "Scene Gone 1"));
    ASSERT_TRUE(assignBus("pgm", "Scene Gone 2"));
    ASSERT_TRUE(busesShow(kBlack, kBlack));

    QString msg;
    ASSERT_TRUE(fixture.program.doTake({ { "time", 2 } }, msg)) << msg.toStdString();
    EXPECT_TRUE(until([&] { return !fixture.taking(); }));
    EXPECT_TRUE(fixture.program.doTake({ { "time", 2 } }, msg)) << msg.toStdString();
    EXPECT_TRUE(until([&] { return !fixture.taking(); }));
    EXPECT_TRUE(assignBus("pvw", "Scene A"));
    EXPECT_TRUE(busesShow(kRed, kBlack));
}

// What a bus window draws of a take, read off its rendered picture: a fader
// holds both buses part way by the chosen transition and moves back as well
// as forward, and only its end exchanges the sources; what the program reads
// back, the tally and the tile's label name the bus's own source until then.
TEST_F(LayoutTest, AFaderHoldsBothBusesPartWayByTheTransitionKind)
{
    // What each kind shows half way, and a tenth of the way: the far
    // picture where the transition has reached, the bus's own elsewhere.
    using Shows = std::function<bool(const QImage&, const QColor& from, const QColor& to)>;
    struct Kind {
        int select;
        const char* name;
        Shows halfWay;
        Shows tenth;
    };
    // Sample points a fifth of the way in from each side, and near each edge.
    const QPoint left(60, 90), right(260, 90), top(160, 30), bottom(160, 150);
    const QPoint leftEdge(10, 90), rightEdge(310, 90), topEdge(160, 5), bottomEdge(160, 175);
    const auto is = [](const QImage& image, const QPoint& at, const QColor& colour) {
        return scene::near(image.pixel(at), colour, 24);
    };
    const auto split = [&](const QPoint& to, const QPoint& from) {
        return [&, to, from](const QImage& image, const QColor& old, const QColor& next) {
            return is(image, to, next) && is(image, from, old);
        };
    };
    // The far picture reaches past the edge of its side at a tenth, not
    // yet a fifth of the way in.
    const auto edge = [&](const QPoint& edgeTo, const QPoint& to) {
        return [&, edgeTo, to](const QImage& image, const QColor& old, const QColor& next) {
            return is(image, edgeTo, next) && is(image, to, old);
        };
    };
    // How much of each picture there is, in hundredths of the samples (the
    // rest is black lines between).
    const auto shares = [&](const QImage& image, const QColor& old, const QColor& next) {
        int oldCount = 0, nextCount = 0;
        for (int y = 10; y < image.height(); y += 20) {
            for (int x = 10; x < image.width(); x += 20) {
                oldCount += is(image, { x, y }, old);
                nextCount += is(image, { x, y }, next);
            }
        }
        const int samples = (image.width() / 20) * (image.height() / 20);
        return std::pair { oldCount * 100 / samples, nextCount * 100 / samples };
    };
    // Some of each picture.
    const auto both = [&](const QImage& image, const QColor& old, const QColor& next) {
        const auto [oldShare, nextShare] = shares(image, old, next);
        return oldShare > 20 && nextShare > 20;
    };
    // Mostly the old picture, a little of the new (about a tenth).
    const auto littleOfTheNext = [&](const QImage& image, const QColor& old, const QColor& next) {
        const auto [oldShare, nextShare] = shares(image, old, next);
        return oldShare > 70 && nextShare >= 4 && nextShare < 25;
    };
    // The same blend everywhere, `share` of the way from the old picture to
    // the new one.
    const auto blend = [&](double share) {
        return [&, share](const QImage& image, const QColor& old, const QColor& next) {
            const QRgb c = image.pixel(160, 90);
            const auto at = [share](int a, int b, int got) { return std::abs(a + (b - a) * share - got) <= 8; };
            return at(old.red(), next.red(), qRed(c)) && at(old.green(), next.green(), qGreen(c))
                && at(old.blue(), next.blue(), qBlue(c)) && scene::near(image.pixel(40, 40), QColor(c), 8);
        };
    };
    const Kind kinds[] = {
        { 1, "mix", blend(0.5), blend(0.1) },
        { 2, "pinwheel", both, littleOfTheNext },
        { 3, "angular", both, littleOfTheNext },
        { 4, "wipeRight", split(left, right), edge(leftEdge, left) },
        { 5, "wipeLeft", split(right, left), edge(rightEdge, right) },
        { 6, "wipeDown", split(bottom, top), edge(bottomEdge, bottom) },
        { 7, "wipeUp", split(top, bottom), edge(topEdge, top) },
    };
    main.window.setLayoutJson(proId(), quarters({ "", "", "Scene A", "Scene B" }));
    fixture.number("1", 1, 4);
    ASSERT_TRUE(assignBus("pvw", "Scene A"));
    ASSERT_TRUE(assignBus("pgm", "Scene B"));
    ASSERT_TRUE(label("pvw", 1, "LABEL-A"));
    ASSERT_TRUE(label("pgm", 1, "LABEL-B"));
    const std::map<QString, QString> labels { { "Scene A", "LABEL-A" }, { "Scene B", "LABEL-B" } };
    const auto tileOf = [](WindowScene& window) -> VideoRender* {
        for (VideoRender* tile : window.root->findChildren<VideoRender*>()) {
            if (tile->parentItem() && tile->property("posId").toInt() == 1)
                return tile;
        }
        return nullptr;
    };
    const auto pgmNumbers = [&] {
        return fixture.program.getTallyState().value("data").toObject().value("pgm_numbers").toVariant().toStringList();
    };
    // The read-back, the tally and the program bus's label name source.
    const auto programReads = [&](const char* source, const char* number) {
        VideoRender* tile = tileOf(pgm);
        return fixture.bus("pgm") == source && pgmNumbers() == QStringList { number } && tile
            && tile->property("patternName").toString() == labels.at(source);
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ASSERT_TRUE(until([&] { return !fixture.taking(); }));
        ASSERT_TRUE(assignBus("pvw", "Scene A"));
        ASSERT_TRUE(assignBus("pgm", "Scene B"));
        ASSERT_TRUE(busesShow(kRed, kBlue));

        QString msg;
        const auto fader = [&](double progress) {
            return fixture.program.doTake({ { "time", 0 }, { "select", kind.select }, { "progress", progress } }, msg);
        };
        ASSERT_TRUE(fader(0.0)) << msg.toStdString();
        EXPECT_TRUE(busesShow(kRed, kBlue)) << "at 0.0 each bus shows its own picture";
        EXPECT_FALSE(fixture.taking());
        // The two pictures as drawn: the program's own, and the preview's.
        const QColor own(images[1].pixel(160, 90)), far(images[0].pixel(160, 90));

        ASSERT_TRUE(fader(0.5)) << msg.toStdString();
        EXPECT_TRUE(until([&] { return kind.halfWay(images[1], own, far) && kind.halfWay(images[0], far, own); }))
            << "program " << std::hex << images[1].pixel(left) << " " << images[1].pixel(right) << " "
            << images[1].pixel(top) << " " << images[1].pixel(bottom);
        EXPECT_TRUE(programReads("Scene B", "4"));
        EXPECT_FALSE(fixture.taking());

        // Back to a tenth of the way, then the end.
        ASSERT_TRUE(fader(0.1)) << msg.toStdString();
        EXPECT_TRUE(until([&] { return kind.tenth(images[1], own, far) && kind.tenth(images[0], far, own); }))
            << "program " << std::hex << images[1].pixel(160, 90) << " " << images[1].pixel(leftEdge) << " "
            << images[1].pixel(rightEdge) << " " << images[1].pixel(topEdge) << " " << images[1].pixel(bottomEdge);
        EXPECT_TRUE(programReads("Scene B", "4"));
        ASSERT_TRUE(fader(1.0)) << msg.toStdString();
        EXPECT_TRUE(busesShow(kBlue, kRed)) << "at 1.0 each bus shows the other's source alone";
        EXPECT_TRUE(until([&] { return programReads("Scene A", "3"); }));
        EXPECT_EQ(fixture.bus("pvw"), "Scene B");
    }
}

// A timed take plays its transition on both buses over its time, the take
// underway all the while (a timed take and a source put on a bus are refused),
// and ends on the new sources alone, the take idle.
TEST_F(LayoutTest, ATimedTakePlaysItsTransitionAndEndsOnTheNewSource)
{
    ASSERT_TRUE(assignBus("pvw", "Scene A"));
    ASSERT_TRUE(assignBus("pgm", "Scene B"));
    ASSERT_TRUE(busesShow(kRed, kBlue));

    QString msg;
    ASSERT_TRUE(fixture.program.doTake({ { "time", 3 }, { "select", 1 } }, msg)) << msg.toStdString();
    // The exchange is at once, as the program reads it back.
    EXPECT_EQ(fixture.bus("pgm"), "Scene A");
    EXPECT_EQ(fixture.bus("pvw"), "Scene B");
    EXPECT_TRUE(fixture.taking());
    EXPECT_FALSE(fixture.program.doTake({ { "time", 3 } }, msg));
    EXPECT_EQ(msg, "Take.isUsing");
    EXPECT_FALSE(assignBus("pvw", "Scene C"));

    // Blends seen on both buses while it runs, the take underway.
    const auto blend = [](QRgb c) { return qRed(c) > 40 && qBlue(c) > 40 && qRed(c) < 215 && qBlue(c) < 215; };
    bool programBlended = false, previewBlended = false, underwayThen = true;
    EXPECT_TRUE(until(
        [&] {
            const bool taking = fixture.taking();
            if (blend(images[1].pixel(160, 90)) || blend(images[0].pixel(160, 90))) {
                programBlended = programBlended || blend(images[1].pixel(160, 90));
                previewBlended = previewBlended || blend(images[0].pixel(160, 90));
                underwayThen = underwayThen && taking;
            }
            return !taking;
        },
        20000));
    EXPECT_TRUE(programBlended);
    EXPECT_TRUE(previewBlended);
    EXPECT_TRUE(underwayThen) << "a blend was drawn with no take underway";
    // The last frames: the new sources alone.
    EXPECT_TRUE(busesShow(kBlue, kRed));
    EXPECT_EQ(fixture.bus("pgm"), "Scene A");
    EXPECT_TRUE(assignBus("pvw", "Scene C"));
}

// A cut during a timed transition takes over at once; a source put on a bus
// while a fader holds becomes the far side of the other bus's transition.
TEST_F(LayoutTest, ACutOrABusSourceDuringATransitionIsWhatTheBusesShow)
{
    senders.add("Scene C", kYellow);
    ASSERT_TRUE(live::listed("Scene C"));
    ASSERT_TRUE(assignBus("pvw", "Scene A"));
    ASSERT_TRUE(assignBus("pgm", "Scene B"));
    ASSERT_TRUE(busesShow(kRed, kBlue));

    QString msg;
    ASSERT_TRUE(fixture.program.doTake({ { "time", 30 }, { "select", 1 } }, msg)) << msg.toStdString();
    ASSERT_TRUE(until([&] { return !scene::near(images[1].pixel(160, 90), kBlue, 40); }));
    ASSERT_TRUE(fixture.program.doTake({ { "time", 0 } }, msg)) << msg.toStdString();
    EXPECT_EQ(fixture.bus("pgm"), "Scene B");
    EXPECT_TRUE(busesShow(kRed, kBlue)) << "the cut put the buses back at once";
    EXPECT_TRUE(until([&] { return !fixture.taking(); }));

    // A fader holds half way; the preview gets another source.
    ASSERT_TRUE(fixture.program.doTake({ { "time", 0 }, { "select", 4 }, { "progress", 0.5 } }, msg));
    ASSERT_TRUE(until([&] {
        return scene::near(images[1].pixel(60, 90), kRed, 24) && scene::near(images[1].pixel(260, 90), kBlue, 24);
    }));
    ASSERT_TRUE(assignBus("pvw", "Scene C"));
    EXPECT_TRUE(until([&] {
        return scene::near(images[1].pixel(60, 90), kYellow, 24) && scene::near(images[1].pixel(260, 90), kBlue, 24)
            && scene::near(images[0].pixel(60, 90), kBlue, 24) && scene::near(images[0].pixel(260, 90), kYellow, 24);
    })) << "program "
        << std::hex << images[1].pixel(60, 90) << " preview " << images[0].pixel(260, 90);
    ASSERT_TRUE(fixture.program.doTake({ { "time", 0 }, { "progress", 1.0 } }, msg));
    EXPECT_TRUE(busesShow(kBlue, kYellow));
    EXPECT_EQ(fixture.bus("pgm"), "Scene C");
}

// A take's progress as a caller may send it: at or past 1 (past the float
// range, infinite, as text) the buses exchange; below 0 or not a number
// they stay. Whatever was sent, each bus window draws the source the
// program reads back, and a fader after it moves both buses again.
TEST_F(LayoutTest, ATakeOfAnyProgressIsDrawnAsTheProgramReadsItBack)
{
    struct Case {
        const char* what;
        QJsonValue progress;
        bool exchanges;
    };
    const Case cases[] = {
        { "past the float range", 1e39, true },
        { "infinite, as text", "inf", true },
        { "past the float range, as text", "1e39", true },
        { "above 1", 2, true },
        { "1 as a float", 0.99999999, true },
        { "below 0", -5, false },
        { "minus infinity, as text", "-inf", false },
        { "not a number, as text", "nan", false },
        { "text", "half", false },
        { "none", QJsonValue::Null, false },
    };
    const std::map<QString, QColor> colours { { "Scene A", kRed }, { "Scene B", kBlue } };
    ASSERT_TRUE(assignBus("pvw", "Scene A"));
    ASSERT_TRUE(assignBus("pgm", "Scene B"));
    ASSERT_TRUE(busesShow(kRed, kBlue));
    QString msg;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString before = fixture.bus("pgm");
        ASSERT_TRUE(fixture.program.doTake({ { "time", 0 }, { "select", 1 }, { "progress", c.progress } }, msg))
            << msg.toStdString();
        EXPECT_EQ(fixture.bus("pgm") != before, c.exchanges);
        EXPECT_TRUE(busesShow(colours.at(fixture.bus("pvw")), colours.at(fixture.bus("pgm"))))
            << "the program reads back " << fixture.bus("pgm").toStdString() << ", its window shows " << std::hex
            << images[1].pixel(160, 90);
        EXPECT_TRUE(until([&] { return !fixture.taking(); }));
    }
    ASSERT_TRUE(fixture.program.doTake({ { "time", 0 }, { "progress", 0.5 } }, msg)) << msg.toStdString();
    const auto halfAndHalf = [](QRgb c) { return qRed(c) > 80 && qRed(c) < 175 && qBlue(c) > 80 && qBlue(c) < 175; };
    EXPECT_TRUE(until([&] { return halfAndHalf(images[0].pixel(160, 90)) && halfAndHalf(images[1].pixel(160, 90)); }));
}

// A take as long as the program accepts one (up to 2^31 - 1 seconds) plays
// over its whole time: long after the grace a take that no tile carries out
// ends by, it is still under way (a timed take and a source on a bus are
// refused) and the buses still show the transition's start; a cut ends it.
TEST_F(LayoutTest, ATakeOfAnyLengthStaysUnderwayUntilItsEnd)
{
    ASSERT_TRUE(assignBus("pvw", "Scene A"));
    ASSERT_TRUE(assignBus("pgm", "Scene B"));
    ASSERT_TRUE(busesShow(kRed, kBlue));
    // The grace of a take nobody carries out (FrameQueue), and a second.
    constexpr int64_t kPastGraceMs = 3000 + 1000;
    QString msg;
    for (const int seconds : { 2147484, std::numeric_limits<int>::max() }) {
        SCOPED_TRACE(seconds);
        const int64_t takenAt = monotonicMs();
        ASSERT_TRUE(fixture.program.doTake({ { "time", seconds }, { "select", 1 } }, msg)) << msg.toStdString();
        EXPECT_EQ(fixture.bus("pgm"), "Scene A");
        // The grace runs out while the buses are drawn.
        ASSERT_TRUE(until([&] { return monotonicMs() - takenAt > kPastGraceMs; }, 60000));
        EXPECT_TRUE(ProgramFrame::instance()->getFrame(proId())->getTakeState());
        EXPECT_TRUE(PreviewFrame::instance()->getFrame(proId())->getTakeState());
        EXPECT_FALSE(fixture.program.doTake({ { "time", 2 } }, msg));
        EXPECT_EQ(msg, "Take.isUsing");
        EXPECT_FALSE(assignBus("pvw", "Scene C"));
        EXPECT_TRUE(busesShow(kRed, kBlue)) << "a take of days has hardly begun";
        ASSERT_TRUE(fixture.program.doTake({ { "time", 0 } }, msg)) << msg.toStdString();
        EXPECT_EQ(fixture.bus("pgm"), "Scene B");
        EXPECT_TRUE(until([&] { return !fixture.taking(); }));
        EXPECT_TRUE(busesShow(kRed, kBlue));
    }
}

// The scene keeps what it learns per source name (labels, mixer uses):
// names that are also members of every script object ("constructor",
// "__proto__" ...) are names like any other, on the buses and through a take,
// and no handler of the scene throws on them.
TEST_F(LayoutTest, SourcesNamedLikeScriptMembersShowAsAnyOtherName)
{
    testsupport::LogCapture log;
    const QStringList names { "CAM-1", "constructor", "toString", "valueOf", "__proto__", "hasOwnProperty",
        "isPrototypeOf", "__defineGetter__", "propertyIsEnumerable" };
    // The bus window's own tile shows the source under its label where the
    // window told it one, else under its name.
    const auto shows = [&](WindowScene& window, const QString& source) {
        return until([&] {
            for (VideoRender* tile : window.root->findChildren<VideoRender*>()) {
                if (tile->property("posId").toInt() != 1)
                    continue;
                const QVariant shown = tile->property("patternName");
                return tile->property("shownSource").toString() == source && shown.userType() == QMetaType::QString
                    && (shown == source || shown == GlobalData::instance()->getPatternName(proId(), source));
            }
            return false;
        });
    };
    QString msg;
    for (int i = 0; i + 1 < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        ASSERT_TRUE(assignBus("pvw", qPrintable(names[i])));
        ASSERT_TRUE(assignBus("pgm", qPrintable(names[i + 1])));
        main.window.setLayoutJson(proId(), quarters({ "", "", names[i], names[i + 1] }));
        EXPECT_TRUE(shows(pvw, names[i]));
        EXPECT_TRUE(shows(pgm, names[i + 1]));
        ASSERT_TRUE(fixture.program.doTake({ { "time", 0 } }, msg)) << msg.toStdString();
        EXPECT_TRUE(shows(pvw, names[i + 1]));
        EXPECT_TRUE(shows(pgm, names[i]));
        EXPECT_TRUE(until([&] { return !fixture.taking(); }));
    }
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains("PanoptraLayout.qml")) << line.toStdString();
}

// What an operator labels a source is what its tile draws, on every road a
// source reaches a tile (a take, a cut back, a layout), however many other
// sources were named in between: the scene keeps no names of its own.
TEST_F(LayoutTest, TilesDrawTheOperatorsLabelHoweverManyNamesCameBetween)
{
    const auto draws = [&](WindowScene& window, int pos_id, const QString& source, const QString& name) {
        return until([&] {
            // Tiles of an earlier layout are on their way out, off the scene.
            for (VideoRender* tile : window.root->findChildren<VideoRender*>()) {
                if (tile->parentItem() && tile->property("posId").toInt() == pos_id)
                    return tile->property("shownSource") == source && tile->property("patternName") == name;
            }
            return false;
        });
    };
    ASSERT_TRUE(assignBus("pvw", "Scene A"));
    ASSERT_TRUE(assignBus("pgm", "Scene B"));
    ASSERT_TRUE(label("pvw", 1, "LABEL-ALPHA"));
    QString msg;
    ASSERT_TRUE(fixture.program.doTake({ { "time", 0 } }, msg)) << msg.toStdString();
    EXPECT_TRUE(draws(pgm, 1, "Scene A", "LABEL-ALPHA"));
    ASSERT_TRUE(fixture.program.doTake({ { "time", 0 } }, msg)) << msg.toStdString();
    EXPECT_TRUE(draws(pvw, 1, "Scene A", "LABEL-ALPHA"));

    // Other sources labelled on another window, one after another.
    main.window.setLayoutJson(proId(), quarters({ "", "", "", "" }));
    for (int i = 0; i < 40; ++i) {
        const QString other = QStringLiteral("Other %1").arg(i);
        ASSERT_TRUE(fixture.program.setVideoRectSource("", 0, "", 0, "1", 3, other));
        ASSERT_TRUE(label("1", 3, QStringLiteral("LABEL-%1").arg(i)));
        EXPECT_TRUE(draws(main, 3, other, QStringLiteral("LABEL-%1").arg(i)));
    }

    ASSERT_TRUE(fixture.program.doTake({ { "time", 0 } }, msg)) << msg.toStdString();
    EXPECT_TRUE(draws(pgm, 1, "Scene A", "LABEL-ALPHA"));
    EXPECT_TRUE(draws(pvw, 1, "Scene B", fixture.win("pvw").getPatternName(proId(), "", "Scene B", 1)));
    main.window.setLayoutJson(proId(), quarters({ "", "", "Scene A", "Other 0" }));
    EXPECT_TRUE(draws(main, 3, "Scene A", "LABEL-ALPHA"));
    EXPECT_TRUE(draws(main, 4, "Other 0", "LABEL-0"));
    EXPECT_TRUE(until([&] { return !fixture.taking(); }));
}

namespace {

// Pixels light enough to be a label's characters (the tiles here show black
// or a saturated colour) in the band where a tile draws its label.
int labelPixels(const QImage& image, const QRect& tile)
{
    int lit = 0;
    for (int y = tile.top() + tile.height() * 7 / 10; y <= tile.bottom(); ++y) {
        for (int x = tile.left(); x <= tile.right(); ++x)
            lit += qGray(image.pixel(x, y)) > 128;
    }
    return lit;
}

} // namespace

// A label names a source. One for a position that shows none (one emptied,
// a bus tile, a bus window whose bus is empty) or that the window does not
// have is refused and stored nowhere, and no tile draws it, also when a
// source is named "" to the scene; an emptied label is drawn at once as what
// the position reads back.
TEST_F(LayoutTest, ALabelNamesASourceAndNeverAnEmptyTile)
{
    const auto readBack = [&](const QString& win_id, int pos_id) {
        return fixture.program.getVideoRectShowOptions(win_id, pos_id)
            .value("data")
            .toObject()
            .value("pattern_name")
            .toString();
    };
    const QRect wholeBus(0, 0, 320, 180), third(0, 180, 320, 180), fourth(320, 180, 320, 180);
    main.window.setLayoutJson(proId(), quarters({ "", "", "Scene A", "Scene B" }));
    for (WindowScene* window : { &pvw, &pgm, &main })
        window->window.setControlState("name_enable", true);
    main.window.removeSource(4);

    struct Case {
        const char* what;
        QString win_id;
        int pos_id;
    };
    const std::vector<Case> refused { { "an emptied position", "1", 4 }, { "the preview's tile", "1", 1 },
        { "the programme's tile", "1", 2 }, { "a position the window does not have", "1", 9 },
        { "the preview, its bus empty", "pvw", 1 }, { "the programme, its bus empty", "pgm", 1 } };
    for (const Case& c : refused) {
        EXPECT_FALSE(label(c.win_id, c.pos_id, "GHOST")) << c.what;
        EXPECT_NE(readBack(c.win_id, c.pos_id), "GHOST") << c.what;
    }
    EXPECT_EQ(GlobalData::instance()->getPatternName(proId(), ""), "");
    // What reaches the scene for no source names no tile.
    emit fixture.program.getPvwMixer()->sourceNameChanged("", "GHOST");
    emit fixture.program.getPgmMixer()->sourceNameChanged("", "GHOST");

    // Tile 3 draws its label; the empty ones draw nothing over black.
    ASSERT_TRUE(until([&] {
        return scene::near(images[2].pixel(160, 250), kRed) && labelPixels(images[2], third) > 0
            && scene::near(images[2].pixel(480, 250), kBlack);
    }));
    EXPECT_EQ(labelPixels(images[2], fourth), 0);
    EXPECT_EQ(labelPixels(images[0], wholeBus), 0);
    EXPECT_EQ(labelPixels(images[1], wholeBus), 0);
    for (WindowScene* window : { &pvw, &pgm, &main }) {
        for (VideoRender* tile : window->root->findChildren<VideoRender*>())
            EXPECT_NE(tile->property("patternName").toString(), "GHOST");
    }

    // Labelled, then emptied: drawn as the position reads back, at once.
    ASSERT_TRUE(label("1", 3, "LABEL-X"));
    ASSERT_TRUE(label("1", 3, ""));
    EXPECT_EQ(readBack("1", 3), "Camera_3");
    VideoRender* tile = nullptr;
    for (VideoRender* t : main.root->findChildren<VideoRender*>()) {
        if (t->parentItem() && t->property("posId").toInt() == 3)
            tile = t;
    }
    ASSERT_TRUE(tile);
    EXPECT_TRUE(until([&] { return tile->property("patternName") == "Camera_3" && labelPixels(images[2], third) > 0; }))
        << tile->property("patternName").toString().toStdString();
}

namespace {

// The running flags of the scene's timers (meters, tally corners).
QList<bool> runningTimers(QQuickItem* root)
{
    QList<bool> running;
    for (QObject* child : root->findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (qstrcmp(child->metaObject()->className(), "QQmlTimer") == 0)
            running << child->property("running").toBool();
    }
    return running;
}

} // namespace

// A window with nothing to look at (no source, no meter) keeps its timers
// still, so an idle program does not wake the GUI thread; a source starts
// the tally timer, a meter the meter timer, and both stop when they go.
TEST_F(LayoutTest, TimersRunOnlyWhileTheyHaveSomethingToLookAt)
{
    const QList<bool> still { false, false };
    main.window.setLayoutJson(proId(), quarters({ "", "", "", "" }));
    ASSERT_TRUE(until([&] { return main.root->findChildren<VideoRender*>().size() == 4; }));
    EXPECT_EQ(runningTimers(main.root), still);
    EXPECT_EQ(runningTimers(pvw.root), still);
    EXPECT_EQ(runningTimers(pgm.root), still);

    main.window.setLayoutJson(proId(), quarters({ "", "", "Scene A", "" }));
    EXPECT_TRUE(until([&] { return runningTimers(main.root).count(true) == 1; }));
    main.window.setControlState("vu_meter", true);
    EXPECT_TRUE(until([&] { return runningTimers(main.root).count(true) == 2; }));
    main.window.setControlState("vu_meter", false);
    main.window.removeSource(3);
    EXPECT_TRUE(until([&] { return runningTimers(main.root) == still; }));
    EXPECT_EQ(runningTimers(pvw.root), still);
}
