#pragma once

#include "foundation/Result.h"

#include <QString>

#include <sys/types.h>
#include <utility>

namespace kestrova {

// An open file descriptor, closed when the owner goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd) {}
    UniqueFd(UniqueFd &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    void reset();
    // A second descriptor of the same open file; invalid when none can be made.
    UniqueFd duplicate() const;
    // Hands the descriptor to a new owner (an FFmpeg context, a QFile).
    int release() { return std::exchange(m_fd, -1); }
    // Closes now, answering close(2)'s errno (0 when it went well): a late
    // write error on a network file system only shows here.
    int close();

private:
    int m_fd = -1;
};

// Files and folders that hold the user's data are readable by the user alone,
// whatever the umask: another local account must not learn what was on
// screen, when, or in which application. These helpers create them so and
// never follow a symbolic link planted where a new file is to go.
namespace privatefiles {

constexpr mode_t fileMode = 0600;
constexpr mode_t folderMode = 0700;

// Creates a new file at `path` (0600) and answers it open for writing
// (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC). Fails when anything already exists
// there, a symbolic link included.
Result<UniqueFd> createExclusive(const QString &path, int extraFlags = 0);

// Makes `path` exist as a folder. Every folder this creates, missing parents
// included, is 0700; folders that already exist are left as they are.
Result<void> makeFolder(const QString &path);

// makeFolder(), and `path` itself (one of ours) is tightened to 0700 when it
// is open to others.
Result<void> makePrivateFolder(const QString &path);

// Creates an empty 0600 file at `path` unless something is there already, so
// that whoever writes it later (SQLite, QSettings) keeps our mode; then
// tightens the existing file to 0600 when others could read it. A symbolic
// link is neither followed nor changed.
Result<void> ensurePrivateFile(const QString &path);

// Takes group and other permissions away from the regular file at `path`, if
// there is one (no link is followed). A missing file is not a failure.
Result<void> tighten(const QString &path, mode_t mode = fileMode);

// What went wrong with `path`, in a sentence: "<what> “path”: <reason>",
// where the reason names too long paths, names the system cannot encode and
// a folder that turned out to be a file in words a person can act on.
Failure describe(const QString &what, const QString &path, int error);

// The bytes of `path` for system calls, or a Failure when the name cannot be
// written on this system (not representable in its encoding) or is longer
// than the system allows.
Result<QByteArray> encodePath(const QString &path);

// rename(2) that never replaces what is at `to`: answers 0, or an errno value
// (EEXIST when the name is taken). Falls back to link and unlink on file
// systems without renameat2's RENAME_NOREPLACE.
int renameWithoutReplacing(const QByteArray &from, const QByteArray &to);
// The same with both names relative to the folder open as `folderFd`.
int renameWithoutReplacingAt(int folderFd, const QByteArray &from, const QByteArray &to);

} // namespace privatefiles

} // namespace kestrova
