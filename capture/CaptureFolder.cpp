#include "CaptureFolder.h"

#include "foundation/PrivateFiles.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

Result<void> checkCaptureFolder(const QString &path) {
    Result<QByteArray> encoded = privatefiles::encodePath(path);
    if (!encoded)
        return encoded.failure();
    struct stat info {};
    if (::lstat(encoded->constData(), &info) != 0) {
        if (errno == ENOENT)
            return Done{};
        return privatefiles::describe(QStringLiteral("Kestrova can’t use the capture folder"), path,
                                      errno);
    }
    if (S_ISLNK(info.st_mode))
        return symbolicLinkRefusal(path);
    // Something else in the way makes every write fail, and that failure
    // says so (see isInTheWay); nothing is written anywhere else.
    if (!S_ISDIR(info.st_mode))
        return Done{};
    if (info.st_uid != ::geteuid())
        return otherUsersFolderRefusal(path);
    if ((info.st_mode & 077) != 0 && ::chmod(encoded->constData(), info.st_mode & 07700) != 0)
        return privatefiles::describe(QStringLiteral("Kestrova can’t make the capture folder "
                                                     "private:"),
                                      path, errno);
    return Done{};
}

Failure symbolicLinkRefusal(const QString &path) {
    return Failure{QStringLiteral("The capture folder “%1” is a symbolic link. Kestrova only "
                                  "saves screenshots into a real folder: replace the link "
                                  "with a folder.")
                       .arg(path)};
}

Failure otherUsersFolderRefusal(const QString &path) {
    return Failure{QStringLiteral("The capture folder “%1” belongs to another user. Kestrova "
                                  "only saves screenshots into a folder of yours.")
                       .arg(path)};
}

Result<void> refuseFileInTheWay(const QString &path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISDIR(info.st_mode) &&
        !S_ISLNK(info.st_mode))
        return Failure{QStringLiteral("“%1” is in the way of the capture folder: it is a file, not "
                                      "a folder. Move it elsewhere.")
                           .arg(path)};
    return Done{};
}

} // namespace kestrova
