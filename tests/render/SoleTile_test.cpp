// A preview window whose picture is its bus source at the window's own size,
// with nothing over it, sends its network picture straight from the source's
// frames instead of drawing its scene: the picture is the one the scene pass
// gives (at most one code value apart, over a frame that runs through every
// code value, those outside the colour range included), and it stays
// current. A source of another size is drawn as before.
#include "../model/ProgramFixture.h"
#include "LiveSources.h"
#include "render/QuickRenderer.h"
#include "render/WindowMultiThreaded.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <functional>

namespace {

::testing::Environment* const sourceTable = ::testing::AddGlobalTestEnvironment(new live::SourceTableEnvironment);

// A UYVY frame whose bytes run through all values in every position of the
// texel, differently on every row; `seed` makes another frame.
ndikit::Picture pattern(int width, int height, int seed)
{
    ndikit::Picture picture(width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = picture.bytes.data() + size_t(y) * size_t(picture.stride);
        for (int t = 0; t < width / 2; ++t) {
            row[4 * t] = uint8_t(t * 7 + y * 3 + seed);
            row[4 * t + 1] = uint8_t(t * 5 + y + seed * 3);
            row[4 * t + 2] = uint8_t(t * 11 + y * 13 + seed * 5);
            row[4 * t + 3] = uint8_t(t * 3 + y * 7 + 128 + seed);
        }
    }
    return picture;
}

class SoleTileWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        scene::registerTypes();
        QSurfaceFormat::setDefaultFormat(SurfaceSetup::applicationFormat());
    }
    void TearDown() override
    {
        if (fixture)
            fixture->program.setStatus(false);
    }

    // The preview bus shows `source` (sending frames of the given size); the
    // preview window sends to the network, and nobody reads its holder yet.
    bool start(const QString& id, const char* source, int width, int height)
    {
        sender = ndikit::makeSender(source);
        frame = pattern(width, height, 0);
        send();
        if (!live::listed(source)) {
            ADD_FAILURE() << source << " is not listed";
            return false;
        }
        fixture = std::make_unique<ProgramFixture>(id);
        window = fixture->win("pvw").getRenderer();
        if (!window || !window->isSceneLoaded())
            return false;
        // Window 1 shows no bus tile: nothing reads the preview holder.
        fixture->layout("1", {});
        if (!fixture->program.setVideoRectSource("", 0, "", 0, "pvw", 1, source)) {
            ADD_FAILURE() << "the bus does not take " << source;
            return false;
        }
        // A name of this test's own: an earlier test's output of the same
        // name may still be listed.
        fixture->win("pvw").changeProName(id);
        window->onProcessLive("ndi");
        fixture->program.setStatus(true);
        // The window's output is found like any source once it sends.
        if (!testsupport::waitFor([&] {
                send();
                return SourceManager::instance()->getConnection(window->name()) != nullptr;
            })) {
            ADD_FAILURE() << "the window's output is not listed";
            return false;
        }
        const QByteArray name = window->name().toUtf8();
        receiver = ndikit::makeReceiver(name.constData());
        sync.reset(NDIlib_framesync_create(receiver.get()));
        return true;
    }

    void send()
    {
        auto f = frame.frame();
        NDIlib_send_send_video_async_v2(sender.get(), &f);
        NDIlib_send_send_video_async_v2(sender.get(), nullptr);
    }

    // The window's newest network picture once it is another than
    // `previous` (over an eighth of its bytes more than one apart), sending
    // the source's frame on every poll; empty after the time budget. Without
    // `previous`, another than black: the window's first pass draws its scene
    // before the source's first frame has come, and on a busy machine that
    // black picture can reach the receiver after the source passes counted.
    QByteArray nextOutput(QByteArray previous = QByteArray())
    {
        if (previous.isEmpty()) {
            previous.resize(window->width() * 2 * window->height());
            for (int i = 0; i < previous.size(); ++i)
                previous[i] = char(i % 2 == 0 ? 128 : 16); // UYVY black
        }
        QByteArray picture;
        testsupport::waitFor(
            [&] {
                send();
                NDIlib_video_frame_v2_t video;
                NDIlib_framesync_capture_video(sync.get(), &video, NDIlib_frame_format_type_progressive);
                if (video.p_data && video.xres == window->width() && video.yres == window->height())
                    picture = QByteArray(
                        reinterpret_cast<const char*>(video.p_data), video.line_stride_in_bytes * video.yres);
                NDIlib_framesync_free_video(sync.get(), &video);
                return !picture.isEmpty() && differing(picture, previous, 1) > picture.size() / 8;
            },
            20000);
        return picture;
    }

    // Bytes more than `tolerance` apart (all of them for pictures of two sizes).
    static int differing(const QByteArray& a, const QByteArray& b, int tolerance)
    {
        if (a.size() != b.size())
            return std::max(a.size(), b.size());
        int count = 0;
        for (int i = 0; i < a.size(); ++i)
            count += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))) > tolerance;
        return count;
    }

    // Ticks until the renderer's count has grown by `passes`.
    bool passesMade(int64_t QuickRenderer::Stats::*count, int64_t passes)
    {
        const int64_t from = window->renderer()->stats().*count + passes;
        return testsupport::waitFor([&] {
            send();
            return window->renderer()->stats().*count >= from;
        });
    }

    ndikit::Sender sender;
    ndikit::Picture frame { 2, 2 };
    std::unique_ptr<ProgramFixture> fixture;
    QSharedPointer<WindowMultiThreaded> window;
    ndikit::Receiver receiver;
    ndikit::FrameSync sync;
};

