#include "RecorderLock.h"

#include "foundation/PrivateFiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

namespace kestrova {

QString RecorderLock::Holder::description() const {
    return QStringLiteral("the %1 (process %2)").arg(role).arg(pid);
}

QString RecorderLock::lockFilePath() {
    // Beside the index, not in the runtime folder: two sessions with their
    // own runtime folders (a terminal over ssh, a second login) share one
    // index and one capture folder, so they must share one lock too.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Kestrova/recorder.lock");
}

QString RecorderLock::runtimeFolder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return base + QStringLiteral("/kestrova");
}

std::optional<RecorderLock> RecorderLock::acquire(Role role, std::optional<Holder> *holder,
                                                  std::optional<Failure> *problem) {
    const QString path = lockFilePath();
    (void)privatefiles::makeFolder(QFileInfo(path).absolutePath());
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (problem != nullptr)
            *problem = privatefiles::describe(
                QStringLiteral("The recorder lock can’t be created at"), path, errno);
        return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (holder != nullptr) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) {
                const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
                if (fields.size() >= 2)
                    *holder =
                        Holder{fields[0].toLongLong(), QString::fromUtf8(fields.mid(1).join(' '))};
            }
        }
        ::close(fd);
        return std::nullopt;
    }
    const QByteArray content = QByteArray::number(qint64(::getpid())) + ' ' +
                               (role == Role::desktopApp ? "desktop app" : "terminal recorder") +
                               '\n';
    if (::ftruncate(fd, 0) == 0 && ::write(fd, content.constData(), size_t(content.size())) < 0) {
        // The lock itself holds; only the holder's description is missing.
    }
    return RecorderLock(fd);
}

RecorderLock::RecorderLock(RecorderLock &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)) {}

RecorderLock &RecorderLock::operator=(RecorderLock &&other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

RecorderLock::~RecorderLock() {
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace kestrova
