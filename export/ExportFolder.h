#pragma once

#include "foundation/PrivateFiles.h"
#include "foundation/Result.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

namespace kestrova {

// The folder a user picked for a movie. Other local users may be able to
// write there, so every file the export puts there is created anew, never
// opened through a name someone else may have planted (a symlink to one of the
// user's files would otherwise be written through), and is readable by the
// user alone (0600, less where the umask says so). Names are resolved against
// the folder opened once, so a folder swapped later does not redirect them.
class ExportFolder {
public:
    static Result<ExportFolder> open(const QString &path);

    QString path() const { return m_path; }
    QString filePath(const QString &name) const;

    // Creates `name`, which must not exist yet, for reading and writing.
    Result<UniqueFd> create(const QString &name) const;
    // Removes whatever is at `name` (a symlink is removed, not followed), then
    // creates it as above. Tries again when something takes the name in
    // between, and gives up, touching nothing, if that keeps happening.
    Result<UniqueFd> replace(const QString &name) const;
    // Removes `name` only while it still is the file `file` was opened on.
    void removeIfSame(const QString &name, int file) const;
    // Gives the finished file at `from` the name `to` without ever replacing
    // a symlink or anything else that is not a regular file of this user; a
    // file of ours (an earlier export in the same second) is replaced.
    Result<void> moveIntoPlace(const QString &from, const QString &to) const;

    // Removes the unfinished movies ("." + movie name + ".<pid>-<n>.part")
    // that exports killed before they finished left here: at once when the
    // process that wrote one is gone, else once older than
    // `maximumAgeSeconds`. Only regular files of this user are touched.
    // Answers the names removed.
    QStringList removeStalePartials(qint64 maximumAgeSeconds) const;

    // Tests only: called with the file's path in the moment before it is
    // created (after the old one is removed), and before a finished file is
    // moved into place.
    using RaceHook = std::function<void(const QString &path)>;
    static void setRaceHookForTesting(RaceHook hook);

private:
    ExportFolder(QString path, UniqueFd fd)
        : m_path(std::move(path))
        , m_fd(std::move(fd)) {}

    QString m_path;
    UniqueFd m_fd;
};

} // namespace kestrova
