#include "TestSupport.h"
#include "media/FrameQueue.h"
#include "media/VideoFrame.h"
#include "render/PreviewFrame.h"
#include "render/ProgramFrame.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

// The take and the bus tiles of one program must meet on the same queues,
// and the preview and program queues of a program must stay apart.
TEST(FrameQueueRegistry, OneQueuePerProgramAndBus)
{
    const auto pvw = PreviewFrame::instance()->getFrame("1");
    ASSERT_TRUE(pvw);
    EXPECT_EQ(PreviewFrame::instance()->getFrame("1"), pvw);
    EXPECT_NE(PreviewFrame::instance()->getFrame("2"), pvw);
    const auto pgm = ProgramFrame::instance()->getFrame("1");
    EXPECT_NE(pgm, pvw);

    pvw->setTakeState(true);
    pvw->setIsTaking(true);
    EXPECT_TRUE(PreviewFrame::instance()->getFrame("1")->getTakeState());
    EXPECT_TRUE(PreviewFrame::instance()->getFrame("1")->getIsTaking());
    EXPECT_FALSE(pgm->getTakeState());
    EXPECT_FALSE(pgm->getIsTaking());
}

} // namespace

namespace {

std::shared_ptr<VideoFrame> frameOf(std::vector<unsigned char>& bytes)
{
    return std::make_shared<VideoFrame>(bytes.data(), 4, 2, uint32_t(bytes.size()), 8);
}

} // namespace

// Nothing is held for a program nobody shows; once read, every frame
// replaces the last and the replaced one is let go at once.
TEST(FrameQueue, HoldsFramesOnlyOnceReadAndKeepsTheNewest)
{
    std::vector<unsigned char> bytes(16);
    FrameQueue queue;
    auto first = frameOf(bytes);
    std::weak_ptr<VideoFrame> watchFirst = first;
    queue.addNewFrame(std::move(first));
    EXPECT_TRUE(watchFirst.expired());
    EXPECT_FALSE(queue.getFrameData());

    auto second = frameOf(bytes);
    auto third = frameOf(bytes);
    std::weak_ptr<VideoFrame> watchSecond = second;
    queue.addNewFrame(second);
    EXPECT_EQ(queue.getFrameData(), second);
    EXPECT_EQ(queue.getFrameData(), second); // a fast reader gets it again
    second.reset();
    queue.addNewFrame(third);
    EXPECT_TRUE(watchSecond.expired());
    EXPECT_EQ(queue.getFrameData(), third);

    std::weak_ptr<VideoFrame> watchThird = third;
    third.reset();
    queue.destroy();
    EXPECT_TRUE(watchThird.expired());
    EXPECT_FALSE(queue.getFrameData());
}

TEST(FrameQueueRegistry, RemovedEntryStaysWithItsHoldersAndIsMadeAnew)
{
    std::vector<unsigned char> bytes(16);
    PreviewFrame::instance()->removeItem("no such program"); // changes nothing
    const auto held = PreviewFrame::instance()->getFrame("removed");
    held->getFrameData();
    held->addNewFrame(frameOf(bytes));
    PreviewFrame::instance()->removeItem("removed");
    EXPECT_TRUE(held->getFrameData());
    const auto fresh = PreviewFrame::instance()->getFrame("removed");
    EXPECT_NE(fresh, held);
    EXPECT_FALSE(fresh->getFrameData());
}

// Whether a bus window draws outlives its queue, which goes with the
// window's renderer; a program and a bus nobody said anything of count as
// drawn.
TEST(FrameQueueRegistry, ABusCountsAsDrawnUntilToldOtherwiseWhateverBecomesOfItsQueue)
{
    ProgramFrame* const pgm = ProgramFrame::instance();
    EXPECT_TRUE(pgm->isDrawn("undrawn"));
    pgm->getFrame("undrawn");
    pgm->setDrawn("undrawn", false);
    pgm->removeItem("undrawn");
    EXPECT_FALSE(pgm->isDrawn("undrawn"));
    pgm->getFrame("undrawn");
    EXPECT_FALSE(pgm->isDrawn("undrawn"));
    EXPECT_TRUE(PreviewFrame::instance()->isDrawn("undrawn")) << "the other bus";
    EXPECT_TRUE(pgm->isDrawn("drawn")) << "another program";

    pgm->setDrawn("undrawn", true);
    EXPECT_TRUE(pgm->isDrawn("undrawn"));
}

namespace {

// A take's end names the take: a bus tile finishing an earlier take never
// ends a later one still on its way to it. A take nobody carries out (its
// program not rendered) ends by itself after its time and a grace.
TEST(FrameQueue, ATakeEndsByItsOwnSerialOrAfterItsBound)
{
    FrameQueue queue;
    const int first = queue.beginTake(600000);
    const int second = queue.beginTake(600000);
    EXPECT_NE(first, 0);
    EXPECT_NE(first, second);
    queue.endTake(first);
    EXPECT_TRUE(queue.getTakeState()) << "the earlier take's end";
    queue.endTake(second);
    EXPECT_FALSE(queue.getTakeState());

    queue.beginTake(0);
    EXPECT_TRUE(testsupport::waitFor([&] { return !queue.getTakeState(); }, 60000));
    EXPECT_TRUE(queue.takeFlagSet()) << "run out, not ended by a tile";
}

// A bus window that stops or starts drawing ends the newest take, under way
// or run out, and only that one counts as stopped for the tile carrying it;
// a take begun afterwards is a take like any other.
TEST(FrameQueue, AStopEndsTheNewestTakeForItsTile)
{
    FrameQueue queue;
    const int earlier = queue.beginTake(600000);
    const int newest = queue.beginTake(int64_t(std::numeric_limits<int>::max()) * 1000);
    queue.stopTake();
    EXPECT_FALSE(queue.getTakeState());
    EXPECT_FALSE(queue.takeFlagSet());
    EXPECT_TRUE(queue.takeStopped(newest));
    EXPECT_FALSE(queue.takeStopped(earlier));
    EXPECT_FALSE(queue.takeStopped(0));

    const int next = queue.beginTake(600000);
    EXPECT_TRUE(queue.getTakeState());
    EXPECT_FALSE(queue.takeStopped(next));
    queue.endTake(next);
    EXPECT_FALSE(queue.takeFlagSet());
    EXPECT_FALSE(queue.takeStopped(next)) << "ended by its tile, not stopped";
}

} // namespace
