// A burst of changes to one window from a request thread (a layout editor
// sending as it is dragged, a panel script): its scene is told the last state
// of each thing once, not every step on the way, so the GUI thread's queue
// holds no backlog that other windows' frames would wait behind; and a new
// layout keeps the tiles of the positions that stay.
#include "../model/ProgramFixture.h"
#include "SceneHarness.h"
#include "base/JsonFile.h"
#include "output/AudioOutputMixer.h"
#include "render/QuickRenderer.h"
#include "render/WindowMultiThreaded.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QQuickItem>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace {

const QStringList kSources { "Burst A", "Burst B", "Burst C", "Burst D", "Burst E", "Burst F" };

// A side x side grid of source positions for window win_id, as the layout
// editor sends it, with the sources given by position.
QJsonObject grid(int side, const std::map<int, QString>& sources = {})
{
    QJsonArray positions;
    const double cell = 100.0 / side;
    for (int i = 0; i < side * side; ++i) {
        const int id = i + 1;
        const int row = i / side;
        const auto source = sources.find(id);
        positions.append(QJsonObject { { "id", id }, { "number", id }, { "type", "" }, { "z_index", i },
            { "x", cell * (i % side) }, { "y", cell * row }, { "width", cell }, { "height", cell },
            { "stream_id", source == sources.end() ? QString() : source->second } });
    }
    return QJsonObject { { "win_id", "1" }, { "layout_id", "" }, { "position", positions } };
}

// The scene's tiles by position.
std::map<int, QQuickItem*> tilesOf(const WindowMultiThreaded& window)
{
    std::map<int, QQuickItem*> tiles;
    if (!window.rootItem())
        return tiles;
    for (QQuickItem* item : window.rootItem()->childItems()) {
        const QVariant pos = item->property("posId");
        if (pos.isValid() && item->parentItem())
            tiles[pos.toInt()] = item;
    }
    return tiles;
}

// What the scene shows: position -> (left edge in percent, source).
std::map<int, std::pair<double, QString>> shown(const WindowMultiThreaded& window)
{
    std::map<int, std::pair<double, QString>> out;
    for (const auto& [pos, tile] : tilesOf(window))
        out[pos] = { tile->property("cellLeft").toDouble(), tile->property("shownSource").toString() };
    return out;
}

// The labels the scene's tiles draw over source.
std::set<QString> labelsOf(const WindowMultiThreaded& window, const QString& source)
{
    std::set<QString> labels;
    for (const auto& [pos, tile] : tilesOf(window))
        if (tile->property("shownSource").toString() == source)
            labels.insert(tile->property("patternName").toString());
    return labels;
}

std::string joined(const std::set<QString>& texts)
{
    return QStringList(texts.begin(), texts.end()).join(", ").toStdString();
}

// What the window stores: the same, from its window file.
std::map<int, std::pair<double, QString>> stored(ProjectObject& program)
{
    EXPECT_TRUE(program.saveWindow("1"));
    bool ok = false;
    const QJsonObject file = JsonFile::load(program.getPath() + "/windows/window_1.json", &ok);
    EXPECT_TRUE(ok);
    std::map<int, std::pair<double, QString>> out;
    for (const QJsonValue& p : file.value("data")
                                   .toObject()
                                   .value("preset")
                                   .toObject()
                                   .value("videos")
                                   .toObject()
                                   .value("position")
                                   .toArray()) {
        const QJsonObject o = p.toObject();
        out[o.value("id").toInt()] = { o.value("x").toDouble(), o.value("stream_id").toString() };
    }
    return out;
}

class WindowBurst : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // As the application's start-up does, before any window loads its scene.
        QSurfaceFormat::setDefaultFormat(SurfaceSetup::applicationFormat());
        scene::registerTypes();
    }
    void SetUp() override
    {
        ASSERT_TRUE(busy && steady);
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return busy->isSceneLoaded() && steady->isSceneLoaded() && steady->isRenderEnabled(); }));
    }
    // The steady window's frames as the GUI thread starts them.
    int64_t framesStarted() const
    {
        const QuickRenderer::Stats s = steady->renderer()->stats();
        return s.requests + s.lost;
    }
    // Runs fn on a thread of its own, as a request handler does, while this
    // (the GUI) thread stands still: what it announces waits in the queue.
    static void onRequestThread(const std::function<void()>& fn)
    {
        std::thread requests(fn);
        requests.join();
    }
    bool modify(const QJsonObject& layout)
    {
        QString msg;
        return fixture.program.modifyLayout(layout, msg);
    }
    bool setSource(int pos_id, const QString& source, const QString& win_id = "1")
    {
        return fixture.program.setVideoRectSource("", 0, "", 0, win_id, pos_id, source);
    }
    bool label(const QString& win_id, int pos_id, const QString& text)
    {
        return fixture.program.setVideoRectShowOptions(win_id,
            { { "pos_id", pos_id }, { "type", "name" }, { "config", QJsonObject { { "pattern_name", text } } } });
    }
    bool nothingPending() const
    {
        for (const char* id : { "1", "pvw", "pgm" })
            if (fixture.win(id).pendingAnnouncements() > 0)
                return false;
        return true;
    }

    ProgramFixture fixture { "burst" };
    WindowObject& window = fixture.win("1");
    QSharedPointer<WindowMultiThreaded> busy = window.getRenderer();
    QSharedPointer<WindowMultiThreaded> steady = fixture.win("pvw").getRenderer();
};

