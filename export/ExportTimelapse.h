#pragma once

#include <QDateTime>
#include <QUrl>

namespace kestrova {

class PersistenceController;

// Turns the captures of the calendar day containing `day` into a timelapse
// movie in `exportFolder`.
//
// Call on the main thread; returns as soon as the export's worker has been
// started. Never throws. Every outcome arrives as notifications posted on the
// main thread, in this order: "starting-movie-creation", then either
// "Image Creation From Url Failed" (no readable first screenshot) or a run of
// "progress-movie-creation" (FrameProgress) followed by
// "url-for-movie-created" (QUrl of the movie) or "Something went wrong"
// (kestrova::Error). A stop request (owner.hasCanceledRequest()) during the
// drawing of frames ends the export without a movie and without an error.
// `owner` must outlive the export.
void exportTimelapse(PersistenceController &owner, const QDateTime &day, const QUrl &exportFolder);

} // namespace kestrova
