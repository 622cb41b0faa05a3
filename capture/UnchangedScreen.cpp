#include "UnchangedScreen.h"

#include "capture/AtomicFileWriter.h"
#include "capture/CaptureFiles.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrova {

namespace {

UnchangedScreen::Linker &linkerOverride() {
    static UnchangedScreen::Linker linker;
    return linker;
}

int linkFile(int folderFd, const QByteArray &from, const QByteArray &to) {
    if (linkerOverride())
        return linkerOverride()(from, to);
    return ::linkat(folderFd, from.constData(), folderFd, to.constData(), 0) == 0 ? 0 : errno;
}

} // namespace

void UnchangedScreen::setLinkerForTesting(Linker linker) {
    linkerOverride() = std::move(linker);
}

void UnchangedScreen::remember(const FrameDigest &digest, const QString &path,
                               std::uint64_t serial) {
    std::lock_guard lock(m_mutex);
    m_digest = digest;
    m_path = path;
    m_serial = serial;
}

std::optional<QString> UnchangedScreen::reuse(const FrameDigest &digest,
                                              const CaptureFolderHandle &folder,
                                              qint64 captureSecond, std::uint64_t serial) {
    std::lock_guard lock(m_mutex);
    if (!m_digest || *m_digest != digest || !inFolderLocked(folder))
        return std::nullopt;
    std::optional<QString> placed = placeLocked(folder, captureSecond);
    // The newer grab showed the same pixels: the screen is now judged
    // against it.
    if (placed)
        m_serial = serial;
    return placed;
}

std::optional<QString> UnchangedScreen::reuseWhenUnchanged(
    const CaptureFolderHandle &folder, qint64 captureSecond,
    const std::function<bool(std::uint64_t serial)> &unchangedSince) {
    std::lock_guard lock(m_mutex);
    if (!m_digest || m_serial == 0 || !inFolderLocked(folder) || !unchangedSince(m_serial))
        return std::nullopt;
    return placeLocked(folder, captureSecond);
}

bool UnchangedScreen::inFolderLocked(const CaptureFolderHandle &folder) const {
    return QFileInfo(m_path).absolutePath() ==
           QFileInfo(folder.path() + QLatin1String("/x")).absolutePath();
}

std::optional<QString> UnchangedScreen::placeLocked(const CaptureFolderHandle &folder,
                                                    qint64 captureSecond) {
    const QByteArray from = QFile::encodeName(QFileInfo(m_path).fileName());
    int lastError = 0;
    Result<QString> linked = capturefiles::placeUnderFreeName(
        folder.path(), captureSecond, [&](const QByteArray &target) {
            lastError = linkFile(folder.fd(), from, target);
            return lastError;
        });
    if (linked) {
        // The newest name carries on, should the user delete the older one.
        m_path = *linked;
        return m_path;
    }
    if (lastError == ENOENT) {
        // The earlier capture was deleted: encode afresh.
        m_digest.reset();
        return std::nullopt;
    }
    // No links here (EPERM on FAT, EOPNOTSUPP, EMLINK, EXDEV): the earlier
    // file's bytes, still without encoding.
    QFile earlier;
    const int earlierFd =
        ::openat(folder.fd(), from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (earlierFd < 0 || !earlier.open(earlierFd, QIODevice::ReadOnly, QFile::AutoCloseHandle)) {
        if (earlierFd >= 0)
            ::close(earlierFd);
        return std::nullopt;
    }
    const QByteArray bytes = earlier.readAll();
    if (bytes.isEmpty())
        return std::nullopt;
    Result<QString> copied = AtomicFileWriter::storeCapture(
        folder, captureSecond, bytes.constData(), std::size_t(bytes.size()));
    if (!copied)
        return std::nullopt;
    m_path = *copied;
    return m_path;
}

} // namespace kestrova
