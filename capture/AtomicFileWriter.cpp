#include "AtomicFileWriter.h"

#include "capture/CaptureFiles.h"
#include "foundation/PrivateFiles.h"

#include <QDir>

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

Failure failure(const QString &path, int error) {
    const QString folder = QFileInfo(path).absolutePath();
    const Failure plain = privatefiles::describe(
        QStringLiteral("The screenshot couldn’t be saved in the folder"), folder, error);
    return Failure{
        plain.message,
        QStringLiteral("The file “%1” couldn’t be saved in the folder “%2”: %3")
            .arg(QFileInfo(path).fileName(), folder, QString::fromLocal8Bit(std::strerror(error)))};
}

// Owns the descriptor and the name of the temporary file until it has been
// renamed into place; anything short of that removes it again. The name is
// `nameTemplate` with its trailing "XXXXXX" made random, relative to the
// folder open as `folderFd` (or to the working directory for AT_FDCWD). It is
// created 0600 and never through a symbolic link.
class TemporaryFile {
public:
    TemporaryFile(int folderFd, QByteArray nameTemplate)
        : m_folderFd(folderFd)
        , m_name(std::move(nameTemplate)) {
        static constexpr char letters[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        const qsizetype suffix = m_name.size() - 6;
        if (suffix < 0 || !m_name.endsWith("XXXXXX")) {
            m_error = EINVAL;
            return;
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            for (qsizetype i = suffix; i < m_name.size(); ++i)
                m_name[i] = letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
            m_fd =
                ::openat(m_folderFd, m_name.constData(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
            if (m_fd >= 0 || errno != EEXIST)
                break;
        }
        m_error = m_fd >= 0 ? 0 : errno;
        m_created = m_fd >= 0;
    }
    ~TemporaryFile() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_created && !m_renamed)
            ::unlinkat(m_folderFd, m_name.constData(), 0);
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    int fd() const { return m_fd; }
    // Why it could not be created.
    int error() const { return m_error; }
    const QByteArray &name() const { return m_name; }
    // Closes the descriptor, reporting a late write error (e.g. on NFS).
    int close() {
        const int status = ::close(m_fd);
        m_fd = -1;
        return status;
    }
    void markRenamed() { m_renamed = true; }

private:
    int m_folderFd;
    QByteArray m_name;
    int m_fd = -1;
    int m_error = 0;
    bool m_created = false;
    bool m_renamed = false;
};

} // namespace

namespace {

// Writes `data` into a new hidden temporary file from `nameTemplate`, flushed
// to disk and closed, ready to be put in place.
Result<void> fillTemporary(TemporaryFile &temporary, const QString &path, const void *data,
                           std::size_t size) {
    if (temporary.fd() < 0)
        return failure(path, temporary.error());
    // Created as 0600 already, but the umask could have taken bits away
    // that we rely on (our own write permission).
    if (::fchmod(temporary.fd(), S_IRUSR | S_IWUSR) != 0)
        return failure(path, errno);

    const char *bytes = static_cast<const char *>(data);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t chunk = ::write(temporary.fd(), bytes + written, size - written);
        if (chunk < 0) {
            if (errno == EINTR)
                continue;
            return failure(path, errno);
        }
        written += std::size_t(chunk);
    }
    // The capture must survive a power cut right after the rename.
    if (::fdatasync(temporary.fd()) != 0)
        return failure(path, errno);
    if (temporary.close() != 0)
        return failure(path, errno);
    return Done{};
}

} // namespace

Result<void> AtomicFileWriter::store(const QString &path, const void *data, std::size_t size) {
    const QFileInfo target(path);
    TemporaryFile temporary(AT_FDCWD,
                            QFile::encodeName(target.absolutePath() + QLatin1Char('/') +
                                              capturefiles::temporaryTemplate(target.fileName())));
    if (Result<void> filled = fillTemporary(temporary, path, data, size); !filled)
        return filled;
    if (::rename(temporary.name().constData(), QFile::encodeName(path).constData()) != 0)
        return failure(path, errno);
    temporary.markRenamed();
    return Done{};
}

Result<QString> AtomicFileWriter::storeCapture(const CaptureFolderHandle &folder,
                                               qint64 captureSecond, const void *data,
                                               std::size_t size) {
    const QString firstName = capturefiles::fileName(captureSecond);
    const QString firstChoice = folder.filePath(QFile::encodeName(firstName));
    TemporaryFile temporary(folder.fd(),
                            QFile::encodeName(capturefiles::temporaryTemplate(firstName)));
    if (Result<void> filled = fillTemporary(temporary, firstChoice, data, size); !filled)
        return filled.failure();
    Result<QString> placed = capturefiles::placeUnderFreeName(
        folder.path(), captureSecond, [&](const QByteArray &target) {
            return privatefiles::renameWithoutReplacingAt(folder.fd(), temporary.name(), target);
        });
    if (!placed) {
        Failure reason = placed.failure();
        reason.detail = QStringLiteral("The file “%1” couldn’t be saved in the folder “%2”: %3")
                            .arg(firstName, folder.path(), reason.detail);
        return reason;
    }
    temporary.markRenamed();
    return placed;
}

} // namespace kestrova
