#include "SharedMemory.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kestrova {

Result<std::shared_ptr<SharedMemory>> SharedMemory::make(std::size_t size) {
    const auto failure = [](const char *what) {
        return Failure{QStringLiteral("No shared memory for the screen's picture."),
                       QStringLiteral("%1: %2").arg(QLatin1String(what),
                                                    QString::fromLocal8Bit(std::strerror(errno)))};
    };
    // Sealed against shrinking: the compositor maps it too, and a file cut
    // short under its mapping would crash whoever reads past the end.
    const int fd = ::memfd_create("kestrova-screen", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return failure("memfd_create");
    if (::ftruncate(fd, off_t(size)) != 0) {
        auto result = failure("ftruncate");
        ::close(fd);
        return result;
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL);
    void *data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        auto result = failure("mmap");
        ::close(fd);
        return result;
    }
    return std::shared_ptr<SharedMemory>(new SharedMemory(fd, static_cast<uchar *>(data), size));
}

SharedMemory::~SharedMemory() {
    ::munmap(m_data, m_size);
    ::close(m_fd);
}

} // namespace kestrova
