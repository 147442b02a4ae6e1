#pragma once
// Image conversions done on the calling thread alone.
//
// QImage's own conversion of an image of more than about 32,000 pixels
// splits the work over Qt's global thread pool and waits on a semaphore on
// the caller's stack. The last worker makes its token available and only
// then asks the kernel to wake the waiter, and the kernel's wake clears a bit
// in the semaphore's word: when the waiter found the tokens without sleeping
// and has returned meanwhile, that bit goes in whatever the caller's stack
// holds by then (a frame's stack guard, a saved register). No sanitizer sees
// it, as the write is the kernel's on behalf of an uninstrumented library.
// Pictures made often or read from files are converted here instead, into a
// format that needs no further conversion where they go.
#include <QImage>
#include <QPixmap>
#include <QString>

namespace threadlessimage {

// Every pixel with its alpha dropped, as QImage::convertToFormat(Format_RGB32)
// gives it: premultiplied colours are unpremultiplied first.
QImage toRgb32(const QImage& image);
// Every pixel premultiplied by its alpha (Format_ARGB32_Premultiplied), as
// QImage::convertToFormat gives it.
QImage toPremultiplied(const QImage& image);
// The picture in an image file as a pixmap (null when it cannot be read):
// in the format a pixmap keeps, so that making the pixmap converts nothing.
QPixmap pixmapFromFile(const QString& path);

} // namespace threadlessimage
