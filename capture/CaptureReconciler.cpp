#include "CaptureReconciler.h"

#include "capture/CaptureFiles.h"
#include "capture/CaptureOwner.h"
#include "capture/ScreenshotGrabber.h"
#include "foundation/Bookmark.h"
#include "foundation/Log.h"
#include "foundation/Preferences.h"
#include "foundation/PrivateFiles.h"
#include "store/PersistenceController.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The owner's mark in the capture `name` of the folder open as `folderFd`;
// nothing when it has none or cannot be read (then it is taken as before).
std::optional<QByteArray> markIn(int folderFd, const QByteArray &name) {
    const int fd =
        ::openat(folderFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    QByteArray head(captureowner::headBytes, Qt::Uninitialized);
    const ssize_t got = ::read(fd, head.data(), std::size_t(head.size()));
    ::close(fd);
    if (got <= 0)
        return std::nullopt;
    head.truncate(got);
    return captureowner::read(head);
}

} // namespace

Result<ReconcileReport> reconcileCaptureFolder(PersistenceController &store,
                                               const QString &captureFolder) {
    ReconcileReport report;
    report.captureFolder = captureFolder;
    const QByteArray encodedFolder = QFile::encodeName(captureFolder);
    DirHandle dir(::opendir(encodedFolder.constData()));
    if (!dir) {
        // No capture folder yet: nothing was ever captured there.
        if (errno == ENOENT)
            return report;
        return privatefiles::describe(QStringLiteral("The capture folder can’t be read:"),
                                      captureFolder, errno);
    }
    const int folderFd = ::dirfd(dir.get());

    std::vector<PersistenceController::FoundCapture> candidates;
    QStringList temporaries;
    errno = 0;
    while (const dirent *entry = ::readdir(dir.get())) {
        const QString name = QFile::decodeName(entry->d_name);
        const bool isTemporary = capturefiles::isTemporaryName(name);
        const std::optional<capturefiles::ParsedName> parsed =
            isTemporary ? std::nullopt : capturefiles::parse(name);
        if (!isTemporary && !parsed)
            continue;
        // Only plain files of ours: never a link, a folder or someone else's file.
        struct stat info {};
        if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        if (isTemporary) {
            if (::unlinkat(folderFd, entry->d_name, 0) == 0) {
                ++report.temporariesRemoved;
                temporaries.append(name);
            }
            continue;
        }
        // An empty file is not a capture we wrote (ours are renamed in place
        // only once complete); leave it alone.
        if (info.st_size == 0)
            continue;
        candidates.push_back(
            {QUrl::fromLocalFile(QDir(captureFolder).filePath(name)), parsed->second});
    }
    if (errno != 0)
        return privatefiles::describe(QStringLiteral("The capture folder can’t be read:"),
                                      captureFolder, errno);
    for (const QString &name : temporaries)
        logLine(QStringLiteral("Removed an unfinished capture: ") + name);

    Result<std::vector<QString>> known = store.indexedFileNames();
    if (!known)
        return known.failure();
    const QByteArray ownMark = captureowner::markOf(store.storePath());
    std::vector<PersistenceController::FoundCapture> missing;
    for (PersistenceController::FoundCapture &candidate : candidates) {
        if (std::binary_search(known->begin(), known->end(), candidate.url.fileName()))
            continue;
        const std::optional<QByteArray> owner =
            markIn(folderFd, QFile::encodeName(candidate.url.fileName()));
        if (owner && *owner != ownMark) {
            ++report.othersLeft; // another index's capture, sharing this folder
            continue;
        }
        missing.push_back(std::move(candidate));
    }
    if (report.othersLeft > 0)
        logLine(QStringLiteral("Left %1 capture file(s) of another Kestrova index alone: they "
                               "belong to another data folder that records into this one.")
                    .arg(report.othersLeft));
    // Oldest first, so that rows are in capture order like those of ticks.
    std::sort(missing.begin(), missing.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second < b.second : a.url.fileName() < b.url.fileName();
    });
    Result<int> indexed = store.indexFoundCaptures(missing);
    if (!indexed)
        return indexed.failure();
    report.indexed = *indexed;
    if (report.indexed > 0)
        logLine(QStringLiteral("Indexed %1 capture file(s) that had no entry in the index.")
                    .arg(report.indexed));
    return report;
}

void rebuildWhenIndexReplaced(PersistenceController &store, Preferences &preferences,
                              QObject *context, std::function<void(const Failure &)> tell) {
    QObject::connect(&store, &PersistenceController::indexReplaced, context,
                     [&store, &preferences, tell = std::move(tell)](
                         const Failure &notice, PersistenceController::IndexRebuild rebuild) {
                         Failure told = notice;
                         if (rebuild == PersistenceController::IndexRebuild::needed) {
                             Result<ReconcileReport> rebuilt =
                                 reconcileCaptures(store, preferences);
                             if (rebuilt)
                                 told.detail =
                                     QStringLiteral("%1 capture(s) were indexed again from their "
                                                    "files.")
                                         .arg(rebuilt->indexed);
                             else
                                 told.detail = rebuilt.failure().describe();
                             logLine(told.detail);
                         }
                         if (tell)
                             tell(told);
                     });
}

Result<ReconcileReport> reconcileCaptures(PersistenceController &store, Preferences &preferences) {
    const QByteArray bookmark =
        PreferenceField<QByteArray>(prefkeys::workingDirectoryBookmark, QByteArray(), preferences)
            .value();
    if (bookmark.isEmpty())
        return ReconcileReport{};
    // Resolved without renewing a stale bookmark: that is the tick's business.
    const Bookmark::Resolution resolution = Bookmark::resolve(bookmark);
    const auto *resolved = std::get_if<Bookmark::Resolved>(&resolution);
    if (resolved == nullptr)
        return ReconcileReport{}; // the first tick says what is wrong with it
    return reconcileCaptureFolder(
        store, QDir(resolved->folder.toLocalFile()).filePath(ScreenshotGrabber::captureFolderName));
}

} // namespace kestrova
