#include "archive/CaptureBytes.h"

#include "foundation/CaptureFileLimits.h"
#include "foundation/Log.h"

#include "archive/ArchiveReader.h"
#include "foundation/TurboJpeg.h"
#include "store/PersistenceController.h"

#include "foundation/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>
#include <list>
#include <memory>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::capturebytes {

namespace {

// Scrubbing moves within one hour, now and then across its edge: two open
// archives serve both without holding more than two decoders.
constexpr std::size_t openArchives = 2;

struct OpenArchive {
    QString path;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    std::unique_ptr<ArchiveReader> reader;
};

struct ThreadState {
    QString storePath;
    sqlite::DatabaseHandle db;
    std::list<OpenArchive> archives; // most recently used first
    TurboJpegHandle compressor;
};

ThreadState &state() {
    thread_local ThreadState local;
    return local;
}

Failure unreadable(const QString &path) {
    return Failure{QStringLiteral("The screenshot “%1” can't be read.").arg(path)};
}

std::mutex storePathMutex;
QString chosenStorePath; // guarded by storePathMutex

QString standardStorePath() {
    std::lock_guard lock(storePathMutex);
    return chosenStorePath.isEmpty() ? PersistenceController::defaultStorePath() : chosenStorePath;
}

Result<sqlite3 *> index(const QString &storePath) {
    ThreadState &local = state();
    const QString wanted = storePath.isEmpty() ? standardStorePath() : storePath;
    if (local.db && local.storePath == wanted)
        return local.db.get();
    local.db.reset();
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(wanted).constData(), &raw,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite::DatabaseHandle handle(raw);
    if (opened != SQLITE_OK)
        return Failure{QStringLiteral("The index could not be read."), sqlite::errorText(raw)};
    sqlite3_busy_timeout(raw, 3000);
    local.db = std::move(handle);
    local.storePath = wanted;
    return local.db.get();
}

// The reader of `path`, opened again when the file was replaced (an archive
// rewritten without a deleted capture).
Result<ArchiveReader *> reader(const QString &path) {
    ThreadState &local = state();
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return Failure{QStringLiteral("The archive “%1” is missing.").arg(path)};
    for (auto it = local.archives.begin(); it != local.archives.end(); ++it) {
        if (it->path != path)
            continue;
        if (it->device == info.st_dev && it->inode == info.st_ino &&
            it->modified.tv_sec == info.st_mtim.tv_sec &&
            it->modified.tv_nsec == info.st_mtim.tv_nsec) {
            local.archives.splice(local.archives.begin(), local.archives, it);
            return local.archives.front().reader.get();
        }
        local.archives.erase(it);
        break;
    }
    // Bytes that changed since the archive was written are damage, even
    // where the decoder would make a picture of them.
    if (local.db) {
        Result<std::optional<qint64>> recorded = archiveindex::recordedDigest(local.db.get(), path);
        if (recorded && recorded->has_value()) {
            Result<qint64> digest = ArchiveReader::digestOf(path);
            if (!digest)
                return digest.failure();
            if (*digest != **recorded)
                return Failure{QStringLiteral("The archive “%1” is damaged.").arg(path),
                               QStringLiteral("its bytes changed since it was written")};
        }
    }
    Result<std::unique_ptr<ArchiveReader>> opened = ArchiveReader::open(path);
    if (!opened)
        return opened.failure();
    local.archives.push_front(
        OpenArchive{path, info.st_dev, info.st_ino, info.st_mtim, std::move(opened).value()});
    while (local.archives.size() > openArchives)
        local.archives.pop_back();
    return local.archives.front().reader.get();
}

} // namespace

Result<std::optional<ArchivedFrame>> archivedFrame(const QString &path, const QString &storePath) {
    Result<sqlite3 *> db = index(storePath);
    if (!db)
        return db.failure();
    return archiveindex::lookup(*db, QUrl::fromLocalFile(path));
}

Result<QByteArray> read(const QString &path, const QString &storePath) {
    if (path.isEmpty())
        return unreadable(path);
    if (QFileInfo::exists(path)) {
        // Never read whole: a huge file named like a capture is refused.
        Result<QByteArray> bytes = capturelimits::readFile(path);
        if (!bytes) {
            logLine(bytes.failure().message);
            return unreadable(path);
        }
        if (bytes->isEmpty())
            return unreadable(path);
        return bytes;
    }
    Result<YuvPicture> picture = archivedPicture(path, storePath);
    if (!picture)
        return picture.failure();
    ThreadState &local = state();
    if (!local.compressor)
        local.compressor = makeJpegCompressor();
    return picture->toJpeg(local.compressor.get(), madeJpegQuality);
}

Result<YuvPicture> archivedPicture(const QString &path, const QString &storePath) {
    Result<std::optional<ArchivedFrame>> where = archivedFrame(path, storePath);
    if (!where)
        return where.failure();
    if (!where->has_value())
        return unreadable(path);
    const ArchivedFrame &frame = **where;
    Result<ArchiveReader *> archive = reader(frame.archive);
    if (!archive)
        return archive.failure();
    return (*archive)->picture(frame.frame);
}

Result<QString> shareableFile(const QString &path, const QString &storePath,
                              const QString &folder) {
    if (QFileInfo::exists(path))
        return path;
    Result<QByteArray> bytes = read(path, storePath);
    if (!bytes)
        return bytes.failure();
    const QString into = folder.isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
                                   QStringLiteral("/kestrova/captures")
                             : folder;
    if (Result<void> made = privatefiles::makePrivateFolder(into); !made)
        return made.failure();
    const QString target = QDir(into).filePath(QFileInfo(path).fileName());
    const QString partial = target + QStringLiteral(".partial");
    ::unlink(QFile::encodeName(partial).constData());
    Result<UniqueFd> created = privatefiles::createExclusive(partial);
    if (!created)
        return created.failure();
    QFile file;
    if (!file.open(created->release(), QIODevice::WriteOnly, QFileDevice::AutoCloseHandle) ||
        file.write(*bytes) != bytes->size() || !file.flush())
        return privatefiles::describe(QStringLiteral("The copy of the screenshot"), target, errno);
    file.close();
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) !=
        0)
        return privatefiles::describe(QStringLiteral("The copy of the screenshot"), target, errno);
    return target;
}

void setStorePath(const QString &storePath) {
    std::lock_guard lock(storePathMutex);
    chosenStorePath = storePath;
}

void forgetOpenArchives() {
    ThreadState &local = state();
    local.archives.clear();
    local.db.reset();
    local.storePath.clear();
}

QString locationText(const std::optional<QUrl> &file, const QString &storePath) {
    if (!file)
        return QStringLiteral("-");
    if (!file->isLocalFile())
        return file->toString();
    const QString path = file->toLocalFile();
    if (QFileInfo::exists(path))
        return path;
    Result<std::optional<ArchivedFrame>> where = archivedFrame(path, storePath);
    if (!where || !where->has_value())
        return path;
    return QStringLiteral("%1 frame %2").arg((*where)->archive).arg((*where)->frame);
}

} // namespace kestrova::capturebytes