TEST_F(WindowBurst, ReachesTheSceneAsItsLastStateAndQueuesNothingAheadOfAnotherWindowsFrame)
{
    steady->refreshUI();
    ASSERT_TRUE(testsupport::waitFor([&] { return framesStarted() > 0; }));
    int rebuilds = 0;
    QObject::connect(&window, &Preset::layoutChanged, [&rebuilds] { ++rebuilds; });

    // 2x2, 3x3 and 4x4 in turn, each followed by four placements at random.
    constexpr int kLayouts = 150;
    std::map<int, std::pair<double, QString>> last;
    onRequestThread([&] {
        std::mt19937 random(74);
        for (int n = 0; n < kLayouts; ++n) {
            const int side = 2 + n % 3;
            ASSERT_TRUE(modify(grid(side)));
            last.clear();
            for (int i = 0; i < side * side; ++i)
                last[i + 1] = { 100.0 / side * (i % side), QString() };
            for (int k = 0; k < 4; ++k) {
                const int pos = 1 + int(random() % unsigned(side * side));
                const QString& source = kSources.at(int(random() % unsigned(kSources.size())));
                ASSERT_TRUE(setSource(pos, source));
                last[pos].second = source;
            }
        }
    });
    ASSERT_FALSE(HasFatalFailure());

    // A frame of the steady window asked for after the burst starts behind
    // at most one telling of the busy window's scene, not one per change.
    const int64_t before = framesStarted();
    steady->refreshUI();
    ASSERT_TRUE(testsupport::waitFor([&] { return framesStarted() > before; }));
    EXPECT_LE(rebuilds, 1) << "rebuilds of the busy scene ahead of the steady window's frame";

    // The busy window shows and stores the last layout with the last source
    // of each position, and its scene was rebuilt for it once.
    EXPECT_TRUE(testsupport::waitFor([&] { return window.pendingAnnouncements() == 0 && shown(*busy) == last; }));
    EXPECT_EQ(shown(*busy), last);
    EXPECT_EQ(stored(fixture.program), last);
    EXPECT_EQ(rebuilds, 1);
}

TEST_F(WindowBurst, ANewLayoutKeepsTheTilesOfThePositionsThatStay)
{
    onRequestThread([&] { ASSERT_TRUE(modify(grid(3, { { 1, "Burst A" }, { 2, "Burst B" }, { 5, "Burst E" } }))); });
    ASSERT_TRUE(testsupport::waitFor([&] { return tilesOf(*busy).size() == 9; }));
    std::map<int, QPointer<QQuickItem>> before;
    for (const auto& [pos, tile] : tilesOf(*busy))
        before[pos] = tile;

    // Position 3 turns into the preview bus: a tile of another kind.
    QJsonObject layout = grid(2, { { 1, "Burst A" }, { 2, "Burst C" } });
    QJsonArray positions = layout.value("position").toArray();
    QJsonObject third = positions.at(2).toObject();
    third.insert("type", "pvw");
    positions.replace(2, third);
    layout.insert("position", positions);
    onRequestThread([&] { ASSERT_TRUE(modify(layout)); });
    ASSERT_TRUE(testsupport::waitFor([&] {
        const std::map<int, std::pair<double, QString>> now = shown(*busy);
        return now.size() == 4 && now.at(2).second == "Burst C";
    }));

    const std::map<int, QQuickItem*> after = tilesOf(*busy);
    EXPECT_EQ(after.at(1), before.at(1).data());
    EXPECT_EQ(after.at(2), before.at(2).data());
    EXPECT_EQ(after.at(4), before.at(4).data());
    EXPECT_NE(after.at(3), before.at(3).data());
    EXPECT_EQ(after.at(3)->property("busType").toString(), "pvw");
    EXPECT_EQ(after.at(1)->property("shownSource").toString(), "Burst A");
    EXPECT_EQ(after.at(4)->property("shownSource").toString(), "");
    // Placed anew: the kept tile 2 now covers the top right half.
    EXPECT_EQ(after.at(2)->property("cellLeft").toDouble(), 50.0);
    EXPECT_EQ(after.at(2)->property("cellRight").toDouble(), 100.0);
    // The tiles of the positions gone went with them.
    EXPECT_TRUE(testsupport::waitFor([&] {
        for (int pos = 5; pos <= 9; ++pos)
            if (before.at(pos))
                return false;
        return true;
    }));
}

} // namespace

