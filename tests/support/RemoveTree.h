#pragma once

#include <QByteArray>

#include <cerrno>
#include <cstdio>
#include <ftw.h>

namespace kestrova::test {

// Removes a folder and all it holds by the names' raw bytes. QDir, and with
// it QTemporaryDir, walks decoded names and cannot remove an entry whose name
// is not valid UTF-8: a test that makes one removes its tree with this.
// True when nothing of `path` is left.
inline bool removeTree(const QByteArray &path) {
    const auto removeEntry = [](const char *name, const struct stat *, int, struct FTW *) {
        return std::remove(name) == 0 || errno == ENOENT ? 0 : -1;
    };
    // Depth first, so a folder goes after what it holds; links are removed,
    // never followed.
    return ::nftw(path.constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 || errno == ENOENT;
}

} // namespace kestrova::test
