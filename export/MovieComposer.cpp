#include "export/MovieComposer.h"

#include "export/BackgroundTask.h"
#include "export/ExportStop.h"
#include "foundation/ConstructionError.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <new>

namespace kestrova {

namespace {

// On the main thread: the export failed before or while writing the movie.
void reportFailure(const QString &description, const ExportFinished &onFinished) {
    mainqueue::async([description, onFinished] {
        systemlog::error("failed %s", description);
        NotificationCenter::defaultCenter().post(notifications::somethingWentWrong,
                                                 Error{description});
        if (onFinished)
            onFinished(ExportOutcome::failed);
    });
}

} // namespace

QString movieFileName(qint64 secondsSinceEpoch) {
    return QStringLiteral("daily-kestrova_%1.mov").arg(secondsSinceEpoch);
}

void composeMovie(const QUrl &filmstripURL, const std::vector<QUrl> &screenshotURLs,
                  const QUrl &exportFolder, FilmstripClaim filmstripClaim,
                  ExportFinished onFinished) {
    logLine(QStringLiteral("Url is: ") + filmstripURL.toString());
    QString error;
    std::optional<MovieAsset> asset =
        MovieAsset::open(filmstripURL, filmstripClaim.takeFile(), &error);
    // Once open, the file may be replaced by the next export into this folder.
    filmstripClaim.release();
    if (!asset) {
        reportFailure(error, onFinished);
        return;
    }
    logLine(QStringLiteral("Creating composition"));
    ExportStop::instance().clear();
    auto composition =
        std::make_shared<VideoComposition>(screenshotURLs, asset->width(), asset->height());
    logLine(QStringLiteral("Exporting movie"));
    exportMovie(std::move(*asset), std::move(composition), exportFolder, std::move(onFinished));
}

void exportMovie(MovieAsset asset, std::shared_ptr<VideoComposition> videoComposition,
                 const QUrl &exportFolder, ExportFinished onFinished) {
    const qint64 seconds = QDateTime::currentSecsSinceEpoch();
    const QUrl outputURL =
        QUrl::fromLocalFile(QDir(exportFolder.toLocalFile()).filePath(movieFileName(seconds)));
    startExportSession(std::move(asset), std::move(videoComposition), outputURL,
                       std::move(onFinished));
}

void startExportSession(MovieAsset asset, std::shared_ptr<VideoComposition> videoComposition,
                        const QUrl &outputURL, ExportFinished onFinished) {
    const QByteArray target = QFile::encodeName(outputURL.toLocalFile());
    if (::remove(target.constData()) != 0) {
        logLine(QStringLiteral("Could not remove file ") +
                QStringLiteral("“%1” couldn’t be removed: %2")
                    .arg(outputURL.fileName(), QString::fromLocal8Bit(std::strerror(errno))));
    }

    QString error;
    std::shared_ptr<ExportSession> session =
        ExportSession::create(std::move(asset), std::move(videoComposition), outputURL, &error);
    if (!session) {
        reportFailure(error, onFinished);
        return;
    }
    startBackgroundTask([session, outputURL, onFinished] {
        ExportResult result;
        try {
            result = session->run();
        } catch (const std::bad_alloc &) {
            result =
                ExportResult{ExportStatus::failed,
                             QStringLiteral("There is not enough memory to export the movie.")};
        }
        mainqueue::async([result, outputURL, onFinished] {
            switch (result.status) {
            case ExportStatus::failed:
                systemlog::error("failed %s", result.errorDescription);
                NotificationCenter::defaultCenter().post(notifications::somethingWentWrong,
                                                         Error{result.errorDescription});
                break;
            case ExportStatus::completed:
                systemlog::info("Fancy movie exported: %s", outputURL.toString());
                NotificationCenter::defaultCenter().post(notifications::urlForMovieCreated,
                                                         outputURL);
                break;
            case ExportStatus::cancelled:
                break;
            }
            if (onFinished) {
                onFinished(result.status == ExportStatus::completed ? ExportOutcome::finished
                           : result.status == ExportStatus::failed  ? ExportOutcome::failed
                                                                    : ExportOutcome::stopped);
            }
        });
    });
}

} // namespace kestrova
