#pragma once

#include "foundation/PrivateFiles.h"
#include "foundation/Result.h"

#include <QByteArray>
#include <QString>

namespace kestrova {

// The capture folder, held open while one capture is put into it. Its files
// are then made, renamed and linked relative to the folder that was opened,
// a real folder of ours, whatever happens to its path meanwhile: a folder
// renamed away and replaced by a link to somewhere else never receives a
// screenshot. Move-only.
class CaptureFolderHandle {
public:
    // Fails when nothing at `path` can be opened as a folder, or it is a
    // symbolic link or another user's folder; `detail` then says what the
    // system said.
    static Result<CaptureFolderHandle> open(const QString &path);

    int fd() const { return m_fd.get(); }
    // Where the folder was when it was opened: for messages and the paths
    // handed back to callers.
    const QString &path() const { return m_path; }
    QString filePath(const QByteArray &name) const;

private:
    CaptureFolderHandle(UniqueFd fd, QString path)
        : m_fd(std::move(fd))
        , m_path(std::move(path)) {}

    UniqueFd m_fd;
    QString m_path;
};

} // namespace kestrova
