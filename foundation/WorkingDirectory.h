#pragma once

#include "foundation/Result.h"

#include <QByteArray>
#include <QUrl>

#include <optional>

namespace kestrova {

class Preferences;

// Turns the stored bookmark into the working folder. Writes the resolution
// error line and answers nothing when it cannot; a stale bookmark is answered
// at once and renewed through saveWorkingDirectoryBookmark. Opens no access.
// Safe to call from any thread.
std::optional<QUrl> resolveWorkingDirectory(const QByteArray &bookmark);
std::optional<QUrl> resolveWorkingDirectory(const QByteArray &bookmark, Preferences &preferences);

// resolveWorkingDirectory(), answering why no folder came back in words a
// person can act on ("No folder for captures has been chosen.").
Result<QUrl> resolveWorkingFolder(const QByteArray &bookmark, Preferences &preferences);

// Makes a new bookmark of `folder` and stores it under
// "workingDirectoryBookmark". The write happens later, on the main thread, in
// the order calls were made. Failures are logged and leave the stored
// bookmark as it was.
void saveWorkingDirectoryBookmark(const QUrl &folder);
void saveWorkingDirectoryBookmark(const QUrl &folder, Preferences &preferences);

// Access to the working folder, opened right before work in it and closed
// right after. Every granted start() must be followed by exactly one stop()
// of the same folder; the counts exist so that this can be checked. A folder
// that cannot be listed, read and written is refused.
class FolderAccess {
public:
    static bool start(const QUrl &folder);
    static void stop(const QUrl &folder);
    // Number of granted openings not yet closed, for one folder or for all.
    static int openCount(const QUrl &folder);
    static int openCount();
};

// start() with the refusal lines written, as the capture tick and the export
// do it: answers whether access was granted.
bool startFolderAccessLogged(const QUrl &folder);

// Holds one granted opening and closes it when it goes out of scope.
class ScopedFolderAccess {
public:
    ScopedFolderAccess() = default;
    explicit ScopedFolderAccess(const QUrl &folder); // takes over a granted opening
    ScopedFolderAccess(ScopedFolderAccess &&other) noexcept;
    ScopedFolderAccess &operator=(ScopedFolderAccess &&other) noexcept;
    ScopedFolderAccess(const ScopedFolderAccess &) = delete;
    ScopedFolderAccess &operator=(const ScopedFolderAccess &) = delete;
    ~ScopedFolderAccess();

    void release();

private:
    std::optional<QUrl> m_folder;
};

} // namespace kestrova
