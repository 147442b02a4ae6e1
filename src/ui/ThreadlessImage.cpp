#include "ThreadlessImage.h"

namespace threadlessimage {

namespace {

// The image in the format `to` (Format_RGB32 or Format_ARGB32_Premultiplied),
// row by row on this thread.
QImage convert(const QImage& image, QImage::Format to)
{
    QImage out(image.size(), to);
    if (image.isNull() || out.isNull())
        return QImage();
    const QImage::Format from = image.format();
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        const auto* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The straight colour and alpha, unless the format keeps them
            // premultiplied and they go to a premultiplied image.
            QRgb straight;
            switch (from) {
            case QImage::Format_RGB32:
                straight = 0xff000000u | in[x];
                break;
            case QImage::Format_ARGB32:
                straight = in[x];
                break;
            case QImage::Format_ARGB32_Premultiplied:
                row[x] = to == QImage::Format_ARGB32_Premultiplied ? in[x] : 0xff000000u | qUnpremultiply(in[x]);
                continue;
            default:
                straight = image.pixelColor(x, y).rgba();
                break;
            }
            row[x] = to == QImage::Format_ARGB32_Premultiplied ? qPremultiply(straight) : 0xff000000u | straight;
        }
    }
    return out;
}

} // namespace

QImage toRgb32(const QImage& image)
{
    return convert(image, QImage::Format_RGB32);
}

QImage toPremultiplied(const QImage& image)
{
    return convert(image, QImage::Format_ARGB32_Premultiplied);
}

QPixmap pixmapFromFile(const QString& path)
{
    const QImage image(path);
    if (image.isNull())
        return QPixmap();
    return QPixmap::fromImage(toPremultiplied(image));
}

} // namespace threadlessimage