TEST_F(SoleTileWindow, TheSourceFrameGoesOutAsTheDrawnSceneWould)
{
    if (!start("sole", "Sole A", 1280, 720))
        GTEST_SKIP() << "no rendering window showing the source";
    ASSERT_EQ(window->width(), 1280);
    ASSERT_EQ(window->height(), 720);

    // Each phase's frame is sent only once the phase's path runs, so a
    // picture of it can only come from that path.
    ASSERT_TRUE(passesMade(&QuickRenderer::Stats::from_source, 3));
    const QByteArray before = nextOutput();
    ASSERT_FALSE(before.isEmpty());
    frame = pattern(1280, 720, 1);
    const QByteArray fromSource = nextOutput(before);
    ASSERT_FALSE(fromSource.isEmpty()) << "the new frame did not go out";
    const QuickRenderer::Stats sent = window->renderer()->stats();
    EXPECT_GT(sent.from_source, 3);

    // A reader of the holder needs the scene drawn.
    PreviewFrame::instance()->getFrame(fixture->program.getProId())->getFrameData();
    ASSERT_TRUE(passesMade(&QuickRenderer::Stats::drawn, 2));
    frame = pattern(1280, 720, 0);
    const QByteArray between = nextOutput(fromSource);
    ASSERT_FALSE(between.isEmpty());
    frame = pattern(1280, 720, 1);
    const QByteArray drawn = nextOutput(between);
    ASSERT_FALSE(drawn.isEmpty());
    EXPECT_EQ(differing(fromSource, drawn, 1), 0) << differing(fromSource, drawn, 0) << " bytes differ by one";
}

TEST_F(SoleTileWindow, ASourceOfAnotherSizeIsDrawn)
{
    if (!start("letterbox", "Sole B", 640, 480))
        GTEST_SKIP() << "no rendering window showing the source";
    ASSERT_TRUE(passesMade(&QuickRenderer::Stats::drawn, 3));
    const QByteArray picture = nextOutput();
    ASSERT_FALSE(picture.isEmpty());
    EXPECT_EQ(window->renderer()->stats().from_source, 0);
    // Pillarboxed: the left edge is black (Y 16, U and V 128).
    EXPECT_NEAR(uint8_t(picture[0]), 128, 1);
    EXPECT_NEAR(uint8_t(picture[1]), 16, 1);
}

} // namespace
