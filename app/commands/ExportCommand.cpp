#include "app/commands/Commands.h"

#include "app/commands/CommandLine.h"
#include "export/ExportTimelapse.h"
#include "foundation/ConstructionError.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Workers.h"
#include "store/PersistenceController.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kestrova {

namespace {

int interruptPipe[2] = {-1, -1};

void onInterrupt(int) {
    // A second Ctrl+C ends the process at once.
    std::signal(SIGINT, SIG_DFL);
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(interruptPipe[1], &byte, 1);
}

int usageError(const QString &message) {
    std::fprintf(stderr, "kestrova export: %s\nUsage: kestrova export [YYYY-MM-DD] --to FOLDER\n",
                 message.toLocal8Bit().constData());
    return 2;
}

void drawProgress(const FrameProgress &progress) {
    const int width = 40;
    const qint64 total = std::max<qint64>(progress.second, 1);
    const qint64 handled = std::min(progress.first, total);
    const int filled = int(handled * width / total);
    std::fprintf(stderr, "\r[%s%s] %lld/%lld", std::string(std::size_t(filled), '#').c_str(),
                 std::string(std::size_t(width - filled), ' ').c_str(),
                 static_cast<long long>(handled), static_cast<long long>(progress.second));
    std::fflush(stderr);
}

} // namespace

int runExportCommand(const QStringList &arguments) {
    CommandLine line({{QStringLiteral("to"), QStringLiteral("--to needs a folder")}},
                     QStringLiteral("unexpected argument '%1'"));
    if (Result<void> parsed = line.parse(arguments); !parsed)
        return usageError(parsed.failure().message);
    QDate day = QDate::currentDate();
    const QStringList positional = line.positional();
    if (positional.size() > 1)
        return usageError(QStringLiteral("unexpected argument '%1'").arg(positional.at(1)));
    if (!positional.isEmpty()) {
        // Exactly a day: Qt's ISO parsing would also take a date and time.
        static const QRegularExpression dayForm(QStringLiteral(R"(^\d{4}-\d{2}-\d{2}$)"));
        const QString &argument = positional.first();
        day = dayForm.match(argument).hasMatch()
                  ? QDate::fromString(argument, QStringLiteral("yyyy-MM-dd"))
                  : QDate();
        if (!day.isValid())
            return usageError(
                QStringLiteral("'%1' is not a day of the form YYYY-MM-DD").arg(argument));
    }
    const QString folder = line.value(QStringLiteral("to"));
    if (folder.isEmpty())
        return usageError(QStringLiteral("the folder for the movie is missing (--to FOLDER)"));
    const QFileInfo folderInfo(folder);
    if (!folderInfo.isDir())
        return usageError(QStringLiteral("'%1' is not a folder").arg(folder));

    // Standard output carries only the movie's path; the diagnostic lines go
    // to standard error, except on a terminal, where the progress bar is shown
    // instead of them.
    const bool interactive = ::isatty(STDERR_FILENO) != 0;
    std::fflush(stdout);
    const int movieOutput = ::dup(STDOUT_FILENO);
    const int diagnostics = interactive ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : STDERR_FILENO;
    ::dup2(diagnostics, STDOUT_FILENO);
    if (interactive)
        ::close(diagnostics);
    FILE *movieStream = ::fdopen(movieOutput, "w");

    if (::pipe2(interruptPipe, O_CLOEXEC) != 0)
        return 1;
    QSocketNotifier interruptNotifier(interruptPipe[0], QSocketNotifier::Read);
    bool stopRequested = false;
    QObject::connect(&interruptNotifier, &QSocketNotifier::activated, [&] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(interruptPipe[0], &byte, 1);
        stopRequested = true;
        if (interactive)
            std::fputs("\nStopping the export...\n", stderr);
        NotificationCenter::defaultCenter().post(notifications::stopMovieExport);
    });
    std::signal(SIGINT, onInterrupt);

    int exitStatus = 1;
    QString failure;
    std::optional<QUrl> movie;
    ScopedObserver progressObserver(
        notifications::progressMovieCreation, [&](const Notification &n) {
            // A stop asked for while the canvas was written is asked again now:
            // drawing has started and would otherwise run to its end.
            if (stopRequested && n.objectAs<FrameProgress>() != nullptr)
                NotificationCenter::defaultCenter().post(notifications::stopMovieExport);
            if (interactive && !stopRequested)
                if (const auto *progress = n.objectAs<FrameProgress>())
                    drawProgress(*progress);
        });
    ScopedObserver urlObserver(notifications::urlForMovieCreated, [&](const Notification &n) {
        if (const auto *url = n.objectAs<QUrl>())
            movie = *url;
    });
    // Said once, above the progress bar: the movie is not the captures' size.
    ScopedObserver noteObserver(notifications::movieNote, [&](const Notification &n) {
        if (const auto *note = n.objectAs<QString>())
            std::fprintf(stderr, "%s%s\n", interactive ? "\n" : "",
                         note->toLocal8Bit().constData());
    });
    ScopedObserver imageObserver(
        notifications::imageCreationFromUrlFailed, [&](const Notification &) {
            failure = QStringLiteral("%1 has no captures, or none whose screenshot can be read")
                          .arg(day.toString(Qt::ISODate));
        });
    ScopedObserver errorObserver(notifications::somethingWentWrong, [&](const Notification &n) {
        const auto *error = n.objectAs<Error>();
        failure = error ? error->localizedDescription : n.objectDescription;
    });

    Result<PersistenceController *> opened = PersistenceController::openShared();
    if (!opened) {
        const QString message =
            QStringLiteral("The index of captures “%1” can’t be opened. (%2)")
                .arg(PersistenceController::defaultStorePath(), opened.failure().message);
        std::fprintf(stderr, "kestrova export: %s\n", message.toLocal8Bit().constData());
        return 1;
    }
    PersistenceController &store = **opened;
    exportTimelapse(store, QDateTime(day, QTime(0, 0)),
                    QUrl::fromLocalFile(folderInfo.absoluteFilePath()), [&](ExportOutcome outcome) {
                        switch (outcome) {
                        case ExportOutcome::finished:
                            exitStatus = 0;
                            break;
                        case ExportOutcome::failed:
                            exitStatus = 1;
                            break;
                        case ExportOutcome::stopped:
                            exitStatus = 130;
                            break;
                        }
                        QCoreApplication::quit();
                    });
    QCoreApplication::exec();
    // The workers end while what their last queued calls reach still exists.
    (void)workers::joinAll();
    std::signal(SIGINT, SIG_DFL);

    if (interactive)
        std::fputs("\n", stderr);
    if (exitStatus == 0 && movie) {
        std::fprintf(movieStream, "%s\n",
                     QDir::toNativeSeparators(movie->toLocalFile()).toLocal8Bit().constData());
    } else if (exitStatus == 130) {
        std::fputs("kestrova export: stopped; no movie was written\n", stderr);
    } else {
        std::fprintf(stderr, "kestrova export: %s\n", failure.toLocal8Bit().constData());
        if (exitStatus == 0)
            exitStatus = 1;
    }
    std::fflush(movieStream);
    return exitStatus;
}

} // namespace kestrova
