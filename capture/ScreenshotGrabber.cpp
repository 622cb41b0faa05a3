#include "ScreenshotGrabber.h"

#include "capture/AtomicFileWriter.h"
#include "capture/CaptureFiles.h"
#include "capture/CaptureFolder.h"
#include "capture/CaptureFolderHandle.h"
#include "capture/CaptureOwner.h"
#include "capture/DesktopLayout.h"
#include "capture/JpegEncoder.h"
#include "foundation/Log.h"
#include "foundation/PrivateFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

bool existsAt(const QByteArray &path) {
    struct stat info {};
    return ::stat(path.constData(), &info) == 0;
}

// Creates the capture folder readable by its owner only: it collects
// everything the user had on screen.
Result<void> createCaptureFolder(const QString &path) {
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), S_IRWXU) == 0)
        return Done{};
    const int error = errno;
    // Another tick may have created it a moment ago.
    if (error == EEXIST && existsAt(encoded))
        return Done{};
    Failure failure = privatefiles::describe(
        QStringLiteral("The capture folder can’t be created at"), path, error);
    failure.detail = QStringLiteral("The folder “%1” couldn’t be created in “%2”: %3")
                         .arg(QDir(path).dirName(), QFileInfo(path).absolutePath(),
                              QString::fromLocal8Bit(std::strerror(error)));
    return failure;
}

// Why the working folder cannot be opened for writing.
Failure accessFailure(const QUrl &folder) {
    const QString path = folder.toLocalFile();
    const QByteArray encoded = QFile::encodeName(path);
    int error = EACCES;
    if (::access(encoded.constData(), R_OK | W_OK | X_OK) != 0)
        error = errno;
    if (error == EACCES || error == EPERM || error == EROFS) {
        // Say "read-only" when that is what it is: the disk, or the folder's mode.
        if (error == EROFS || ::access(encoded.constData(), R_OK | X_OK) == 0)
            return Failure{QStringLiteral("The capture folder “%1” is read-only.").arg(path),
                           QString::fromLocal8Bit(std::strerror(error))};
    }
    return privatefiles::describe(QStringLiteral("Kestrova can’t use the capture folder"), path,
                                  error);
}

// For the crash tests: KESTROVA_HALT_AFTER_CAPTURE_FILE=kill (or =stop) makes
// the process kill (or stop) itself right after a capture file got its name
// and before its row is written, the one moment a crash leaves a file that no
// row knows. "kill:N" and "stop:N" wait for the Nth capture.
void haltHereWhenAsked() {
    static const QByteArray request = qgetenv("KESTROVA_HALT_AFTER_CAPTURE_FILE");
    if (request.isEmpty())
        return;
    static std::atomic<int> captures{0};
    const QList<QByteArray> parts = request.split(':');
    const int wanted = parts.size() > 1 ? std::max(1, parts[1].toInt()) : 1;
    if (++captures != wanted)
        return;
    std::fflush(stdout);
    ::raise(parts[0] == "stop" ? SIGSTOP : SIGKILL);
}

void setReason(Failure *reason, Failure failure) {
    if (reason != nullptr)
        *reason = std::move(failure);
}

} // namespace

qint64 ScreenshotGrabber::systemClock() {
    return QDateTime::currentSecsSinceEpoch();
}

ScreenshotGrabber::ScreenshotGrabber(std::shared_ptr<CaptureSource> source,
                                     Preferences &preferences, Clock clock)
    : m_source(std::move(source))
    , m_preferences(preferences)
    , m_workingDirectoryBookmark(prefkeys::workingDirectoryBookmark, QByteArray(), preferences)
    , m_clock(std::move(clock)) {}

QString ScreenshotGrabber::fileName(qint64 captureSecond) {
    return capturefiles::fileName(captureSecond);
}

