// Conversions on the caller's thread give what QImage's own conversions give,
// from every format the application and its tests hand them, and a file
// read as a pixmap keeps its picture.
#include "ui/ThreadlessImage.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdlib>
#include <string>

namespace {

// Small enough that QImage converts it on the caller's thread too: every
// alpha from clear to opaque, beside colours of every channel.
QImage samples()
{
    QImage image(16, 4, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(17 * x, 255 - 60 * y, (37 * (x + y)) % 256, y == 0 ? 255 : 17 * x));
    return image;
}

// The first pixel where a channel of the two differs by more than the
// rounding of an unpremultiplied colour, as text; empty when they are alike.
std::string firstDifference(const QImage& ours, const QImage& qts)
{
    if (ours.size() != qts.size() || ours.format() != qts.format())
        return "size or format";
    for (int y = 0; y < ours.height(); ++y)
        for (int x = 0; x < ours.width(); ++x)
            if (std::abs(qRed(ours.pixel(x, y)) - qRed(qts.pixel(x, y))) > 1
                || std::abs(qGreen(ours.pixel(x, y)) - qGreen(qts.pixel(x, y))) > 1
                || std::abs(qBlue(ours.pixel(x, y)) - qBlue(qts.pixel(x, y))) > 1
                || qAlpha(ours.pixel(x, y)) != qAlpha(qts.pixel(x, y)))
                return QString("(%1, %2): %3 where Qt gives %4")
                    .arg(x)
                    .arg(y)
                    .arg(ours.pixel(x, y), 8, 16)
                    .arg(qts.pixel(x, y), 8, 16)
                    .toStdString();
    return {};
}

TEST(ThreadlessImage, ConvertsEveryFormatAsQImageDoes)
{
    const QImage::Format formats[] = { QImage::Format_RGB32, QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied,
        QImage::Format_RGBA8888, QImage::Format_RGBA8888_Premultiplied, QImage::Format_RGB888, QImage::Format_RGB16,
        QImage::Format_Grayscale8 };
    for (const QImage::Format format : formats) {
        SCOPED_TRACE(testing::Message() << "from format " << int(format));
        const QImage source = samples().convertToFormat(format);
        const QImage opaque = threadlessimage::toRgb32(source);
        ASSERT_EQ(opaque.format(), QImage::Format_RGB32);
        EXPECT_EQ(firstDifference(opaque, source.convertToFormat(QImage::Format_RGB32)), "");
        const QImage premultiplied = threadlessimage::toPremultiplied(source);
        ASSERT_EQ(premultiplied.format(), QImage::Format_ARGB32_Premultiplied);
        EXPECT_EQ(firstDifference(premultiplied, source.convertToFormat(QImage::Format_ARGB32_Premultiplied)), "");
    }
    EXPECT_TRUE(threadlessimage::toRgb32(QImage()).isNull());
}

TEST(ThreadlessImage, AFileBecomesAPixmapOfItsPicture)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("picture.png");
    ASSERT_TRUE(samples().save(file));
    const QPixmap pixmap = threadlessimage::pixmapFromFile(file);
    ASSERT_FALSE(pixmap.isNull());
    EXPECT_EQ(pixmap.toImage().convertToFormat(QImage::Format_ARGB32),
        samples().convertToFormat(QImage::Format_ARGB32_Premultiplied).convertToFormat(QImage::Format_ARGB32));
    EXPECT_TRUE(threadlessimage::pixmapFromFile(dir.filePath("none.png")).isNull());
}

} // namespace
