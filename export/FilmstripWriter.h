#pragma once

#include "foundation/WorkingDirectory.h"

#include "export/FilmstripClaim.h"

#include "foundation/Result.h"

#include <QUrl>

#include <functional>
#include <vector>

namespace kestrova {

struct RgbaColor {
    double red = 0.0; // each 0 ... 1
    double green = 0.0;
    double blue = 0.0;
    double alpha = 1.0;
};

// Receives the finished filmstrip and the claim on it, which the receiver
// keeps until it has opened the file.
using FilmstripCompletion = std::function<void(const QUrl &filmstripUrl, FilmstripClaim claim)>;

// Writes "background.mov" into `exportFolder`: one frame of `backgroundColor`
// per screenshot, frame i at i/30 s, at the pixel size of the first screenshot
// (odd sizes grow by one pixel, which 4:2:0 video needs). Blocks the calling
// worker thread until the file is complete, then calls `completion` on it.
//
// Fails with noReadableScreenshot() when there are no screenshots, the first
// one cannot be read, or no encoder is available; with a sentence for the user
// when the file cannot be written. After a failure `completion` is never
// called and no partial filmstrip is left behind. Never call on the main
// thread.
//
// Answers the working folder's access, opened for reading the screenshots;
// the caller keeps it until the last screenshot has been read, and closing it
// balances the opening. After a failure the access is already closed.
Result<ScopedFolderAccess> writeFilmstrip(const RgbaColor &backgroundColor,
                                          const std::vector<QUrl> &screenshotURLs,
                                          const QUrl &exportFolder,
                                          const FilmstripCompletion &completion);

// The failure of a day none of whose screenshots can be read: the app tells
// it with "Image Creation From Url Failed", not as an error of its own.
inline Failure noReadableScreenshot() {
    return Failure{QStringLiteral("No screenshot of this day can be read.")};
}

} // namespace kestrova