namespace {

// A label set right after its source was put on a tile is what the tile
// draws: the source's placement reaches the scene with the window's next
// telling, up to a frame later, while the label reaches it at once by way of
// the mixer; the placement must not bring back the label the source had
// when it was placed. Each time the window was told something just before,
// so that the placement waits.
TEST_F(WindowBurst, ATileDrawsTheLabelSetRightAfterItsSourceWasPutThere)
{
    const QSharedPointer<WindowMultiThreaded> pgm = fixture.win("pgm").getRenderer();
    ASSERT_TRUE(pgm && testsupport::waitFor([&] { return pgm->isSceneLoaded(); }));
    // Told at most twice a second, a scene surely makes the placement wait
    // after the telling just before, however slow the machine.
    window.refreshFrameRate(2);
    fixture.win("pgm").refreshFrameRate(2);
    onRequestThread([&] { ASSERT_TRUE(modify(grid(2))); });

    struct Case {
        const char* what;
        QString win; // where the label is set, on position 2 (1 in a bus window)
        std::function<void(const QString& source)> before; // the change just before
        std::function<void(const QString& source)> put;
    };
    const auto other = [this](const QString& source) { ASSERT_TRUE(setSource(1, "Before " + source)); };
    QString msg;
    const Case cases[] = {
        { "a placement", "1", other, [this](const QString& source) { ASSERT_TRUE(setSource(2, source)); } },
        { "a layout with its sources, its tiles kept", "1", other,
            [this](const QString& source) {
                ASSERT_TRUE(modify(grid(2, { { 2, source } })));
            } },
        { "a layout with its sources, its tiles new", "1", other,
            [this](const QString& source) {
                ASSERT_TRUE(modify(grid(3, { { 2, source } })));
            } },
        { "a placement after a layout", "1",
            [this](const QString&) {
                ASSERT_TRUE(modify(grid(2, { { 1, "Burst B" } })));
            },
            [this](const QString& source) { ASSERT_TRUE(setSource(2, source)); } },
        { "a take onto the program window", "pgm",
            [this](const QString& source) {
                ASSERT_TRUE(setSource(1, "Burst C", "pgm"));
                ASSERT_TRUE(setSource(1, source, "pvw"));
            },
            [&](const QString&) {
                ASSERT_TRUE(fixture.program.doTake({ { "time", 0 } }, msg)) << msg.toStdString();
            } },
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        const QString source = "Labelled " + QString::number(n);
        const QString text = "R0" + QString::number(n);
        onRequestThread([&] { c.before(source); });
        ASSERT_FALSE(HasFatalFailure()) << c.what;
        ASSERT_TRUE(testsupport::waitFor([&] { return nothingPending(); })) << c.what;

        onRequestThread([&] {
            c.put(source);
            ASSERT_TRUE(label(c.win, c.win == "1" ? 2 : 1, text));
        });
        ASSERT_FALSE(HasFatalFailure()) << c.what;
        const std::set<QString> expected { text };
        const WindowMultiThreaded& scene = c.win == "1" ? *busy : *pgm;
        EXPECT_TRUE(testsupport::waitFor([&] { return nothingPending() && labelsOf(scene, source) == expected; }))
            << c.what << ": drawn as " << joined(labelsOf(scene, source));
        for (const auto& window : { busy, steady, pgm })
            EXPECT_TRUE(labelsOf(*window, source).empty() || labelsOf(*window, source) == expected) << c.what;
    }
}

} // namespace

namespace {

// The screen output and the output type go to the renderer and the mixers
// by another road than the scene's changes: at once when chosen on the GUI
// thread (a window's close, a program's end), when the call lands when
// chosen on a request thread. A choice made on the GUI thread while an
// earlier one from a request is still on its way is the one that stays.
TEST_F(WindowBurst, AChoiceOfScreenOrOutputOnTheGuiThreadOutlastsAnEarlierOneStillOnItsWay)
{
    const std::shared_ptr<AudioOutputMixer> mixer = fixture.program.getPgmMixer();
    onRequestThread([&] {
        window.setPosition(1, false);
        window.setOutputType("ndi");
    });
    window.setPosition(0, false);
    window.setOutputType("");
    // The request's calls land.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(busy->screenIndex(), 0);
    EXPECT_EQ(mixer->windowFlags("1"), qMakePair(false, false));
}

} // namespace
