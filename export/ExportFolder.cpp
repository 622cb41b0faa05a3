#include "export/ExportFolder.h"

#include "foundation/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

// Plain attempts to create a name someone keeps taking; a benign rival (another
// export of ours) gives way at once.
constexpr int replaceAttempts = 3;

std::mutex hookMutex;
ExportFolder::RaceHook raceHook;

void runRaceHook(const QString &path) {
    ExportFolder::RaceHook hook;
    {
        std::lock_guard lock(hookMutex);
        hook = raceHook;
    }
    if (hook)
        hook(path);
}

QString systemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor, or minus errno.
int createExclusively(int folder, const QByteArray &name) {
    const int fd = ::openat(folder, name.constData(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0 ? fd : -errno;
}

} // namespace

Result<ExportFolder> ExportFolder::open(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return Failure{QStringLiteral("The folder %1 cannot take the movie.")
                           .arg(QDir::toNativeSeparators(path)),
                       systemText(error)};
    }
    return ExportFolder(path, UniqueFd(fd));
}

QString ExportFolder::filePath(const QString &name) const {
    return QDir(m_path).filePath(name);
}

Result<UniqueFd> ExportFolder::create(const QString &name) const {
    runRaceHook(filePath(name));
    const int fd = createExclusively(m_fd.get(), QFile::encodeName(name));
    if (fd < 0) {
        return Failure{QStringLiteral("%1 could not be created.")
                           .arg(QDir::toNativeSeparators(filePath(name))),
                       systemText(-fd)};
    }
    return UniqueFd(fd);
}

Result<UniqueFd> ExportFolder::replace(const QString &name) const {
    const QByteArray native = QFile::encodeName(name);
    for (int attempt = 0; attempt < replaceAttempts; ++attempt) {
        if (::unlinkat(m_fd.get(), native.constData(), 0) != 0 && errno != ENOENT) {
            const int error = errno;
            return Failure{QStringLiteral("The old %1 could not be removed.")
                               .arg(QDir::toNativeSeparators(filePath(name))),
                           systemText(error)};
        }
        runRaceHook(filePath(name));
        const int fd = createExclusively(m_fd.get(), native);
        if (fd >= 0)
            return UniqueFd(fd);
        if (fd != -EEXIST) {
            return Failure{QStringLiteral("%1 could not be created.")
                               .arg(QDir::toNativeSeparators(filePath(name))),
                           systemText(-fd)};
        }
        logLine(QStringLiteral("%1 was created by someone else while the export replaced it")
                    .arg(QDir::toNativeSeparators(filePath(name))));
    }
    return Failure{
        QStringLiteral("Something else keeps creating %1 while the export replaces it, so the "
                       "export stopped rather than write into a file it did not make. Check who "
                       "else can write to %2.")
            .arg(QDir::toNativeSeparators(filePath(name)), QDir::toNativeSeparators(m_path))};
}

void ExportFolder::removeIfSame(const QString &name, int file) const {
    const QByteArray native = QFile::encodeName(name);
    struct stat opened {};
    struct stat named {};
    if (::fstat(file, &opened) == 0 &&
        ::fstatat(m_fd.get(), native.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(opened, named))
        ::unlinkat(m_fd.get(), native.constData(), 0);
}

Result<void> ExportFolder::moveIntoPlace(const QString &from, const QString &to) const {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    runRaceHook(filePath(to));
    if (::renameat2(m_fd.get(), source.constData(), m_fd.get(), target.constData(),
                    RENAME_NOREPLACE) == 0)
        return Done{};
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // File systems without an exclusive rename: a hard link is exclusive
        // too; where there are no links either, look before moving.
        if (::linkat(m_fd.get(), source.constData(), m_fd.get(), target.constData(), 0) == 0) {
            ::unlinkat(m_fd.get(), source.constData(), 0);
            return Done{};
        }
        error = errno;
        struct stat existing {};
        if (error != EEXIST &&
            ::fstatat(m_fd.get(), target.constData(), &existing, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            if (::renameat(m_fd.get(), source.constData(), m_fd.get(), target.constData()) == 0)
                return Done{};
            error = errno;
        } else {
            error = EEXIST;
        }
    }
    if (error == EEXIST) {
        struct stat existing {};
        if (::fstatat(m_fd.get(), target.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(existing.st_mode) && existing.st_uid == ::geteuid()) {
            // Another export of ours finished first within the same second:
            // the later movie takes the name, as it always has.
            if (::renameat(m_fd.get(), source.constData(), m_fd.get(), target.constData()) == 0)
                return Done{};
            error = errno;
        } else {
            return Failure{
                QStringLiteral("%1 appeared while the movie was written and the export did not "
                               "make it, so the movie was not put in its place. Check who else "
                               "can write to %2.")
                    .arg(QDir::toNativeSeparators(filePath(to)), QDir::toNativeSeparators(m_path))};
        }
    }
    return Failure{QStringLiteral("The movie could not be given its name %1.")
                       .arg(QDir::toNativeSeparators(filePath(to))),
                   systemText(error)};
}

QStringList ExportFolder::removeStalePartials(qint64 maximumAgeSeconds) const {
    static const QRegularExpression ours(
        QStringLiteral(R"(^\.daily-kestrova_-?\d+\.mov\.(\d+)-\d+\.part$)"));
    QStringList removed;
    const int listing = ::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0);
    if (listing < 0)
        return removed;
    DIR *dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return removed;
    }
    ::rewinddir(dir);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    while (const dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        const QRegularExpressionMatch match = ours.match(name);
        if (!match.hasMatch())
            continue;
        // The export that writes it names itself: one whose process is gone
        // was killed, and its file goes at once. One still running, or whose
        // number another process took since, goes only once a day old.
        bool ok = false;
        const qint64 writer = match.captured(1).toLongLong(&ok);
        const bool writerGone = ok && writer > 0 && writer <= std::numeric_limits<pid_t>::max() &&
                                ::kill(pid_t(writer), 0) != 0 && errno == ESRCH;
        struct stat info {};
        if (::fstatat(m_fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
            (!writerGone && now - qint64(info.st_mtime) <= maximumAgeSeconds))
            continue;
        if (::unlinkat(m_fd.get(), entry->d_name, 0) == 0) {
            logLine(QStringLiteral("Removed the unfinished movie %1 left by an earlier export")
                        .arg(QDir::toNativeSeparators(filePath(name))));
            removed.append(name);
        }
    }
    ::closedir(dir);
    return removed;
}

void ExportFolder::setRaceHookForTesting(RaceHook hook) {
    std::lock_guard lock(hookMutex);
    raceHook = std::move(hook);
}

} // namespace kestrova
