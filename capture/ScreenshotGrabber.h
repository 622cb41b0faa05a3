#pragma once

#include "capture/CaptureSource.h"
#include "capture/DisplayChoice.h"
#include "capture/UnchangedScreen.h"
#include "capture/WindowMask.h"
#include "foundation/ConstructionError.h"
#include "foundation/MediaTime.h"
#include "foundation/Preferences.h"
#include "foundation/WorkingDirectory.h"

#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace kestrova {

// A screenshot written to disk: the file and its capture second (timescale 1).
struct CapturedScreenshot {
    QUrl url;
    MediaTime time;
    // Set when the source listed the windows of the grab: then `focused` is
    // the application that had the focus in exactly these pixels (nothing
    // when none had, or an excluded one), not one asked about later.
    bool focusKnown = false;
    std::optional<RunningApplication> focused;
};
// The grab failed after the working folder was opened; already logged.
// `excluded`: nothing failed, the screen showed only an excluded
// application (focused, covering the whole screen), and the tick is skipped.
struct NoScreenshot {
    bool excluded = false;
};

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

    // Which displays a capture shows: `choice` for every later grab, or,
    // with nothing, the user's stored choice read at each grab. Any thread.
    void overrideDisplayChoice(std::optional<DisplayChoice> choice);
    // Marks every capture written from now on as one of the index at
    // `indexPath` (see captureowner). Called once, before the first grab.
    void markCapturesFor(const QString &indexPath);
    // The choice the next grab follows. Any thread.
    DisplayChoice displayChoice() const;

    // Resolves the stored working folder, opens access, makes sure the
    // capture folder exists and captures the first display, or all of them
    // as they are laid out (see DisplayChoice). Raises
    // bookmarkedFolderAccessFailed, cantAccessSecurityScopedResource or
    // folderCreationFailed; every other failure answers NoScreenshot. When
    // it wrote nothing, `reason` (if given) says why in words a person can
    // act on (the log lines stay as they are).
    GrabResult takeScreenshot(Failure *reason = nullptr);

    // The inner step: grabs, masks, encodes and writes the file. Where the
    // source lists the windows of its grab, the windows of excluded
    // applications, private browsing windows and this program's own are
    // painted over before anything reads the pixels (see WindowMask). A
    // screen showing exactly what the previous capture showed is not encoded
    // again: its file is another name for the previous one (see
    // UnchangedScreen).
    // Always closes `access` before it answers.
    GrabResult captureDisplay(const QUrl &captureFolder, ScopedFolderAccess access,
                              Failure *reason = nullptr);

    // "<second>_screen_1.jpg": the display number is 1 whatever was captured.
    static QString fileName(qint64 captureSecond);
    static inline const QString captureFolderName = QStringLiteral("Kestrova");

private:
    // Writes one log line when the displays differ from the previous
    // capture's (a monitor plugged in, removed or moved), saying what is
    // captured now.
    void noteLayout(const std::vector<Display> &displays, bool wholeDesktop);
    void rememberMasking(const MaskRules &rules, const QRect &area,
                         const std::optional<RunningApplication> &focused);

    std::shared_ptr<CaptureSource> m_source;
    Preferences &m_preferences;
    PreferenceField<QByteArray> m_workingDirectoryBookmark;
    Clock m_clock;
    QByteArray m_ownerSegment; // set once, before the first grab; empty: unmarked
    UnchangedScreen m_unchanged;
    // Guards the three below: what the remembered capture (m_unchanged) was
    // masked with, which part of the desktop it shows and whose focus it
    // showed, so that a screen nobody drew on is reused only under the same
    // rules and layout, and its row names the same application. Taken
    // alone, never with m_unchanged's lock.
    std::mutex m_rememberedMutex;
    std::optional<MaskRules> m_rememberedRules;
    QRect m_rememberedArea;
    std::optional<RunningApplication> m_rememberedFocus;
    // Guards the two below, alone: the command line's choice of displays,
    // and the displays the previous capture showed.
    mutable std::mutex m_displaysMutex;
    std::optional<DisplayChoice> m_displayOverride;
    std::optional<std::vector<QRect>> m_lastLayout;
};

} // namespace kestrova
