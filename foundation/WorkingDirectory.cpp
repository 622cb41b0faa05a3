#include "WorkingDirectory.h"

#include "Bookmark.h"
#include "Log.h"
#include "MainQueue.h"
#include "Preferences.h"

#include <QDir>
#include <QFile>

#include <map>
#include <mutex>
#include <unistd.h>

namespace kestrova {

std::optional<QUrl> resolveWorkingDirectory(const QByteArray &bookmark) {
    return resolveWorkingDirectory(bookmark, Preferences::standard());
}

std::optional<QUrl> resolveWorkingDirectory(const QByteArray &bookmark, Preferences &preferences) {
    Result<QUrl> folder = resolveWorkingFolder(bookmark, preferences);
    if (!folder)
        return std::nullopt;
    return std::move(folder).value();
}

namespace {
Failure plainFailure(const Bookmark::Failure &failure) {
    using Kind = Bookmark::Failure::Kind;
    switch (failure.kind) {
    case Kind::empty:
        return Failure{QStringLiteral("No folder for captures has been chosen.")};
    // These say all the resolver's own words say, so those are not added
    // after them: the reason would be told twice in one line.
    case Kind::gone:
        return Failure{QStringLiteral("The capture folder “%1” is gone (moved or deleted).")
                           .arg(failure.path)};
    case Kind::notAFolder:
        return Failure{QStringLiteral("The capture folder “%1” is now a file, not a folder.")
                           .arg(failure.path)};
    case Kind::replaced:
        return Failure{QStringLiteral("The folder at “%1” is not the capture folder you chose: "
                                      "another folder took its place. Choose it again if it is "
                                      "the right one.")
                           .arg(failure.path)};
    case Kind::unusableName:
        return Failure{failure.description};
    case Kind::damaged:
        break;
    }
    return Failure{
        QStringLiteral("The saved capture folder can’t be read; choose the folder again."),
        failure.description};
}
} // namespace

Result<QUrl> resolveWorkingFolder(const QByteArray &bookmark, Preferences &preferences) {
    const Bookmark::Resolution resolution = Bookmark::resolve(bookmark);
    if (const auto *failure = std::get_if<Bookmark::Failure>(&resolution)) {
        logLine(QStringLiteral("Error resolving bookmark: ") + failure->description);
        return plainFailure(*failure);
    }
    const auto &resolved = std::get<Bookmark::Resolved>(resolution);
    if (resolved.isStale) {
        logLine(QStringLiteral("Bookmark is stale, need to save a new one"));
        saveWorkingDirectoryBookmark(resolved.folder, preferences);
    }
    return resolved.folder;
}

void saveWorkingDirectoryBookmark(const QUrl &folder) {
    saveWorkingDirectoryBookmark(folder, Preferences::standard());
}

void saveWorkingDirectoryBookmark(const QUrl &folder, Preferences &preferences) {
    logLine(QStringLiteral("Saving bookmark data: ") + folder.toString());
    auto created = Bookmark::create(folder);
    if (const auto *failure = std::get_if<Bookmark::Failure>(&created)) {
        logLine(QStringLiteral("Error from bookmarking: ") + failure->description);
        return;
    }
    QByteArray bytes = std::get<QByteArray>(std::move(created));
    logLine(QStringLiteral("Turning this: ") + folder.toString());
    logLine(QStringLiteral("Saving bookmark data: %1 bytes").arg(bytes.size()));
    mainqueue::async([&preferences, bytes = std::move(bytes)] {
        preferences.setValue(prefkeys::workingDirectoryBookmark, bytes);
    });
}

namespace {
// Never destroyed: a worker's ScopedFolderAccess may close its opening while
// the statics are being torn down at exit.
struct Openings {
    std::mutex mutex;
    std::map<QString, int> counts; // guarded by mutex
};

Openings &openings() {
    static auto *instance = new Openings;
    return *instance;
}

QString accessKey(const QUrl &folder) {
    return QDir::cleanPath(folder.toLocalFile());
}
} // namespace

bool FolderAccess::start(const QUrl &folder) {
    if (!folder.isLocalFile())
        return false;
    const QString path = accessKey(folder);
    if (::access(QFile::encodeName(path).constData(), R_OK | W_OK | X_OK) != 0)
        return false;
    std::lock_guard lock(openings().mutex);
    ++openings().counts[path];
    return true;
}

void FolderAccess::stop(const QUrl &folder) {
    Openings &all = openings();
    std::lock_guard lock(all.mutex);
    auto it = all.counts.find(accessKey(folder));
    // Closing what was never opened does nothing, as with any unbalanced stop.
    if (it == all.counts.end())
        return;
    if (--it->second == 0)
        all.counts.erase(it);
}

int FolderAccess::openCount(const QUrl &folder) {
    Openings &all = openings();
    std::lock_guard lock(all.mutex);
    auto it = all.counts.find(accessKey(folder));
    return it == all.counts.end() ? 0 : it->second;
}

int FolderAccess::openCount() {
    Openings &all = openings();
    std::lock_guard lock(all.mutex);
    int total = 0;
    for (const auto &[path, count] : all.counts)
        total += count;
    return total;
}

bool startFolderAccessLogged(const QUrl &folder) {
    if (FolderAccess::start(folder))
        return true;
    logLine(QStringLiteral("Can't access security scoped resource"));
    logLine(QStringLiteral("Access denied for: ") + folder.toString());
    return false;
}

ScopedFolderAccess::ScopedFolderAccess(const QUrl &folder)
    : m_folder(folder) {}

ScopedFolderAccess::ScopedFolderAccess(ScopedFolderAccess &&other) noexcept
    : m_folder(std::exchange(other.m_folder, std::nullopt)) {}

ScopedFolderAccess &ScopedFolderAccess::operator=(ScopedFolderAccess &&other) noexcept {
    if (this != &other) {
        release();
        m_folder = std::exchange(other.m_folder, std::nullopt);
    }
    return *this;
}

ScopedFolderAccess::~ScopedFolderAccess() {
    release();
}

void ScopedFolderAccess::release() {
    if (m_folder)
        FolderAccess::stop(*m_folder);
    m_folder.reset();
}

} // namespace kestrova