GrabResult ScreenshotGrabber::takeScreenshot(Failure *reason) {
    Result<QUrl> folder = resolveWorkingFolder(m_workingDirectoryBookmark.value(), m_preferences);
    if (!folder) {
        setReason(reason, folder.failure());
        return ConstructionError::bookmarkedFolderAccessFailed;
    }
    if (!startFolderAccessLogged(*folder)) {
        setReason(reason, accessFailure(*folder));
        return ConstructionError::cantAccessSecurityScopedResource;
    }
    ScopedFolderAccess access(*folder);

    const QString capturePath = QDir(folder->toLocalFile()).filePath(captureFolderName);
    if (Result<void> ours = checkCaptureFolder(capturePath); !ours) {
        logLine(ours.failure().message);
        setReason(reason, ours.failure());
        return ConstructionError::folderCreationFailed;
    }
    if (!existsAt(QFile::encodeName(capturePath))) {
        if (Result<void> created = createCaptureFolder(capturePath); !created) {
            logLine(created.failure().detail);
            setReason(reason, created.failure());
            return ConstructionError::folderCreationFailed;
        }
    }
    return captureDisplay(QUrl::fromLocalFile(capturePath), std::move(access), reason);
}

GrabResult ScreenshotGrabber::captureDisplay(const QUrl &captureFolder, ScopedFolderAccess access,
                                             Failure *reason) {
    logLine(QStringLiteral("Taking screenshot"));

    auto listed = m_source->activeDisplays();
    if (const auto *failure = std::get_if<DisplayListError>(&listed)) {
        logLine(QStringLiteral("error: ") + failure->description);
        setReason(reason, Failure{QStringLiteral("The screen can’t be captured: the list of "
                                                 "displays can’t be read."),
                                  failure->description});
        return NoScreenshot{};
    }
    const auto &displays = std::get<std::vector<Display>>(listed);
    if (displays.empty()) {
        logLine(QStringLiteral("error: no displays"));
        setReason(reason, Failure{QStringLiteral("No screen was found to capture (is a display "
                                                 "connected and a desktop session running?).")});
        return NoScreenshot{};
    }

    // Read before the pixels, so neither the name nor the stored time ever
    // lies after the moment the screen was read.
    const qint64 captureSecond = m_clock();
    // Every file of this capture goes into the folder opened here, even if
    // its path is replaced meanwhile.
    Result<CaptureFolderHandle> folder = CaptureFolderHandle::open(captureFolder.toLocalFile());
    if (!folder) {
        Failure failure = folder.failure();
        failure.detail = QStringLiteral("The file “%1” couldn’t be saved in the folder “%2”: %3")
                             .arg(fileName(captureSecond), captureFolder.toLocalFile(),
                                  failure.detail.isEmpty() ? failure.message : failure.detail);
        logLine(QStringLiteral("error: ") + failure.detail);
        setReason(reason, failure);
        return NoScreenshot{};
    }
    const auto reusedCapture = [&](const QString &path, bool focusKnown,
                                   std::optional<RunningApplication> focused) -> GrabResult {
        haltHereWhenAsked();
        access.release();
        return CapturedScreenshot{QUrl::fromLocalFile(path), MediaTime{captureSecond, 1},
                                  focusKnown, std::move(focused)};
    };

    // All displays as one picture, or the first alone; with one display
    // the two are the same grab.
    const bool wholeDesktop = displayChoice() == DisplayChoice::all && displays.size() > 1;
    const Display target = wholeDesktop ? desktoplayout::desktopOf(displays) : displays.front();
    noteLayout(displays, wholeDesktop);

    const MaskRules rules = MaskRules::current(m_preferences);
    // Nothing drawn since the remembered capture's grab: not even a grab,
    // unless what must be masked or which displays are shown changed since
    // (an application just excluded must not stay in the reused picture).
    std::optional<RunningApplication> rememberedFocus;
    bool sameRules = false;
    {
        std::lock_guard lock(m_rememberedMutex);
        sameRules = m_rememberedRules == rules && m_rememberedArea == target.geometry;
        rememberedFocus = m_rememberedFocus;
    }
    if (sameRules) {
        if (const std::optional<QString> reused =
                m_unchanged.reuseWhenUnchanged(*folder, captureSecond, [&](std::uint64_t serial) {
                    return m_source->unchangedSince(target, serial);
                }))
            return reusedCapture(*reused, m_source->listsWindows(), rememberedFocus);
    }

    std::optional<Frame> frame =
        wholeDesktop ? m_source->desktopImage(displays) : m_source->image(target);
    if (!frame) {
        setReason(reason, Failure{QStringLiteral("The screen’s image couldn’t be read.")});
        return NoScreenshot{};
    }
    // Before anything reads the pixels: the digest, the encoder, the file.
    const bool focusKnown = frame->windowsKnown;
    const MaskOutcome masked = WindowMask(rules).apply(*frame);
    if (masked.excludedFullScreen) {
        const Failure excluded{
            QStringLiteral("%1 is excluded from recording.").arg(*masked.excludedFullScreen)};
        logLine(QStringLiteral("Skipped screenshot capture: ") + excluded.message);
        setReason(reason, excluded);
        return NoScreenshot{true};
    }
    const FrameDigest digest = FrameDigest::of(*frame);
    const std::uint64_t serial = frame->serial;
    if (const std::optional<QString> reused =
            m_unchanged.reuse(digest, *folder, captureSecond, serial)) {
        frame.reset();
        rememberMasking(rules, target.geometry, masked.focused);
        return reusedCapture(*reused, focusKnown, masked.focused);
    }

    auto encoded = JpegEncoder::forCurrentThread().encode(*frame, m_ownerSegment);
    frame.reset(); // hand the pixel buffer back before the slow disk write
    if (const auto *failure = std::get_if<EncodeFailure>(&encoded)) {
        logLine(QStringLiteral("error: ") + failure->description);
        setReason(reason, Failure{QStringLiteral("The screenshot couldn’t be encoded as JPEG."),
                                  failure->description});
        return NoScreenshot{};
    }
    const JpegView jpeg = std::get<JpegView>(encoded);
    Result<QString> stored =
        AtomicFileWriter::storeCapture(*folder, captureSecond, jpeg.data, jpeg.size);
    if (!stored) {
        logLine(QStringLiteral("error: ") + stored.failure().detail);
        setReason(reason, stored.failure());
        return NoScreenshot{};
    }
    m_unchanged.remember(digest, *stored, serial);
    rememberMasking(rules, target.geometry, masked.focused);
    haltHereWhenAsked();
    access.release();
    return CapturedScreenshot{QUrl::fromLocalFile(*stored), MediaTime{captureSecond, 1}, focusKnown,
                              masked.focused};
}

