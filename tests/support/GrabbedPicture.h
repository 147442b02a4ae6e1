#pragma once
// A network-video source's picture read back by panoptra_grab (another
// process) as an image.
#include "TestSupport.h"

#include <QImage>
#include <QProcess>
#include <QString>

namespace testsupport {

// One picture of source, written to outPath + ".ppm" on the way; a null image
// when none came.
inline QImage grabPicture(const QString& source, const QString& outPath)
{
    ChildProcess process;
    process.start(binDir() + "/panoptra_grab", { source, "--out", outPath, "--timeout-ms", "10000" });
    waitFor([&] { return process.state() == QProcess::NotRunning; }, 20000);
    QImage picture;
    if (process.exitCode() != 0 || !picture.load(outPath + ".ppm"))
        return QImage();
    return picture;
}

} // namespace testsupport
