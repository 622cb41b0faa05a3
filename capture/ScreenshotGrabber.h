#pragma once

#include "capture/CaptureSource.h"
#include "capture/UnchangedScreen.h"
#include "foundation/ConstructionError.h"
#include "foundation/MediaTime.h"
#include "foundation/Preferences.h"
#include "foundation/WorkingDirectory.h"

#include <QUrl>

#include <functional>
#include <memory>
#include <variant>

namespace kestrova {

// A screenshot written to disk: the file and its capture second (timescale 1).
struct CapturedScreenshot {
    QUrl url;
    MediaTime time;
};
// The grab failed after the working folder was opened; already logged.
struct NoScreenshot {};

using GrabResult = std::variant<CapturedScreenshot, NoScreenshot, ConstructionError>;

// Takes one screenshot per call into <working folder>/Kestrova. Thread-safe:
// each call opens and closes its own access to the working folder, so two
// grabs may run at once (within one second they write the same file name and
// the later one wins).
class ScreenshotGrabber {
public:
    // Seconds since 1970-01-01 00:00:00 UTC, truncated.
    using Clock = std::function<qint64()>;
    static qint64 systemClock();

    ScreenshotGrabber(std::shared_ptr<CaptureSource> source, Preferences &preferences,
                      Clock clock = &ScreenshotGrabber::systemClock);

    // Resolves the stored working folder, opens access, makes sure the
    // capture folder exists and captures the first display. Raises
    // bookmarkedFolderAccessFailed, cantAccessSecurityScopedResource or
    // folderCreationFailed; every other failure answers NoScreenshot. When
    // it wrote nothing, `reason` (if given) says why in words a person can
    // act on (the log lines stay as they are).
    GrabResult takeScreenshot(Failure *reason = nullptr);

    // The inner step: grabs, encodes and writes the file. A screen showing
    // exactly what the previous capture showed is not encoded again: its
    // file is another name for the previous one (see UnchangedScreen).
    // Always closes `access` before it answers.
    GrabResult captureDisplay(const QUrl &captureFolder, ScopedFolderAccess access,
                              Failure *reason = nullptr);

    // "<second>_screen_1.jpg": the display number is 1 whatever was captured.
    static QString fileName(qint64 captureSecond);
    static inline const QString captureFolderName = QStringLiteral("Kestrova");

private:
    std::shared_ptr<CaptureSource> m_source;
    Preferences &m_preferences;
    PreferenceField<QByteArray> m_workingDirectoryBookmark;
    Clock m_clock;
    UnchangedScreen m_unchanged;
};

} // namespace kestrova
