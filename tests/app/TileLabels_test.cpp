// The built application and the labels an operator puts on positions, read
// back from the windows' network outputs: a label names a source, so one for
// a position that shows none is refused and drawn on no empty tile, and an
// emptied label is drawn as the position reads back, the same before and
// after a restart.
#include "AppPrograms.h"
#include "GrabbedPicture.h"
#include "ShowRunning.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QImage>

#include <csignal>

namespace {

// Until an output shows what was put on it: a few grabs, each of which
// takes a second or more.
constexpr int kPictureMs = 30000;
// A run whose windows were rendering ends them in order.
constexpr int kRenderingStopMs = 20000;
constexpr int kTile = 160; // Main, 640 wide, in four tiles side by side

class TileLabels : public apptest::ShowRunning {
protected:
    QImage picture(const QString& window) { return testsupport::grabPicture("Show_" + window, home.filePath(window)); }
    QJsonObject label(const QString& win, int pos, const QString& text)
    {
        return show.post("/window/set_single_layout.json",
            { { "pro_id", show.pro }, { "win_id", win }, { "pos_id", pos }, { "type", "name" },
                { "config", QJsonObject { { "pattern_name", text } } } });
    }
    QString readBack(const QString& win, int pos)
    {
        return show
            .post("/window/get_single_layout.json", { { "pro_id", show.pro }, { "win_id", win }, { "pos_id", pos } })
            .value("data")
            .toObject()
            .value("pattern_name")
            .toString();
    }
    // The widths of what tile 3 of Main, every other tile of Main and the
    // whole preview draw in their label bands, once tile 3 draws something.
    bool drawn(int& third, int& others, int& preview)
    {
        return testsupport::waitForInRealTime(
            [&] {
                const QImage main = picture("Main"), pvw = picture("PVW");
                if (main.isNull() || pvw.isNull())
                    return false;
                const int band = main.height() * 7 / 10;
                third = apptest::drawnWidth(main, 2 * kTile + 2, 3 * kTile - 2, band);
                others = apptest::drawnWidth(main, 2, 2 * kTile - 2, band)
                    + apptest::drawnWidth(main, 3 * kTile + 2, 4 * kTile - 2, band);
                preview = apptest::drawnWidth(pvw, 0, pvw.width(), pvw.height() * 7 / 10);
                return third > 0;
            },
            kPictureMs);
    }
};

TEST_F(TileLabels, ALabelNamesASourceAndIsDrawnTheSameAfterARestart)
{
    const QJsonObject ok { { "result", "ok" } };
    // The program runs; Main in four tiles and the preview send their
    // pictures, names shown. Tile 3 shows a source, tile 4 one taken off it.
    ASSERT_TRUE(show.onAir({ "pvw", show.mainWin }));
    const auto assign = [&](int pos, const QString& source) {
        return show.post("/window/set_source.json",
            { { "to",
                QJsonObject { { "pro_id", show.pro }, { "win_id", show.mainWin }, { "pos_id", pos },
                    { "stream_id", source } } } });
    };
    ASSERT_EQ(assign(3, "Desk cam"), ok);
    ASSERT_EQ(assign(4, "Spare cam"), ok);
    ASSERT_EQ(show.post("/window/remove_source.json",
                  { { "pro_id", show.pro }, { "win_id", show.mainWin }, { "pos_id", 4 } }),
        ok);

    // No source, no label: an emptied position, the preview with its bus
    // empty, a position Main does not have.
    const QJsonObject noSource { { "result", "error" }, { "msg", "label.noSource" } };
    struct Case {
        const char* what;
        QString win;
        int pos;
    };
    for (const Case& c : { Case { "an emptied position", show.mainWin, 4 }, Case { "an empty bus", "pvw", 1 },
             Case { "a position the window does not have", show.mainWin, 9 } }) {
        EXPECT_EQ(label(c.win, c.pos, "GHOST"), noSource) << c.what;
        EXPECT_NE(readBack(c.win, c.pos), "GHOST") << c.what;
    }

    // Labelled, then emptied: drawn at once as the position reads back, and
    // nothing on the empty tiles.
    ASSERT_EQ(label(show.mainWin, 3, "LABEL-X"), ok);
    ASSERT_EQ(label(show.mainWin, 3, ""), ok);
    EXPECT_EQ(readBack(show.mainWin, 3), "Camera_3");
    int third = 0, others = 0, preview = 0;
    ASSERT_TRUE(drawn(third, others, preview)) << "tile 3 draws no label";
    EXPECT_EQ(others, 0);
    EXPECT_EQ(preview, 0);

    // The same after a restart.
    ASSERT_TRUE(app->stopsCleanly(SIGTERM, kRenderingStopMs));
    start();
    ASSERT_TRUE(show.logIn(ports.http));
    EXPECT_EQ(readBack(show.mainWin, 3), "Camera_3");
    int thirdAfter = 0;
    ASSERT_TRUE(drawn(thirdAfter, others, preview));
    EXPECT_EQ(thirdAfter, third);
    EXPECT_EQ(others, 0);
    EXPECT_EQ(preview, 0);
    ASSERT_TRUE(app->stopsCleanly(SIGTERM, kRenderingStopMs));
}

} // namespace
