#include "PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void UniqueFd::reset() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

UniqueFd UniqueFd::duplicate() const {
    return UniqueFd(m_fd >= 0 ? ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : -1);
}

int UniqueFd::close() {
    if (m_fd < 0)
        return 0;
    const int status = ::close(std::exchange(m_fd, -1));
    return status == 0 ? 0 : errno;
}

namespace privatefiles {

namespace {

QString reasonFor(int error) {
    switch (error) {
    case ENAMETOOLONG:
        return QStringLiteral("the path is longer than the system allows");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("the disk is full");
    case EROFS:
        return QStringLiteral("the disk is read-only");
    case EACCES:
    case EPERM:
        return QStringLiteral("you don’t have permission to write there");
    case ENOTDIR:
        return QStringLiteral("part of the path is a file, not a folder");
    case ELOOP:
        return QStringLiteral("it is a symbolic link, which Kestrova does not follow there");
    case EILSEQ:
        return QStringLiteral("the name is not valid UTF-8 text, so Kestrova can’t use it; "
                              "rename it");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

} // namespace

Failure describe(const QString &what, const QString &path, int error) {
    return Failure{QStringLiteral("%1 “%2”: %3.").arg(what, path, reasonFor(error)),
                   QString::fromLocal8Bit(std::strerror(error))};
}

Result<QByteArray> encodePath(const QString &path) {
    const QByteArray encoded = QFile::encodeName(path);
    // A name decoded from bytes that were not valid in the system's encoding
    // carries replacement characters and no longer names the file on disk.
    if (path.contains(QChar::ReplacementCharacter) || QFile::decodeName(encoded) != path)
        return describe(QStringLiteral("Kestrova can’t use"), path, EILSEQ);
    if (encoded.size() >= PATH_MAX)
        return describe(QStringLiteral("Kestrova can’t use"), path, ENAMETOOLONG);
    for (const QByteArray &component : encoded.split('/')) {
        if (component.size() > NAME_MAX)
            return describe(QStringLiteral("Kestrova can’t use"), path, ENAMETOOLONG);
    }
    return encoded;
}

Result<UniqueFd> createExclusive(const QString &path, int extraFlags) {
    Result<QByteArray> encoded = encodePath(path);
    if (!encoded)
        return encoded.failure();
    UniqueFd fd(::open(encoded->constData(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extraFlags,
                       fileMode));
    if (!fd.isValid())
        return describe(QStringLiteral("Could not create the file"), path, errno);
    // The umask can only take bits away; this makes the mode exact.
    if (::fchmod(fd.get(), fileMode) != 0)
        return describe(QStringLiteral("Could not protect the file"), path, errno);
    return fd;
}

Result<void> makeFolder(const QString &path) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    Result<QByteArray> encoded = encodePath(clean);
    if (!encoded)
        return encoded.failure();
    struct stat info {};
    if (::stat(encoded->constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return Done{};
        return describe(QStringLiteral("Could not create the folder"), clean, ENOTDIR);
    }
    if (errno != ENOENT)
        return describe(QStringLiteral("Could not create the folder"), clean, errno);
    const QString parent = QFileInfo(clean).path();
    if (parent != clean) {
        if (Result<void> made = makeFolder(parent); !made)
            return made;
    }
    if (::mkdir(encoded->constData(), folderMode) != 0) {
        const int error = errno;
        // Someone else (another tick, another process) may have made it.
        if (error == EEXIST && ::stat(encoded->constData(), &info) == 0 && S_ISDIR(info.st_mode))
            return Done{};
        return describe(QStringLiteral("Could not create the folder"), clean, error);
    }
    // mkdir's mode went through the umask, which can only remove bits.
    ::chmod(encoded->constData(), folderMode);
    return Done{};
}

Result<void> makePrivateFolder(const QString &path) {
    if (Result<void> made = makeFolder(path); !made)
        return made;
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(encoded.constData(), &info) != 0)
        return describe(QStringLiteral("Could not open the folder"), path, errno);
    if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 &&
        ::chmod(encoded.constData(), info.st_mode & 0700) != 0)
        return describe(QStringLiteral("Could not protect the folder"), path, errno);
    return Done{};
}

Result<void> tighten(const QString &path, mode_t mode) {
    const QByteArray encoded = QFile::encodeName(path);
    // O_NOFOLLOW|O_PATH would not allow fchmod; open the file itself without
    // following a link and change the mode through the descriptor.
    UniqueFd fd(::open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.isValid()) {
        if (errno == ENOENT || errno == ELOOP)
            return Done{};
        return describe(QStringLiteral("Could not protect the file"), path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return describe(QStringLiteral("Could not protect the file"), path, errno);
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return Done{};
    const mode_t wanted = (info.st_mode & 07777) & mode;
    if (wanted != (info.st_mode & 07777) && ::fchmod(fd.get(), wanted) != 0)
        return describe(QStringLiteral("Could not protect the file"), path, errno);
    return Done{};
}

Result<void> ensurePrivateFile(const QString &path) {
    Result<QByteArray> encoded = encodePath(path);
    if (!encoded)
        return encoded.failure();
    UniqueFd fd(::open(encoded->constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       fileMode));
    if (fd.isValid()) {
        ::fchmod(fd.get(), fileMode);
        return Done{};
    }
    if (errno != EEXIST)
        return describe(QStringLiteral("Could not create the file"), path, errno);
    return tighten(path);
}

int renameWithoutReplacing(const QByteArray &from, const QByteArray &to) {
    return renameWithoutReplacingAt(AT_FDCWD, from, to);
}

int renameWithoutReplacingAt(int folderFd, const QByteArray &from, const QByteArray &to) {
    if (::renameat2(folderFd, from.constData(), folderFd, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
        return error;
    // A file system without RENAME_NOREPLACE: a hard link is made only if the
    // name is free, and then the temporary name goes away.
    if (::linkat(folderFd, from.constData(), folderFd, to.constData(), 0) == 0) {
        ::unlinkat(folderFd, from.constData(), 0);
        return 0;
    }
    const int linkError = errno;
    if (linkError != EPERM && linkError != ENOTSUP && linkError != EOPNOTSUPP)
        return linkError;
    // Neither (FAT): a rename after a look. Only another Kestrova in the same
    // second could slip in between, and the recorder lock keeps it out.
    struct stat info {};
    if (::fstatat(folderFd, to.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return ::renameat(folderFd, from.constData(), folderFd, to.constData()) == 0 ? 0 : errno;
}

} // namespace privatefiles

} // namespace kestrova
