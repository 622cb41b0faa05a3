#include "CaptureFolderHandle.h"

#include "capture/CaptureFolder.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

Result<CaptureFolderHandle> CaptureFolderHandle::open(const QString &path) {
    Result<QByteArray> encoded = privatefiles::encodePath(path);
    if (!encoded)
        return encoded.failure();
    UniqueFd fd(::open(encoded->constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isValid()) {
        const int error = errno;
        struct stat info {};
        if (::lstat(encoded->constData(), &info) == 0 && S_ISLNK(info.st_mode))
            return symbolicLinkRefusal(path);
        Failure failure = privatefiles::describe(
            QStringLiteral("The screenshot couldn’t be saved in the folder"), path, error);
        failure.detail = QString::fromLocal8Bit(std::strerror(error));
        return failure;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid())
        return otherUsersFolderRefusal(path);
    return CaptureFolderHandle(std::move(fd), path);
}

QString CaptureFolderHandle::filePath(const QByteArray &name) const {
    return m_path + QLatin1Char('/') + QFile::decodeName(name);
}

} // namespace kestrova
