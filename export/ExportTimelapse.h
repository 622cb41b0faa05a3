#pragma once

#include <QDateTime>
#include <QUrl>

#include <functional>

namespace kestrova {

class PersistenceController;

// Turns the captures of the calendar day containing `day` into a timelapse
// movie in `exportFolder`.
//
// Call on the main thread; returns as soon as the export's worker has been
// started. Never throws. Every outcome arrives as notifications posted on the
// main thread, in this order: "starting-movie-creation", then either
// "Image Creation From Url Failed" (no screenshots, or none that can be
// read), or "Something went wrong" (kestrova::Error, e.g. the index cannot be
// read or the folder cannot take the files), or a run of
// "progress-movie-creation" (FrameProgress) ending in "url-for-movie-created"
// (QUrl of the movie) or "Something went wrong". A stop request
// (ExportStop, "stopMovieExport") while frames are drawn ends the export without
// a movie and without a further notification. `owner` is read before this
// returns.
void exportTimelapse(PersistenceController &owner, const QDateTime &day, const QUrl &exportFolder);

enum class ExportOutcome { finished, failed, stopped };
// Called on the main thread once the export has ended, after its last
// notification.
using ExportFinished = std::function<void(ExportOutcome outcome)>;

// The same, for callers that must know when the export is over, also when it
// was stopped and so posts nothing more.
void exportTimelapse(PersistenceController &owner, const QDateTime &day, const QUrl &exportFolder,
                     ExportFinished onFinished);

} // namespace kestrova
