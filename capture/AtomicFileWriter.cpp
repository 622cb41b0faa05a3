#include "AtomicFileWriter.h"

#include "capture/CaptureFiles.h"
#include "foundation/PrivateFiles.h"

#include <QDir>

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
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
// renamed into place; anything short of that removes it again.
class TemporaryFile {
public:
    explicit TemporaryFile(QByteArray nameTemplate)
        : m_name(std::move(nameTemplate)) {
        m_fd = ::mkostemp(m_name.data(), O_CLOEXEC);
        m_created = m_fd >= 0;
    }
    ~TemporaryFile() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_created && !m_renamed)
            ::unlink(m_name.constData());
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    int fd() const { return m_fd; }
    const char *name() const { return m_name.constData(); }
    // Closes the descriptor, reporting a late write error (e.g. on NFS).
    int close() {
        const int status = ::close(m_fd);
        m_fd = -1;
        return status;
    }
    void markRenamed() { m_renamed = true; }

private:
    QByteArray m_name;
    int m_fd = -1;
    bool m_created = false;
    bool m_renamed = false;
};

} // namespace

std::optional<QString> AtomicFileWriter::write(const QString &path, const void *data,
                                               std::size_t size) {
    if (Result<void> stored = store(path, data, size); !stored)
        return stored.failure().detail;
    return std::nullopt;
}

namespace {

// Writes `data` into a new hidden temporary file from `nameTemplate`, flushed
// to disk and closed, ready to be put in place.
Result<void> fillTemporary(TemporaryFile &temporary, const QString &path, const void *data,
                           std::size_t size) {
    if (temporary.fd() < 0)
        return failure(path, errno);
    // mkostemp already creates the file as 0600; say so explicitly in case a
    // platform's default differs.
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
    TemporaryFile temporary(QFile::encodeName(target.absolutePath() + QLatin1Char('/') +
                                              capturefiles::temporaryTemplate(target.fileName())));
    if (Result<void> filled = fillTemporary(temporary, path, data, size); !filled)
        return filled;
    if (::rename(temporary.name(), QFile::encodeName(path).constData()) != 0)
        return failure(path, errno);
    temporary.markRenamed();
    return Done{};
}

Result<QString> AtomicFileWriter::storeCapture(const QString &folder, qint64 captureSecond,
                                               const void *data, std::size_t size) {
    const QString firstChoice = QDir(folder).filePath(capturefiles::fileName(captureSecond));
    TemporaryFile temporary(QFile::encodeName(QDir(folder).filePath(
        capturefiles::temporaryTemplate(capturefiles::fileName(captureSecond)))));
    if (Result<void> filled = fillTemporary(temporary, firstChoice, data, size); !filled)
        return filled.failure();
    const QByteArray from(temporary.name());
    Result<QString> placed =
        capturefiles::placeUnderFreeName(folder, captureSecond, [&](const QByteArray &target) {
            return capturefiles::renameWithoutReplacing(from, target);
        });
    if (!placed) {
        Failure reason = placed.failure();
        reason.detail = QStringLiteral("The file “%1” couldn’t be saved in the folder “%2”: %3")
                            .arg(QFileInfo(firstChoice).fileName(), folder, reason.detail);
        return reason;
    }
    temporary.markRenamed();
    return placed;
}

} // namespace kestrova
