#include "app/commands/RecordChecks.h"

#include "capture/CaptureFolder.h"
#include "capture/CaptureSource.h"
#include "capture/ScreenshotGrabber.h"
#include "foundation/Preferences.h"
#include "foundation/PrivateFiles.h"
#include "foundation/WorkingDirectory.h"
#include "store/PersistenceController.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kestrova {

namespace recordchecks {

Result<void> checkFolder(Preferences &preferences) {
    const QByteArray bookmark =
        PreferenceField<QByteArray>(prefkeys::workingDirectoryBookmark, QByteArray(), preferences)
            .value();
    if (bookmark.isEmpty())
        return Failure{QStringLiteral("no working folder is set; choose one with "
                                      "'kestrova folder PATH'")};
    Result<QUrl> folder = resolveWorkingFolder(bookmark, preferences);
    if (!folder) {
        Failure failure = folder.failure();
        failure.message += QStringLiteral(" Choose the folder again with 'kestrova folder PATH'.");
        return failure;
    }
    const QString path = folder->toLocalFile();
    if (Result<QByteArray> encoded = privatefiles::encodePath(path); !encoded)
        return encoded.failure();
    if (::access(QFile::encodeName(path).constData(), W_OK | X_OK) != 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS)
            return Failure{QStringLiteral("The capture folder “%1” is read-only: screenshots "
                                          "can’t be saved there.")
                               .arg(path),
                           QString::fromLocal8Bit(std::strerror(error))};
        return privatefiles::describe(QStringLiteral("Kestrova can’t use the capture folder"), path,
                                      error);
    }
    const QString captureFolder = QDir(path).filePath(ScreenshotGrabber::captureFolderName);
    if (Result<void> ours = checkCaptureFolder(captureFolder); !ours)
        return ours;
    if (Result<void> free = refuseFileInTheWay(captureFolder); !free)
        return free;
    return Done{};
}

Result<void> checkIndex(PersistenceController &store) {
    return store.checkWritable();
}

Result<void> checkScreen(CaptureSource &source) {
    if (std::optional<Failure> unreachable = source.unreachable())
        return *unreachable;
    auto listed = source.activeDisplays();
    if (const auto *failure = std::get_if<DisplayListError>(&listed))
        return Failure{QStringLiteral("The screen can’t be captured: the list of displays can’t "
                                      "be read."),
                       failure->description};
    if (std::get<std::vector<Display>>(listed).empty()) {
        const bool noDisplay = qEnvironmentVariableIsEmpty("DISPLAY");
        return Failure{noDisplay ? QStringLiteral("There is no screen to capture: DISPLAY is not "
                                                  "set. Run this inside your desktop session.")
                                 : QStringLiteral("There is no screen to capture: the display "
                                                  "server %1 shows no monitor.")
                                       .arg(qEnvironmentVariable("DISPLAY"))};
    }
    return Done{};
}

} // namespace recordchecks

TickFailureReporter::TickFailureReporter(Print print)
    : m_print(std::move(print)) {}

void TickFailureReporter::report(const TickOutcome &outcome) {
    switch (outcome.kind) {
    case TickOutcome::Kind::saved:
        ++m_attempts;
        ++m_saved;
        if (!m_told.isEmpty())
            m_print(QStringLiteral("captures are being saved again"));
        m_told.clear();
        return;
    case TickOutcome::Kind::skipped:
        return;
    case TickOutcome::Kind::failed:
        ++m_attempts;
        break;
    }
    if (m_told.contains(outcome.failure.message))
        return;
    m_told.insert(outcome.failure.message);
    m_print(QStringLiteral("a capture failed: ") + outcome.failure.describe());
}

} // namespace kestrova
