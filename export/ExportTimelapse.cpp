#include "export/ExportTimelapse.h"

#include "export/BackgroundTask.h"
#include "export/ExportStop.h"
#include "export/FilmstripWriter.h"
#include "export/MovieComposer.h"
#include "foundation/Analytics.h"
#include "foundation/ConstructionError.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "store/PersistenceController.h"

extern "C" {
#include <libavutil/log.h>
}

#include <mutex>
#include <new>

namespace kestrova {

namespace {

// The first stage, on a worker thread: writes the filmstrip, whose completion
// starts the composition on another worker; this task does not wait for it.
void createMovie(const std::vector<QUrl> &screenshotURLs, const QUrl &exportFolder,
                 const ExportFinished &onFinished) {
    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.postOnMain(notifications::startingMovieCreation);
    const RgbaColor blue{0.0, 0.0, 1.0, 1.0};
    auto finishOnMain = [onFinished](ExportOutcome outcome) {
        if (onFinished)
            mainqueue::async([onFinished, outcome] { onFinished(outcome); });
    };
    // The working folder stays open until the composition has read the last
    // screenshot: the export's end, whichever way it ends, closes it.
    auto folderAccess = std::make_shared<ScopedFolderAccess>();
    ExportFinished finished = [folderAccess, onFinished](ExportOutcome outcome) {
        if (onFinished)
            onFinished(outcome);
    };
    try {
        Result<ScopedFolderAccess> written =
            writeFilmstrip(blue, screenshotURLs, exportFolder,
                           [screenshotURLs, exportFolder,
                            onFinished = finished](const QUrl &filmstripURL, FilmstripClaim claim) {
                               auto heldClaim = std::make_shared<FilmstripClaim>(std::move(claim));
                               startBackgroundTask([filmstripURL, screenshotURLs, exportFolder,
                                                    onFinished, heldClaim] {
                                   composeMovie(filmstripURL, screenshotURLs, exportFolder,
                                                std::move(*heldClaim), onFinished);
                               });
                           });
        if (written) {
            *folderAccess = std::move(written).value();
        } else if (written.failure() == noReadableScreenshot()) {
            center.postOnMain(notifications::imageCreationFromUrlFailed);
            finishOnMain(ExportOutcome::failed);
        } else {
            const Error error{written.failure().message};
            center.postOnMain(notifications::somethingWentWrong, error);
            logLine(QStringLiteral("Error is: ") + error.localizedDescription);
            finishOnMain(ExportOutcome::failed);
        }
    } catch (const std::bad_alloc &) {
        const Error error{QStringLiteral("There is not enough memory to export the movie.")};
        center.postOnMain(notifications::somethingWentWrong, error);
        logLine(QStringLiteral("Error is: ") + error.localizedDescription);
        finishOnMain(ExportOutcome::failed);
    }
}

void reportIndexFailure(const Failure &failure, const ExportFinished &onFinished) {
    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.postOnMain(notifications::startingMovieCreation);
    const Error error{failure.describe()};
    center.postOnMain(notifications::somethingWentWrong, error);
    logLine(QStringLiteral("Error is: ") + error.localizedDescription);
    if (onFinished)
        mainqueue::async([onFinished] { onFinished(ExportOutcome::failed); });
}

} // namespace

void exportTimelapse(PersistenceController &owner, const QDateTime &day, const QUrl &exportFolder) {
    exportTimelapse(owner, day, exportFolder, {});
}

void exportTimelapse(PersistenceController &owner, const QDateTime &day, const QUrl &exportFolder,
                     ExportFinished onFinished) {
    Analytics::track(events::exportTimelapse);
    // Observing stop requests from now on, before anything can be stopped.
    ExportStop::instance();
    // The encoder's own chatter would drown the export's log lines.
    static std::once_flag quietLibraries;
    std::call_once(quietLibraries, [] { av_log_set_level(AV_LOG_ERROR); });
    const Result<std::vector<Slice>> slices = owner.fetchSlices(day);
    if (!slices) {
        // An index that cannot be read is not a day without captures.
        startBackgroundTask([failure = slices.failure(), onFinished = std::move(onFinished)] {
            reportIndexFailure(failure, onFinished);
        });
        return;
    }
    std::vector<QUrl> screenshotURLs;
    for (const Slice &slice : *slices) {
        if (std::optional<QUrl> url = slice.screenshotUrl())
            screenshotURLs.push_back(*url);
    }
    startBackgroundTask([screenshotURLs = std::move(screenshotURLs), exportFolder,
                         onFinished = std::move(onFinished)] {
        createMovie(screenshotURLs, exportFolder, onFinished);
    });
}

} // namespace kestrova
