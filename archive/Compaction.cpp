#include "archive/Compaction.h"

#include "archive/ArchiveReader.h"
#include "archive/GatedArchive.h"
#include "foundation/InstalledHook.h"
#include "foundation/Log.h"
#include "foundation/PrivateFiles.h"
#include "foundation/TurboJpeg.h"
#include "store/SliceDeletion.h"
#include "store/Sqlite.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrova {

namespace {

// Never destroyed: a compaction may still run on its thread while the
// process ends.
InstalledHook<Compaction::Step> &stepHook() {
    static auto *installed = new InstalledHook<Compaction::Step>;
    return *installed;
}

void reach(Compaction::Step step) {
    stepHook().call(step);
}

Failure storeFailure(sqlite3 *db) {
    return Failure{QStringLiteral("The captures could not be compacted."), sqlite::errorText(db)};
}

// Compaction gives way to everything else on the machine: the recorder, the
// app, the user's own work.
void lowerToIdle() {
    sched_param param{};
    sched_setscheduler(0, SCHED_IDLE, &param);
    constexpr int whoProcess = 1, classIdle = 3, classShift = 13;
    syscall(SYS_ioprio_set, whoProcess, 0, classIdle << classShift);
}

Result<void> syncFolder(const QString &folder) {
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return privatefiles::describe(QStringLiteral("The capture folder"), folder, errno);
    UniqueFd owned(fd);
    if (::fsync(fd) != 0)
        return privatefiles::describe(QStringLiteral("The capture folder"), folder, errno);
    return {};
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Row {
    qint64 slice = 0;
    qint64 screenshot = 0;
    qint64 second = 0;
    QString uri;
    QString path;
    int frame = 0;
};

struct Picture {
    QString path; // one name of the file
    qint64 ms = 0;
    qint64 bytes = 0;
};

// The captures of one archive: one hour (or what is left of it) at one size.
struct Batch {
    std::vector<Row> rows;
    std::vector<Picture> pictures;
    std::map<std::pair<dev_t, ino_t>, int> frameOfFile;
    int width = 0;
    int height = 0;
    qint64 hourStart = 0;
};

class Run {
public:
    Run(sqlite3 *db, const Compaction::Options &options, Compaction::Report &report)
        : m_db(db)
        , m_options(options)
        , m_report(report) {}

    Result<void> all();

private:
    Result<void> hour(qint64 hourStart);
    // Answers a failure only for what must end the whole run.
    Result<void> compact(Batch &batch);
    Result<void> commit(const Batch &batch, const QString &archive, qint64 journalId,
                        std::vector<QString> *removable);
    void giveUp(const QString &archive, qint64 journalId);
    QString archiveName(const Batch &batch) const;

    sqlite3 *m_db;
    const Compaction::Options &m_options;
    Compaction::Report &m_report;
    TurboJpegHandle m_decompressor = makeJpegDecompressor();
    qint64 m_total = 0;
    qint64 m_done = 0;
};

constexpr const char *candidates =
    "FROM slice s JOIN screenshot sc ON sc.id = s.screenshot_id WHERE s.timestamp IS NOT NULL "
    "AND s.timestamp < ?1 AND s.text_state IS NOT NULL AND sc.archive IS NULL AND sc.uri IS NOT "
    "NULL";

Result<void> Run::all() {
    {
        sqlite::Statement count(m_db, (QByteArray("SELECT count(*) ") + candidates).constData());
        if (!count.isValid())
            return storeFailure(m_db);
        count.bind(1, m_options.before);
        if (count.step() != SQLITE_ROW)
            return storeFailure(m_db);
        m_total = count.int64(0);
    }
    sqlite::Statement next(
        m_db, (QByteArray("SELECT min(s.timestamp) ") + candidates + " AND s.timestamp >= ?2")
                  .constData());
    qint64 from = std::numeric_limits<qint64>::min();
    for (;;) {
        if (m_options.cancel != nullptr && m_options.cancel->load())
            return {};
        next.reset();
        next.bind(1, m_options.before).bind(2, from);
        if (next.step() != SQLITE_ROW)
            return storeFailure(m_db);
        if (next.isNull(0))
            return {};
        const qint64 oldest = next.int64(0);
        const qint64 hourStart = oldest - ((oldest % 3600) + 3600) % 3600;
        if (Result<void> done = hour(hourStart); !done)
            return done;
        from = hourStart + 3600;
    }
}

Result<void> Run::hour(qint64 hourStart) {
    std::vector<Row> rows;
    {
        sqlite::Statement select(m_db, (QByteArray("SELECT s.id, sc.id, s.timestamp, sc.uri ") +
                                        candidates +
                                        " AND s.timestamp >= ?2 AND s.timestamp < ?3 ORDER BY "
                                        "s.timestamp, s.id")
                                           .constData());
        select.bind(1, m_options.before).bind(2, hourStart).bind(3, hourStart + 3600);
        int status;
        while ((status = select.step()) == SQLITE_ROW)
            rows.push_back(
                Row{select.int64(0), select.int64(1), select.int64(2), select.text(3), {}, 0});
        if (status != SQLITE_DONE)
            return storeFailure(m_db);
    }
    Batch batch;
    batch.hourStart = hourStart;
    for (Row &row : rows) {
        const QUrl url(row.uri);
        if (!url.isLocalFile())
            continue;
        row.path = url.toLocalFile();
        struct stat info {};
        if (::stat(QFile::encodeName(row.path).constData(), &info) != 0) {
            logLine(QStringLiteral("Not compacting %1: %2")
                        .arg(row.path, QString::fromLocal8Bit(std::strerror(errno))));
            continue;
        }
        const std::pair<dev_t, ino_t> identity{info.st_dev, info.st_ino};
        if (auto known = batch.frameOfFile.find(identity); known != batch.frameOfFile.end()) {
            row.frame = known->second;
            batch.rows.push_back(row);
            continue;
        }
        const QByteArray jpeg = readFile(row.path);
        int width = 0, height = 0, subsampling = 0, colorspace = 0;
        if (tjDecompressHeader3(m_decompressor.get(),
                                reinterpret_cast<const unsigned char *>(jpeg.constData()),
                                static_cast<unsigned long>(jpeg.size()), &width, &height,
                                &subsampling, &colorspace) != 0 ||
            width % 2 != 0 || height % 2 != 0) {
            logLine(QStringLiteral("Not compacting %1: not a picture an archive can hold")
                        .arg(row.path));
            continue;
        }
        if (!batch.pictures.empty() && (width != batch.width || height != batch.height)) {
            if (Result<void> done = compact(batch); !done)
                return done;
            batch = Batch{};
            batch.hourStart = hourStart;
        }
        batch.width = width;
        batch.height = height;
        row.frame = int(batch.pictures.size());
        qint64 ms = row.second * 1000;
        if (!batch.pictures.empty() && ms <= batch.pictures.back().ms)
            ms = batch.pictures.back().ms + 1; // two files within one second
        batch.pictures.push_back(Picture{row.path, ms, qint64(info.st_size)});
        batch.frameOfFile.emplace(identity, row.frame);
        batch.rows.push_back(row);
    }
    if (batch.pictures.empty())
        return {};
    return compact(batch);
}

QString Run::archiveName(const Batch &batch) const {
    const QDir folder = QFileInfo(batch.pictures.front().path).absoluteDir();
    const QString stem =
        QStringLiteral("archive-") +
        QDateTime::fromSecsSinceEpoch(batch.hourStart).toString(QStringLiteral("yyyy-MM-dd-HH"));
    QString path = folder.filePath(stem + QStringLiteral(".mkv"));
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = folder.filePath(stem + QStringLiteral("-%1.mkv").arg(n));
    return path;
}

void Run::giveUp(const QString &archive, qint64 journalId) {
    ::unlink(QFile::encodeName(archive).constData());
    sqlite::Statement clear(m_db, "DELETE FROM archive_journal WHERE id = ?");
    clear.bind(1, journalId);
    clear.step();
}

Result<void> Run::compact(Batch &batch) {
    m_report.captures += qint64(batch.rows.size());
    m_report.files += qint64(batch.pictures.size());
    for (const Picture &picture : batch.pictures)
        m_report.bytesBefore += picture.bytes;
    if (m_options.dryRun) {
        m_done += qint64(batch.rows.size());
        if (m_options.progress)
            m_options.progress(m_done, m_total);
        return {};
    }
    auto undoCounts = [&] {
        m_report.captures -= qint64(batch.rows.size());
        m_report.files -= qint64(batch.pictures.size());
        for (const Picture &picture : batch.pictures)
            m_report.bytesBefore -= picture.bytes;
    };

    const QString archive = archiveName(batch);
    qint64 journalId = 0;
    {
        sqlite::Statement journal(m_db, "INSERT INTO archive_journal(path) VALUES(?)");
        journal.bind(1, archive);
        if (journal.step() != SQLITE_DONE) {
            undoCounts();
            return storeFailure(m_db);
        }
        journalId = sqlite3_last_insert_rowid(m_db);
    }
    reach(Compaction::Step::journalled);

    // Hours of photos or dense small text need more bits than hours of
    // terminals: the pictures under the target are written again with more
    // bits (the rest as before) a few times before the captures stay JPEG
    // files. The journal row stays throughout: a crash still removes the file.
    GatedArchive::Source source;
    source.count = int(batch.pictures.size());
    source.width = batch.width;
    source.height = batch.height;
    source.originMs = batch.hourStart * 1000;
    source.timeMs = [&batch](int index) {
        return batch.pictures[std::size_t(index)].ms;
    };
    source.picture = [&](int index) {
        return YuvPicture::fromJpeg(readFile(batch.pictures[std::size_t(index)].path),
                                    m_decompressor.get());
    };
    bool firstPass = true;
    std::size_t rowIndex = 0;
    GatedArchive::Hooks hooks;
    hooks.written = [&](int index) {
        reach(Compaction::Step::pictureWritten);
        if (!firstPass)
            return;
        // Progress in captures: a picture stands for every row using it.
        while (rowIndex < batch.rows.size() && batch.rows[rowIndex].frame <= index)
            ++rowIndex, ++m_done;
        if (m_options.progress)
            m_options.progress(m_done, m_total);
    };
    hooks.finished = [] {
        reach(Compaction::Step::archiveWritten);
    };
    hooks.retrying = [&](const QString &why) {
        firstPass = false;
        logLine(QStringLiteral("Writing the archive %1 again: %2").arg(archive, why));
    };
    GatedArchive::Stage failedAt{};
    Result<GatedArchive::Outcome> written =
        GatedArchive::write(archive, source, m_options.codec, hooks, &failedAt);
    // The archive's name must be on disk before rows point at it.
    if (written) {
        if (Result<void> synced = syncFolder(QFileInfo(archive).absolutePath()); !synced) {
            written = synced.failure();
            failedAt = GatedArchive::Stage::writing;
        }
    }
    if (!written && failedAt == GatedArchive::Stage::writing) {
        // The disk is full or the folder unwritable: no later archive would
        // fare better.
        giveUp(archive, journalId);
        undoCounts();
        return written.failure();
    }
    if (!written) {
        logLine(QStringLiteral("Gave up the archive %1: %2")
                    .arg(archive, written.failure().describe()));
        giveUp(archive, journalId);
        undoCounts();
        m_report.problems.push_back(written.failure());
        return {};
    }
    reach(Compaction::Step::archiveVerified);

    std::vector<QString> removable;
    if (Result<void> committed = commit(batch, archive, journalId, &removable); !committed) {
        giveUp(archive, journalId);
        undoCounts();
        return committed;
    }
    m_report.archives.push_back(archive);
    m_report.bytesAfter += QFileInfo(archive).size();
    reach(Compaction::Step::rowsCommitted);

    std::vector<QString> removed;
    for (const QString &path : removable) {
        if (std::optional<QString> error = SliceDeletion::unlinkCapture(path))
            logLine(QStringLiteral("Could not remove %1: %2").arg(path, *error));
        else
            removed.push_back(path);
        reach(Compaction::Step::fileRemoved);
    }
    sqlite::Statement clear(m_db, "DELETE FROM deletion_journal WHERE path = ?");
    for (const QString &path : removed) {
        clear.reset();
        clear.bind(1, path);
        clear.step();
    }
    reach(Compaction::Step::journalCleared);
    return {};
}

Result<void> Run::commit(const Batch &batch, const QString &archive, qint64 journalId,
                         std::vector<QString> *removable) {
    if (sqlite::execute(m_db, "BEGIN IMMEDIATE") != SQLITE_OK)
        return storeFailure(m_db);
    auto fail = [this] {
        Failure failure = storeFailure(m_db);
        sqlite::execute(m_db, "ROLLBACK");
        return failure;
    };
    sqlite::Statement point(m_db, "UPDATE screenshot SET archive = ?, frame = ? WHERE id = ? AND "
                                  "archive IS NULL");
    for (const Row &row : batch.rows) {
        point.reset();
        point.bind(1, archive).bind(2, qint64(row.frame)).bind(3, row.screenshot);
        if (point.step() != SQLITE_DONE)
            return fail();
    }
    // A file stays while a row still reads it: one taken in the same second
    // whose text is not read yet. Such rows share the second, which the
    // timestamp index finds.
    sqlite::Statement stillUsed(m_db, "SELECT 1 FROM slice s JOIN screenshot sc ON sc.id = "
                                      "s.screenshot_id WHERE s.timestamp = ? AND sc.uri = ? AND "
                                      "sc.archive IS NULL LIMIT 1");
    sqlite::Statement journal(m_db, "INSERT INTO deletion_journal(path) VALUES(?)");
    std::set<QString> seen;
    for (const Row &row : batch.rows) {
        if (!seen.insert(row.path).second)
            continue;
        stillUsed.reset();
        stillUsed.bind(1, row.second).bind(2, row.uri);
        const int status = stillUsed.step();
        if (status == SQLITE_ROW)
            continue;
        if (status != SQLITE_DONE)
            return fail();
        journal.reset();
        journal.bind(1, row.path);
        if (journal.step() != SQLITE_DONE)
            return fail();
        removable->push_back(row.path);
    }
    Result<qint64> digest = ArchiveReader::digestOf(archive);
    if (!digest) {
        sqlite::execute(m_db, "ROLLBACK");
        return digest.failure();
    }
    sqlite::Statement listed(m_db,
                             "INSERT INTO archive_file(path, frames, digest) VALUES(?, ?, ?)");
    listed.bind(1, archive).bind(2, qint64(batch.pictures.size())).bind(3, *digest);
    if (listed.step() != SQLITE_DONE)
        return fail();
    sqlite::Statement clear(m_db, "DELETE FROM archive_journal WHERE id = ?");
    clear.bind(1, journalId);
    if (clear.step() != SQLITE_DONE)
        return fail();
    if (sqlite::execute(m_db, "COMMIT") != SQLITE_OK)
        return fail();
    return {};
}

} // namespace

void Compaction::setStepHookForTesting(StepHook hook) {
    stepHook().install(std::move(hook));
}

QString Compaction::lockFilePath(const QString &storePath) {
    return storePath + QStringLiteral(".compaction.lock");
}

Result<Compaction::Report> Compaction::run(const QString &storePath, const Options &options) {
    const QString lockPath = lockFilePath(storePath);
    const int lockFd = ::open(QFile::encodeName(lockPath).constData(),
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, privatefiles::fileMode);
    if (lockFd < 0)
        return privatefiles::describe(QStringLiteral("The compaction lock"), lockPath, errno);
    UniqueFd lock(lockFd);
    // A dry run only reads: it neither waits for a compaction nor holds one
    // back (the Settings page estimates while the hourly run may be busy).
    if (!options.dryRun && ::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
        return Failure{QStringLiteral("Another compaction is running.")};
    if (options.idlePriority && !options.dryRun)
        lowerToIdle();

    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(storePath).constData(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite::DatabaseHandle handle(raw);
    if (opened != SQLITE_OK)
        return Failure{QStringLiteral("The index could not be opened."), sqlite::errorText(raw)};
    sqlite3_busy_timeout(handle.get(), 10000);

    Report report;
    Run run(handle.get(), options, report);
    if (Result<void> done = run.all(); !done)
        return done.failure();
    if (!options.dryRun)
        logLine(QStringLiteral("Compacted %1 captures from %2 files (%3 bytes) into %4 archives "
                               "(%5 bytes).")
                    .arg(report.captures)
                    .arg(report.files)
                    .arg(report.bytesBefore)
                    .arg(report.archives.size())
                    .arg(report.bytesAfter));
    return report;
}

} // namespace kestrova
