#pragma once

#include "export/ExportSession.h"
#include "export/ExportTimelapse.h"
#include "export/FilmstripClaim.h"

#include <QUrl>

#include <memory>
#include <vector>

namespace kestrova {

class PersistenceController;

// The second stage of an export, run on a worker thread: opens the finished
// filmstrip, clears the stop request (ExportStop), and starts writing the movie
// "daily-kestrova_<seconds>.mov" into `exportFolder` on another worker, with
// each screenshot drawn over its frame. Returns once that has started. Reports
// only through notifications on the main thread ("progress-movie-creation",
// then "url-for-movie-created" or "Something went wrong"; nothing after a stop
// request), then calls `onFinished` there if given.
void composeMovie(const QUrl &filmstripURL, const std::vector<QUrl> &screenshotURLs,
                  const QUrl &exportFolder, FilmstripClaim filmstripClaim = {},
                  ExportFinished onFinished = {});

// Names the movie after the current second and starts its session.
void exportMovie(MovieAsset asset, std::shared_ptr<VideoComposition> videoComposition,
                 const QUrl &exportFolder, ExportFinished onFinished);

// Clears the target, then writes the movie on a worker thread and reports the
// result on the main thread.
void startExportSession(MovieAsset asset, std::shared_ptr<VideoComposition> videoComposition,
                        const QUrl &outputURL, ExportFinished onFinished);

// "daily-kestrova_<S>.mov" for `secondsSinceEpoch`, S in plain decimal.
QString movieFileName(qint64 secondsSinceEpoch);

} // namespace kestrova