void ScreenshotGrabber::markCapturesFor(const QString &indexPath) {
    m_ownerSegment = captureowner::segment(captureowner::markOf(indexPath));
}

void ScreenshotGrabber::overrideDisplayChoice(std::optional<DisplayChoice> choice) {
    std::lock_guard lock(m_displaysMutex);
    m_displayOverride = choice;
}

DisplayChoice ScreenshotGrabber::displayChoice() const {
    {
        std::lock_guard lock(m_displaysMutex);
        if (m_displayOverride)
            return *m_displayOverride;
    }
    return storedDisplayChoice(m_preferences);
}

void ScreenshotGrabber::noteLayout(const std::vector<Display> &displays, bool wholeDesktop) {
    std::vector<QRect> layout;
    layout.reserve(displays.size());
    for (const Display &display : displays)
        layout.push_back(display.geometry);
    {
        std::lock_guard lock(m_displaysMutex);
        const bool first = !m_lastLayout;
        if (!first && *m_lastLayout == layout)
            return;
        m_lastLayout = layout;
        // The first capture's layout is what recording started with, not a change.
        if (first)
            return;
    }
    logLine(QStringLiteral("Displays changed: %1; capturing %2")
                .arg(desktoplayout::describe(displays), wholeDesktop ? QStringLiteral("all of them")
                                                        : displays.size() == 1
                                                            ? QStringLiteral("it")
                                                            : QStringLiteral("the first")));
}

void ScreenshotGrabber::rememberMasking(const MaskRules &rules, const QRect &area,
                                        const std::optional<RunningApplication> &focused) {
    std::lock_guard lock(m_rememberedMutex);
    m_rememberedRules = rules;
    m_rememberedArea = area;
    m_rememberedFocus = focused;
}

} // namespace kestrova
