#pragma once
// SoleTile: tells when a window's picture is nothing but one source frame,
// pixel for pixel: one video tile covering the whole scene at the frame's own
// size, nothing else visible, and the tile drawing nothing over its picture
// (no transition, rotation, border, cross, safe area or tally corners). Such
// a window, typically a preview or program window showing its bus source,
// needs no scene pass: its network picture can be converted straight from
// the frame (PboRenderer::addSourceFrameForNDIEnc) with the same result.
//
// Stateless. Thread: find() runs on the window's render thread while the GUI
// thread waits for the scene's sync (the items stand still then); frame() on
// the render thread.
#include "sources/MediaFrameWrapper.h"

#include <QSize>

#include <memory>

class QQuickItem;
class RenderNodeInput;

class SoleTile {
public:
    // The input of the only visible video tile under root when that tile
    // covers exactly the scene of `size` and nothing else visible draws;
    // otherwise null.
    static std::shared_ptr<RenderNodeInput> find(QQuickItem* root, QSize size);
    // The frame the tile would draw 1:1 now: its waiting current picture of
    // exactly `size` (whole UYVY texels, rows on texel bounds), with no next
    // picture and a look that adds nothing; otherwise null.
    static VideoFramePtr frame(const RenderNodeInput& input, QSize size);
};
