#include "ScreenshotGrabber.h"

#include "capture/AtomicFileWriter.h"
#include "capture/JpegEncoder.h"
#include "foundation/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace kestrova {

namespace {

bool existsAt(const QByteArray &path) {
    struct stat info {};
    return ::stat(path.constData(), &info) == 0;
}

// Creates the capture folder readable by its owner only: it collects
// everything the user had on screen. Answers the failure's description.
std::optional<QString> createCaptureFolder(const QString &path) {
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), S_IRWXU) == 0)
        return std::nullopt;
    const int error = errno;
    // Another tick may have created it a moment ago.
    if (error == EEXIST && existsAt(encoded))
        return std::nullopt;
    return QStringLiteral("The folder “%1” couldn’t be created in “%2”: %3")
        .arg(QDir(path).dirName(), QFileInfo(path).absolutePath(),
             QString::fromLocal8Bit(std::strerror(error)));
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
    return QString::number(captureSecond) + QStringLiteral("_screen_1.jpg");
}

GrabResult ScreenshotGrabber::takeScreenshot() {
    const std::optional<QUrl> folder =
        resolveWorkingDirectory(m_workingDirectoryBookmark.value(), m_preferences);
    if (!folder)
        return ConstructionError::bookmarkedFolderAccessFailed;
    if (!startFolderAccessLogged(*folder))
        return ConstructionError::cantAccessSecurityScopedResource;
    ScopedFolderAccess access(*folder);

    const QString capturePath = QDir(folder->toLocalFile()).filePath(captureFolderName);
    if (!existsAt(QFile::encodeName(capturePath))) {
        if (const std::optional<QString> failure = createCaptureFolder(capturePath)) {
            logLine(*failure);
            return ConstructionError::folderCreationFailed;
        }
    }
    return captureDisplay(QUrl::fromLocalFile(capturePath), std::move(access));
}

GrabResult ScreenshotGrabber::captureDisplay(const QUrl &captureFolder, ScopedFolderAccess access) {
    logLine(QStringLiteral("Taking screenshot"));

    auto listed = m_source->activeDisplays();
    if (const auto *failure = std::get_if<DisplayListError>(&listed)) {
        logLine(QStringLiteral("error: ") + failure->description);
        return NoScreenshot{};
    }
    const auto &displays = std::get<std::vector<Display>>(listed);
    if (displays.empty()) {
        logLine(QStringLiteral("error: no displays"));
        return NoScreenshot{};
    }

    // Read before the pixels, so neither the name nor the stored time ever
    // lies after the moment the screen was read.
    const qint64 captureSecond = m_clock();
    const QString path = QDir(captureFolder.toLocalFile()).filePath(fileName(captureSecond));

    std::optional<Frame> frame = m_source->image(displays.front());
    if (!frame)
        return NoScreenshot{};
    const FrameDigest digest = FrameDigest::of(*frame);
    if (m_unchanged.reuse(digest, path) != UnchangedScreen::Reuse::none) {
        frame.reset();
        access.release();
        return CapturedScreenshot{QUrl::fromLocalFile(path), MediaTime{captureSecond, 1}};
    }

    auto encoded = JpegEncoder::forCurrentThread().encode(*frame);
    frame.reset(); // hand the pixel buffer back before the slow disk write
    if (const auto *failure = std::get_if<EncodeFailure>(&encoded)) {
        logLine(QStringLiteral("error: ") + failure->description);
        return NoScreenshot{};
    }
    const JpegView jpeg = std::get<JpegView>(encoded);
    if (const std::optional<QString> failure =
            AtomicFileWriter::write(path, jpeg.data, jpeg.size)) {
        logLine(QStringLiteral("error: ") + *failure);
        return NoScreenshot{};
    }
    m_unchanged.remember(digest, path);
    access.release();
    return CapturedScreenshot{QUrl::fromLocalFile(path), MediaTime{captureSecond, 1}};
}

} // namespace kestrova
