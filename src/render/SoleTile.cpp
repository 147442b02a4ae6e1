#include "SoleTile.h"

#include "RenderNodeInput.h"
#include "VideoRender.h"

#include <QQuickItem>
#include <QTransform>

namespace {

// Walks the visible items under item; false as soon as anything but one
// video tile would draw.
bool onlyOneTile(QQuickItem* item, VideoRender*& tile)
{
    for (QQuickItem* child : item->childItems()) {
        // The scene graph draws neither an item nor its children when it is
        // hidden or fully transparent.
        if (!child->isVisible() || child->opacity() <= 0.0)
            continue;
        if (auto* video = qobject_cast<VideoRender*>(child)) {
            if (tile)
                return false;
            tile = video;
        } else if (child->flags().testFlag(QQuickItem::ItemHasContents)) {
            return false;
        }
        if (!onlyOneTile(child, tile))
            return false;
    }
    return true;
}

// The tile lands on the scene unmoved, unscaled and unrotated, fully opaque
// and unclipped, over exactly the scene's rectangle.
bool coversScene(VideoRender* tile, QSize size)
{
    if (tile->width() != size.width() || tile->height() != size.height())
        return false;
    bool ok = false;
    const QTransform toScene = tile->itemTransform(nullptr, &ok);
    if (!ok || toScene.type() != QTransform::TxNone)
        return false;
    const QRectF scene(0, 0, size.width(), size.height());
    for (QQuickItem* item = tile; item; item = item->parentItem()) {
        if (item->opacity() != 1.0)
            return false;
        if (item->clip() && !item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).contains(scene))
            return false;
    }
    return true;
}

} // namespace

std::shared_ptr<RenderNodeInput> SoleTile::find(QQuickItem* root, QSize size)
{
    VideoRender* tile = nullptr;
    if (!root || !onlyOneTile(root, tile) || !tile || !coversScene(tile, size))
        return {};
    return tile->nodeInput();
}

VideoFramePtr SoleTile::frame(const RenderNodeInput& input, QSize size)
{
    const RenderNodeInput::Frames frames = input.peekFrames();
    if (frames.currentState != RenderNodeInput::kSet || frames.nextState == RenderNodeInput::kSet || !frames.current)
        return {};
    const Media_video_frame_t& f = frames.current->frame;
    const int stride = f.line_stride_in_bytes > 0 ? f.line_stride_in_bytes : f.xres * 2;
    // A single field is drawn at its picture's aspect, not its own.
    const bool singleField = f.frame_format_type == NDIlib_frame_format_type_field_0
        || f.frame_format_type == NDIlib_frame_format_type_field_1;
    if (!f.p_data || f.xres != size.width() || f.yres != size.height() || f.xres % 2 != 0 || stride % 4 != 0
        || stride < f.xres * 2 || singleField)
        return {};
    const RenderNodeInput::Look look = input.look();
    const RenderOptions& o = look.options;
    const bool border = o.borderWidth != 0 && o.borderShown && o.borderColor.alpha() > 0;
    // The angular transition shows the next picture (black without one)
    // where its angle is exactly 0, even before it starts.
    if (look.alpha != 0.0f || look.transitionType == 3 || look.angle != 0 || border || o.showCenterCross
        || o.show16x9Area || o.tallyState > 0)
        return {};
    return frames.current;
}
