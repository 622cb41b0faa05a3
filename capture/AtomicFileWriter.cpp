#include "AtomicFileWriter.h"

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

QString failure(const QString &path, int error) {
    return QStringLiteral("The file “%1” couldn’t be saved in the folder “%2”: %3")
        .arg(QFileInfo(path).fileName(), QFileInfo(path).absolutePath(),
             QString::fromLocal8Bit(std::strerror(error)));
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
    const QFileInfo target(path);
    const QByteArray nameTemplate =
        QFile::encodeName(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                          QStringLiteral(".XXXXXX"));
    TemporaryFile temporary(nameTemplate);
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
    if (::rename(temporary.name(), QFile::encodeName(path).constData()) != 0)
        return failure(path, errno);
    temporary.markRenamed();
    return std::nullopt;
}

} // namespace kestrova
