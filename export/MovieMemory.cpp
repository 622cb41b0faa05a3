#include "export/MovieMemory.h"

#include <QString>

#include <limits>

#include <unistd.h>

namespace kestrova {

namespace {
// Measured on 1080p exports (about 285 MB at its peak, whatever the day's
// length): the encoder's lookahead and reference frames, the screenshots
// decoded ahead of it and the canvas come to about this much per pixel, and
// the libraries themselves to the fixed part.
constexpr qint64 bytesPerPixel = 112;
constexpr qint64 fixedBytes = 64ll * 1024 * 1024;
constexpr qint64 megabyte = 1024 * 1024;
} // namespace

qint64 movieMemoryNeed(int width, int height) {
    return qint64(width) * qint64(height) * bytesPerPixel + fixedBytes;
}

qint64 machineMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return std::numeric_limits<qint64>::max();
    return qint64(pages) * qint64(pageSize);
}

Result<void> checkMovieFitsInMemory(int width, int height, qint64 available) {
    const qint64 need = movieMemoryNeed(width, height);
    if (need <= available)
        return Done{};
    return Failure{
        QStringLiteral("A movie of %1 x %2 pixels needs about %3 MB of memory, more than "
                       "this computer has (%4 MB), so the day cannot be exported.")
            .arg(width)
            .arg(height)
            .arg(need / megabyte)
            .arg(available / megabyte)};
}

} // namespace kestrova
