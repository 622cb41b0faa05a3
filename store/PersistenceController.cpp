#include "PersistenceController.h"

#include "store/ArchiveIndex.h"

#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/PrivateFiles.h"
#include "store/DayBounds.h"
#include "store/SliceDeletion.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sys/stat.h>

namespace kestrova {

namespace {

// Each entry moves the schema from version (index) to version (index + 1).
// Existing stores are only ever extended, never rebuilt.
constexpr const char *migrations[] = {
    R"sql(
    CREATE TABLE screenshot (
        id INTEGER PRIMARY KEY,
        uri TEXT
    );
    CREATE TABLE metadata (
        id INTEGER PRIMARY KEY,
        active_application TEXT
    );
    CREATE TABLE slice (
        id INTEGER PRIMARY KEY,
        timestamp INTEGER,
        day TEXT,
        screenshot_id INTEGER REFERENCES screenshot(id),
        metadata_id INTEGER REFERENCES metadata(id)
    );
    CREATE INDEX slice_by_timestamp ON slice(timestamp);
    CREATE TABLE tag (
        id INTEGER PRIMARY KEY,
        slice_id INTEGER REFERENCES slice(id),
        rect TEXT,
        text TEXT
    );
    CREATE INDEX tag_by_slice ON tag(slice_id);
    )sql",
    // Captures per hour of capture time, kept by triggers: the scrubber finds
    // position i of years of captures from these few rows and one short read
    // of the index inside one hour, instead of holding every key in memory.
    // Slices without a timestamp count under the lowest key, so they come first.
    R"sql(
    CREATE TABLE slice_span (
        span INTEGER PRIMARY KEY,
        count INTEGER NOT NULL
    );
    CREATE TRIGGER slice_span_after_insert AFTER INSERT ON slice BEGIN
        INSERT INTO slice_span(span, count) VALUES (@SPAN(NEW)@, 1)
            ON CONFLICT(span) DO UPDATE SET count = count + 1;
    END;
    CREATE TRIGGER slice_span_after_delete AFTER DELETE ON slice BEGIN
        UPDATE slice_span SET count = count - 1 WHERE span = @SPAN(OLD)@;
        DELETE FROM slice_span WHERE span = @SPAN(OLD)@ AND count <= 0;
    END;
    CREATE TRIGGER slice_span_after_update AFTER UPDATE OF timestamp ON slice
        WHEN @SPAN(OLD)@ IS NOT @SPAN(NEW)@ BEGIN
        UPDATE slice_span SET count = count - 1 WHERE span = @SPAN(OLD)@;
        DELETE FROM slice_span WHERE span = @SPAN(OLD)@ AND count <= 0;
        INSERT INTO slice_span(span, count) VALUES (@SPAN(NEW)@, 1)
            ON CONFLICT(span) DO UPDATE SET count = count + 1;
    END;
    INSERT INTO slice_span(span, count)
        SELECT @SPAN(slice)@ AS key, count(*) FROM slice GROUP BY key;
    )sql",
    SliceDeletion::journalSchema,
    // Text found on the captures. `text_state` records per slice whether the
    // indexer has read it (1) or found it unreadable (2); unread slices sit in
    // a partial index so the indexer finds them without scanning. A tag is one
    // line of text: `first_seen`/`last_seen` bound the capture times over
    // which it stayed on screen unchanged, so a quiet screen adds no rows.
    // Tag ids carry their capture second (seconds * 65536 + n), which lets the
    // full-text index answer newest first and by time range without sorting.
    // Triggers keep the index in step with the tags, and a deleted slice takes
    // its tags, and so its text, with it.
    R"sql(
    ALTER TABLE slice ADD COLUMN text_state INTEGER;
    CREATE INDEX slice_text_unread ON slice(timestamp, id) WHERE text_state IS NULL;
    ALTER TABLE tag ADD COLUMN first_seen INTEGER;
    ALTER TABLE tag ADD COLUMN last_seen INTEGER;
    CREATE VIRTUAL TABLE tag_text USING fts5(
        text, content='tag', content_rowid='id', tokenize='unicode61 remove_diacritics 2');
    INSERT INTO tag_text(tag_text) VALUES('rebuild');
    CREATE TRIGGER tag_text_after_insert AFTER INSERT ON tag BEGIN
        INSERT INTO tag_text(rowid, text) VALUES (new.id, new.text);
    END;
    CREATE TRIGGER tag_text_after_delete AFTER DELETE ON tag BEGIN
        INSERT INTO tag_text(tag_text, rowid, text) VALUES ('delete', old.id, old.text);
    END;
    CREATE TRIGGER tag_text_after_update AFTER UPDATE OF id, text ON tag BEGIN
        INSERT INTO tag_text(tag_text, rowid, text) VALUES ('delete', old.id, old.text);
        INSERT INTO tag_text(rowid, text) VALUES (new.id, new.text);
    END;
    CREATE TRIGGER slice_tags_after_delete AFTER DELETE ON slice BEGIN
        DELETE FROM tag WHERE slice_id = old.id;
    END;
    )sql",
    // The text index gains lists of the words' first one, two and three
    // letters. Searching as one types asks for words by a short beginning;
    // without these lists the index merged the lists of every word with that
    // beginning (thousands of them over a year of captures) before it could
    // give its newest match. The text itself lives in `tag`, so the index is
    // rebuilt from it and nothing is lost; the triggers name the table and
    // keep working on the new one.
    R"sql(
    DROP TABLE tag_text;
    CREATE VIRTUAL TABLE tag_text USING fts5(
        text, content='tag', content_rowid='id', tokenize='unicode61 remove_diacritics 2',
        prefix='1 2 3');
    INSERT INTO tag_text(tag_text) VALUES('rebuild');
    )sql",
    archiveindex::schema,
};
static_assert(std::size(migrations) == PersistenceController::schemaVersion);

// The hour of a slice's capture time, rounded down also before 1970; the
// lowest key for a slice without a timestamp. "@SPAN(row)@" in a migration
// stands for it.
QByteArray spanOf(const QByteArray &row) {
    const QByteArray t = "CAST(" + row + ".timestamp AS INTEGER)";
    return "(CASE WHEN " + row + ".timestamp IS NULL THEN " +
           QByteArray::number(PersistenceController::noTimestampSpan) + " ELSE (" + t + " + (" + t +
           " < 0)) / " + QByteArray::number(PersistenceController::spanSeconds) + " - (" + t +
           " < 0) END)";
}

QByteArray migrationSql(int step) {
    static const QRegularExpression placeholder(QStringLiteral("@SPAN\\((\\w+)\\)@"));
    QString sql = QString::fromUtf8(migrations[step]);
    QString expanded;
    qsizetype from = 0;
    for (auto it = placeholder.globalMatch(sql); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        expanded += sql.mid(from, match.capturedStart() - from);
        expanded += QString::fromUtf8(spanOf(match.captured(1).toUtf8()));
        from = match.capturedEnd();
    }
    expanded += sql.mid(from);
    return expanded.toUtf8();
}

constexpr const char *selectSlices =
    "SELECT s.id, s.timestamp, s.day, sc.id, sc.uri, m.id, m.active_application "
    "FROM slice s "
    "LEFT JOIN screenshot sc ON sc.id = s.screenshot_id "
    "LEFT JOIN metadata m ON m.id = s.metadata_id ";

QString completeDayString(qint64 seconds) {
    const QDateTime local = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime();
    return QLocale().toString(local.date(), QLocale::LongFormat);
}

} // namespace

QString debugDateDescription(qint64 secondsSinceEpoch) {
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"));
}

QString Slice::debugDescription() const {
    auto orNil = [](const std::optional<QString> &value) {
        return value.value_or("nil");
    };
    return QStringLiteral("Slice(id: %1, timestamp: %2, day: %3, screenshot: %4, metadata: %5, "
                          "tags: %6)")
        .arg(id)
        .arg(timestamp ? debugDateDescription(*timestamp) : QStringLiteral("nil"))
        .arg(orNil(day))
        .arg(screenshotUrl() ? screenshotUrl()->toString() : QStringLiteral("nil"))
        .arg(metadata ? orNil(metadata->activeApplication) : QStringLiteral("nil"))
        .arg(tags.size());
}

QString PersistenceController::defaultStorePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Kestrova/Tessaly.sqlite");
}

namespace {
PersistenceController *sharedInstance = nullptr;
}

std::variant<PersistenceController *, QString> PersistenceController::openShared() {
    if (sharedInstance == nullptr) {
        auto opened = open(defaultStorePath());
        if (auto *error = std::get_if<QString>(&opened))
            return *error;
        sharedInstance = std::get<std::unique_ptr<PersistenceController>>(opened).release();
    }
    return sharedInstance;
}

PersistenceController &PersistenceController::shared() {
    auto opened = openShared();
    if (auto *error = std::get_if<QString>(&opened)) {
        fatalError(
            QStringLiteral("Unresolved error %1, {path = %2}").arg(*error, defaultStorePath()));
    }
    return *std::get<PersistenceController *>(opened);
}

Result<void> PersistenceController::checkWritable() {
    Result<void> outcome;
    mainqueue::sync([&] {
        sqlite3 *db = m_db.get();
        if (db == nullptr || sqlite3_db_readonly(db, "main") == 1) {
            outcome = Failure{QStringLiteral("The index of captures “%1” is read-only: captures "
                                             "could be saved but not listed.")
                                  .arg(m_path)};
            return;
        }
        if (sqlite::execute(db, "BEGIN IMMEDIATE") != SQLITE_OK) {
            const int status = sqlite3_extended_errcode(db);
            const QString error = sqlite::errorText(db);
            const int primary = status & 0xff;
            outcome = Failure{
                primary == SQLITE_BUSY || primary == SQLITE_LOCKED
                    ? QStringLiteral("The index of captures “%1” is locked by another "
                                     "program.")
                          .arg(m_path)
                : primary == SQLITE_READONLY
                    ? QStringLiteral("The index of captures “%1” is read-only: "
                                     "captures could be saved but not listed.")
                          .arg(m_path)
                    : QStringLiteral("The index of captures “%1” can’t be written.").arg(m_path),
                error};
            return;
        }
        sqlite::execute(db, "ROLLBACK");
    });
    return outcome;
}

namespace {

PersistenceController::OpenHook &openHook() {
    static PersistenceController::OpenHook hook;
    return hook;
}

void reachOpenStep(PersistenceController::OpenStep step) {
    if (openHook())
        openHook()(step);
}

std::optional<int> readUserVersion(sqlite3 *db) {
    sqlite::Statement statement(db, "PRAGMA user_version");
    if (!statement.isValid() || statement.step() != SQLITE_ROW)
        return std::nullopt;
    return int(statement.int64(0));
}

bool isBusy(int status) {
    const int primary = status & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Switching to WAL needs the database to itself for a moment; another process
// opening or creating the same index at once makes SQLite answer "busy"
// without waiting. Try again until the busy timeout has passed.
int setWalMode(sqlite3 *db, int busyTimeoutMs) {
    QElapsedTimer waited;
    waited.start();
    for (int attempt = 0;; ++attempt) {
        sqlite::Statement statement(db, "PRAGMA journal_mode=WAL");
        int status = statement.isValid() ? statement.step() : sqlite3_errcode(db);
        if (status == SQLITE_ROW) {
            if (statement.text(0).compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0)
                return SQLITE_OK;
            status = SQLITE_BUSY; // refused quietly: another connection has it open
        }
        if (!isBusy(status) || (attempt > 0 && waited.elapsed() > busyTimeoutMs))
            return status;
        statement = sqlite::Statement();
        reachOpenStep(PersistenceController::OpenStep::journalModeBusy);
        QThread::msleep(10);
    }
}

} // namespace

void PersistenceController::setOpenHook(OpenHook hook) {
    openHook() = std::move(hook);
}

std::variant<sqlite::DatabaseHandle, QString>
PersistenceController::openConnection(const QString &path, int busyTimeoutMs) {
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite::DatabaseHandle db(raw);
    if (opened != SQLITE_OK)
        return QStringLiteral("The store could not be opened: %1").arg(sqlite::errorText(raw));
    sqlite3_busy_timeout(db.get(), busyTimeoutMs);
    sqlite3_extended_result_codes(db.get(), 1);

    auto fail = [&](const char *what) {
        return QStringLiteral("The store could not be %1: %2")
            .arg(QString::fromLatin1(what), sqlite::errorText(db.get()));
    };
    auto tooNew = [](int version) {
        return QStringLiteral("The store was written by a newer version of Kestrova (schema %1, "
                              "this version knows %2).")
            .arg(version)
            .arg(schemaVersion);
    };

    // The first real read: a file that is not a database fails here, untouched.
    std::optional<int> version = readUserVersion(db.get());
    if (!version)
        return fail("read");
    if (*version > schemaVersion)
        return tooNew(*version);

    reachOpenStep(OpenStep::beforeJournalMode);
    if (setWalMode(db.get(), busyTimeoutMs) != SQLITE_OK)
        return fail("opened for writing");
    // WAL with NORMAL sync: a commit survives a crash of the app; only a power
    // cut can take the last commits back, and the JPEG files stay on disk.
    sqlite::execute(db.get(), "PRAGMA synchronous=NORMAL");
    sqlite::execute(db.get(), "PRAGMA foreign_keys=ON");
    // A day of captures spans about 5 MB of pages; with SQLite's default 2 MB
    // cache every day query read them all again (3x slower). Used only as needed.
    sqlite::execute(db.get(), "PRAGMA cache_size=-8192");

    if (*version < schemaVersion) {
        reachOpenStep(OpenStep::beforeUpgrade);
        if (sqlite::execute(db.get(), "BEGIN IMMEDIATE") != SQLITE_OK)
            return fail("locked for its upgrade");
        // Another process may have created or upgraded the store since the
        // version was read; only the version seen under the write lock counts.
        version = readUserVersion(db.get());
        if (!version || *version > schemaVersion) {
            QString error = version ? tooNew(*version) : fail("read");
            sqlite::execute(db.get(), "ROLLBACK");
            return error;
        }
        for (int step = *version; step < schemaVersion; ++step) {
            if (sqlite::execute(db.get(), migrationSql(step).constData()) != SQLITE_OK) {
                QString error = fail("upgraded");
                sqlite::execute(db.get(), "ROLLBACK");
                return error;
            }
        }
        const QByteArray setVersion = "PRAGMA user_version=" + QByteArray::number(schemaVersion);
        if (sqlite::execute(db.get(), setVersion.constData()) != SQLITE_OK ||
            sqlite::execute(db.get(), "COMMIT") != SQLITE_OK) {
            QString error = fail("upgraded");
            sqlite::execute(db.get(), "ROLLBACK");
            return error;
        }
    }
    // A compaction cut short before its rows pointed at the archive leaves
    // the captures as JPEG files: the half-made archive goes.
    if (Result<int> rolledBack = archiveindex::finishInterrupted(db.get()); !rolledBack)
        logLine(rolledBack.failure().describe());
    // Before anything looks for capture files without a row: a deletion cut
    // short must not have its files indexed again.
    if (Result<int> finished = SliceDeletion::finishInterrupted(db.get()); !finished)
        logLine(finished.failure().describe());
    return db;
}

std::variant<std::unique_ptr<PersistenceController>, QString>
PersistenceController::open(const QString &path, int busyTimeoutMs) {
    const QString folder = QFileInfo(path).absolutePath();
    if (Result<void> made = privatefiles::makeFolder(folder); !made)
        return QStringLiteral("The folder “%1” for the store could not be created: %2")
            .arg(folder, made.failure().describe());
    // Every capture's time and application is in here. SQLite gives a new
    // file (and its -wal and -shm) the mode 0644 & ~umask, and its journal
    // files the mode of the database: an empty 0600 file made first (a valid
    // empty database) keeps all three private. Files of older versions are
    // tightened.
    if (Result<void> prepared = privatefiles::ensurePrivateFile(path); !prepared)
        return prepared.failure().describe();
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        if (Result<void> tightened = privatefiles::tighten(path + QLatin1String(suffix));
            !tightened)
            return tightened.failure().describe();
    }
    auto connection = openConnection(path, busyTimeoutMs);
    if (auto *error = std::get_if<QString>(&connection))
        return *error;
    auto store = std::unique_ptr<PersistenceController>(
        new PersistenceController(path, std::move(std::get<sqlite::DatabaseHandle>(connection))));
    store->m_busyTimeoutMs = busyTimeoutMs;
    return store;
}

QStringList PersistenceController::applicationsSince(qint64 since) {
    QStringList names;
    mainqueue::sync([&] {
        sqlite::Statement statement(
            m_db.get(), "SELECT DISTINCT m.active_application FROM slice s JOIN metadata m ON "
                        "m.id = s.metadata_id WHERE s.timestamp >= ? AND m.active_application "
                        "IS NOT NULL ORDER BY m.active_application COLLATE NOCASE");
        if (!statement.isValid())
            return;
        statement.bind(1, since);
        while (statement.step() == SQLITE_ROW)
            names.append(statement.text(0));
    });
    names.removeAll(QStringLiteral("None Found"));
    return names;
}

std::vector<QString> PersistenceController::dropPending(const SliceSelection &selection) {
    std::vector<QString> removed;
    // Pending captures have no row yet, so only a span of time can cover them.
    if (!selection.ids.empty())
        return removed;
    mainqueue::sync([&] {
        auto covered = [&](const Slice &slice) {
            return slice.timestamp && (!selection.from || *slice.timestamp >= *selection.from) &&
                   (!selection.to || *slice.timestamp < *selection.to);
        };
        std::vector<Slice> dropped;
        std::vector<Slice> kept;
        for (Slice &slice : m_pending)
            (covered(slice) ? dropped : kept).push_back(std::move(slice));
        m_pending = std::move(kept);
        for (const Slice &slice : dropped) {
            const std::optional<QUrl> url = slice.screenshotUrl();
            if (!url || !url->isLocalFile())
                continue;
            // A file another capture still uses stays (as for written rows).
            const QString uri = url->toString(QUrl::FullyEncoded);
            bool used = std::any_of(m_pending.begin(), m_pending.end(), [&](const Slice &other) {
                return other.screenshotUrl() == url;
            });
            if (!used && m_db) {
                sqlite::Statement statement(m_db.get(),
                                            "SELECT 1 FROM screenshot WHERE uri = ? LIMIT 1");
                statement.bind(1, uri);
                // Unknown counts as used: keeping a file is the safe mistake.
                used = !statement.isValid() || statement.step() != SQLITE_DONE;
            }
            if (used)
                continue;
            const QString path = url->toLocalFile();
            if (std::optional<QString> error = SliceDeletion::unlinkCapture(path))
                logLine(QStringLiteral("Could not remove %1: %2").arg(path, *error));
            else
                removed.push_back(path);
        }
    });
    return removed;
}

Result<DeletionReport> PersistenceController::deleteSlices(const SliceSelection &selection) {
    const std::vector<QString> droppedFiles = dropPending(selection);
    Result<DeletionReport> report = SliceDeletion::run(m_path, selection);
    if (report) {
        report->files.insert(report->files.end(), droppedFiles.begin(), droppedFiles.end());
        if (!report->sliceIds.empty())
            emit slicesDeleted(report->sliceIds);
    }
    return report;
}

void PersistenceController::deleteSlicesInBackground(
    const SliceSelection &selection, std::function<void(const Result<DeletionReport> &)> done) {
    QPointer<PersistenceController> self(this);
    std::vector<QString> droppedFiles = dropPending(selection);
    QThreadPool::globalInstance()->start([self, path = m_path, selection, done = std::move(done),
                                          droppedFiles = std::move(droppedFiles)] {
        Result<DeletionReport> report = SliceDeletion::run(path, selection);
        if (report)
            report->files.insert(report->files.end(), droppedFiles.begin(), droppedFiles.end());
        mainqueue::async([self, report = std::move(report), done] {
            if (self && report && !report->sliceIds.empty())
                emit self->slicesDeleted(report->sliceIds);
            if (done)
                done(report);
        });
    });
}

void PersistenceController::announceSlicesDeleted(const std::vector<qint64> &ids) {
    if (!ids.empty())
        emit slicesDeleted(ids);
}

PersistenceController::PersistenceController(QString path, sqlite::DatabaseHandle db)
    : m_path(std::move(path))
    , m_db(std::move(db)) {
    rememberIdentity();
    m_notificationToken =
        ScopedObserver(notifications::stopMovieExport, [this](const Notification &) {
            logLine(QStringLiteral("Received a request to stop exporting."));
            m_hasCanceledRequest.store(true);
        });
}

PersistenceController::~PersistenceController() = default;

void PersistenceController::saveScreenshot(const QUrl &url, const MediaTime &time,
                                           const std::optional<RunningApplication> &application) {
    (void)recordScreenshot(url, time, application);
}

Result<void>
PersistenceController::recordScreenshot(const QUrl &url, const MediaTime &time,
                                        const std::optional<RunningApplication> &application) {
    Result<void> outcome;
    mainqueue::sync([&] {
        logLine(QStringLiteral("Saving screenshot"));
        logLine(QStringLiteral("Timestamp: ") + time.description());
        const qint64 seconds = time.timescale == 0 ? 0 : time.value / time.timescale;
        logLine(QStringLiteral("Converted date: ") + debugDateDescription(seconds));

        Slice slice;
        slice.timestamp = seconds;
        slice.day = completeDayString(seconds);
        const QString name = application && !application->localizedName.isEmpty()
                                 ? application->localizedName
                                 : QStringLiteral("None Found");
        logLine(QStringLiteral("Acitve app is: ") + name);
        slice.metadata = Metadata{0, name};
        slice.screenshot = Screenshot{0, url};
        logLine(QStringLiteral("Slice to save is: ") + slice.debugDescription());

        m_pending.push_back(std::move(slice));
        QString error;
        std::vector<Slice> written;
        if (!writePending(&error, &written)) {
            logLine(QStringLiteral("Unexpected error: ") + error);
            outcome = Failure{QStringLiteral("The screenshot was saved, but the index of captures "
                                             "can’t be written; it will be added once it can."),
                              error};
            return;
        }
        logLine(QStringLiteral("Finished saving screenshot"));
        emit slicesInserted(written);
    });
    return outcome;
}

bool PersistenceController::writePending(QString *error, std::vector<Slice> *written) {
    // A file deleted or replaced under us is noticed before writing into it;
    // damage SQLite only finds while writing is noticed after.
    if (std::optional<Damage> damage = findDamage(SQLITE_OK))
        recoverIndex(*damage);
    int status = SQLITE_OK;
    if (writePendingOnce(error, written, &status))
        return true;
    if (std::optional<Damage> damage = findDamage(status)) {
        recoverIndex(*damage);
        return writePendingOnce(error, written, &status);
    }
    return false;
}

bool PersistenceController::writePendingOnce(QString *error, std::vector<Slice> *written,
                                             int *status) {
    sqlite3 *db = m_db.get();
    if (db == nullptr) {
        *error = QStringLiteral("the index could not be opened again after it was lost");
        *status = SQLITE_CANTOPEN;
        return false;
    }
    if (sqlite::execute(db, "BEGIN IMMEDIATE") != SQLITE_OK) {
        *status = sqlite3_extended_errcode(db);
        *error = sqlite::errorText(db);
        return false;
    }
    sqlite::Statement insertScreenshot(db, "INSERT INTO screenshot(uri) VALUES(?)");
    sqlite::Statement insertMetadata(db, "INSERT INTO metadata(active_application) VALUES(?)");
    sqlite::Statement insertSlice(
        db, "INSERT INTO slice(timestamp, day, screenshot_id, metadata_id) VALUES(?, ?, ?, ?)");
    bool ok = insertScreenshot.isValid() && insertMetadata.isValid() && insertSlice.isValid();

    *written = m_pending;
    for (Slice &slice : *written) {
        if (!ok)
            break;
        std::optional<qint64> screenshotId;
        std::optional<qint64> metadataId;
        if (slice.screenshot) {
            std::optional<QString> uri;
            if (slice.screenshot->uri)
                uri = slice.screenshot->uri->toString(QUrl::FullyEncoded);
            insertScreenshot.reset();
            insertScreenshot.bind(1, uri);
            ok = insertScreenshot.step() == SQLITE_DONE;
            slice.screenshot->id = sqlite3_last_insert_rowid(db);
            screenshotId = slice.screenshot->id;
        }
        if (ok && slice.metadata) {
            insertMetadata.reset();
            insertMetadata.bind(1, slice.metadata->activeApplication);
            ok = insertMetadata.step() == SQLITE_DONE;
            slice.metadata->id = sqlite3_last_insert_rowid(db);
            metadataId = slice.metadata->id;
        }
        if (ok) {
            insertSlice.reset();
            insertSlice.bind(1, slice.timestamp)
                .bind(2, slice.day)
                .bind(3, screenshotId)
                .bind(4, metadataId);
            ok = insertSlice.step() == SQLITE_DONE;
            slice.id = sqlite3_last_insert_rowid(db);
        }
    }
    if (ok && sqlite::execute(db, "COMMIT") == SQLITE_OK) {
        m_pending.clear();
        return true;
    }
    *status = sqlite3_extended_errcode(db);
    *error = sqlite::errorText(db);
    sqlite::execute(db, "ROLLBACK");
    return false;
}

std::optional<PersistenceController::Damage> PersistenceController::findDamage(int status) {
    struct stat info {};
    if (::stat(QFile::encodeName(m_path).constData(), &info) != 0) {
        if (errno == ENOENT)
            return Damage::deleted;
        return std::nullopt; // e.g. the disk went away: not something to rebuild
    }
    if (quint64(info.st_dev) != m_identity.device || quint64(info.st_ino) != m_identity.inode)
        return Damage::replaced;
    const int primary = status & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        return Damage::damaged;
    if (status != SQLITE_OK && m_db) {
        // A file truncated or overwritten under SQLite may read as a smaller
        // or empty database rather than fail: the tables are then gone.
        sqlite::Statement probe(m_db.get(),
                                "SELECT count(*) FROM sqlite_master WHERE name = 'slice'");
        const int probed = probe.isValid() ? probe.step() : sqlite3_extended_errcode(m_db.get());
        if (probed == SQLITE_ROW && probe.int64(0) == 0)
            return Damage::damaged;
        if ((probed & 0xff) == SQLITE_CORRUPT || (probed & 0xff) == SQLITE_NOTADB)
            return Damage::damaged;
    }
    return std::nullopt;
}

namespace {

QString asideSuffix(const char *what) {
    return QStringLiteral(".%1-%2").arg(
        QLatin1String(what),
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

// Moves `path` and its -wal and -shm to `path + suffix` (+ "-wal", "-shm"),
// never replacing anything. Answers the new name of the main file, if moved.
std::optional<QString> moveAside(const QString &path, const QString &suffix) {
    std::optional<QString> moved;
    for (const char *part : {"", "-wal", "-shm"}) {
        const QString from = path + QLatin1String(part);
        const QString to = path + suffix + QLatin1String(part);
        if (privatefiles::renameWithoutReplacing(QFile::encodeName(from), QFile::encodeName(to)) !=
            0)
            continue;
        // Whatever stood at the index's name may hold captures' times too.
        (void)privatefiles::tighten(to);
        if (*part == '\0')
            moved = to;
    }
    return moved;
}

} // namespace

void PersistenceController::recoverIndex(Damage damage) {
    const QString file = QFileInfo(m_path).fileName();
    QString notice;
    bool restored = false;
    if (damage == Damage::deleted && m_db) {
        // The deleted file is still open here: copy everything it held into
        // a new file and put that in its place.
        const QString copy = m_path + asideSuffix("restoring");
        (void)privatefiles::ensurePrivateFile(copy); // VACUUM INTO takes an empty file
        sqlite::Statement vacuum(m_db.get(), "VACUUM INTO ?");
        vacuum.bind(1, copy);
        if (vacuum.isValid() && vacuum.step() == SQLITE_DONE) {
            vacuum = sqlite::Statement();
            // Closing checkpoints into the deleted file and removes the -wal
            // by name, so it must happen before anything new is at that name.
            m_db.reset();
            // Journal files left at the old name belong to the deleted index.
            moveAside(m_path, asideSuffix("deleted"));
            restored = privatefiles::renameWithoutReplacing(QFile::encodeName(copy),
                                                            QFile::encodeName(m_path)) == 0;
            if (!restored)
                QFile::remove(copy);
        }
    }
    m_db.reset();
    if (restored) {
        notice = QStringLiteral("The index of captures (%1) was deleted while Kestrova was "
                                "running. Kestrova put back the copy it still had open; nothing "
                                "was lost.")
                     .arg(file);
    } else if (damage == Damage::deleted) {
        moveAside(m_path, asideSuffix("deleted"));
        notice = QStringLiteral("The index of captures (%1) was deleted while Kestrova was "
                                "running. A new index is being built from the capture files; "
                                "which application was in use is lost for earlier captures.")
                     .arg(file);
    } else {
        const char *how = damage == Damage::replaced ? "replaced" : "damaged";
        const std::optional<QString> aside = moveAside(m_path, asideSuffix(how));
        notice = QStringLiteral("The index of captures (%1) was %2 while Kestrova was running. "
                                "%3A new index is being built from the capture files; which "
                                "application was in use is lost for earlier captures.")
                     .arg(file, QLatin1String(how),
                          aside ? QStringLiteral("The old file was kept as “%1”. ")
                                      .arg(QFileInfo(*aside).fileName())
                                : QString());
    }
    logLine(notice);

    if (Result<void> prepared = privatefiles::ensurePrivateFile(m_path); !prepared) {
        logLine(prepared.failure().describe());
        return;
    }
    auto connection = openConnection(m_path, m_busyTimeoutMs);
    if (auto *error = std::get_if<QString>(&connection)) {
        logLine(*error);
        return;
    }
    m_db = std::move(std::get<sqlite::DatabaseHandle>(connection));
    rememberIdentity();
    // Told once this save is over, so that whoever rebuilds the rows does not
    // write into the index in the middle of it.
    QMetaObject::invokeMethod(
        this,
        [this, notice, restored] {
            emit indexReplaced(Failure{notice},
                               restored ? IndexRebuild::notNeeded : IndexRebuild::needed);
        },
        Qt::QueuedConnection);
}

void PersistenceController::rememberIdentity() {
    struct stat info {};
    if (::stat(QFile::encodeName(m_path).constData(), &info) == 0)
        m_identity = FileIdentity{quint64(info.st_dev), quint64(info.st_ino)};
}

Result<void> PersistenceController::writePendingNow() {
    Result<void> outcome;
    mainqueue::sync([&] {
        if (m_pending.empty())
            return;
        QString error;
        std::vector<Slice> written;
        if (!writePending(&error, &written)) {
            outcome = Failure{QStringLiteral("The index of captures can’t be written."), error};
            return;
        }
        logLine(QStringLiteral("Finished saving screenshot"));
        emit slicesInserted(written);
    });
    return outcome;
}

Result<std::vector<QString>> PersistenceController::indexedFileNames() {
    Result<std::vector<QString>> outcome{std::vector<QString>()};
    mainqueue::sync([&] {
        sqlite::Statement statement(m_db.get(), "SELECT uri FROM screenshot WHERE uri IS NOT NULL");
        if (!statement.isValid()) {
            outcome = Failure{QStringLiteral("The index of captures can’t be read."),
                              sqlite::errorText(m_db.get())};
            return;
        }
        std::vector<QString> names;
        int status = SQLITE_ROW;
        while ((status = statement.step()) == SQLITE_ROW) {
            // Capture names are plain ASCII, so the encoded URL's last part
            // is the name itself; no URL parsing for each of a million rows.
            const QByteArray uri = statement.rawText(0);
            const qsizetype slash = uri.lastIndexOf('/');
            names.push_back(QString::fromUtf8(uri.mid(slash + 1)));
        }
        if (status != SQLITE_DONE) {
            outcome = Failure{QStringLiteral("The index of captures can’t be read."),
                              sqlite::errorText(m_db.get())};
            return;
        }
        // Pending captures get their rows with the next save; they count as known.
        for (const Slice &slice : m_pending) {
            if (slice.screenshot && slice.screenshot->uri)
                names.push_back(slice.screenshot->uri->fileName());
        }
        std::sort(names.begin(), names.end());
        outcome = std::move(names);
    });
    return outcome;
}

Result<int> PersistenceController::indexFoundCaptures(const std::vector<FoundCapture> &found) {
    Result<int> outcome{0};
    if (found.empty())
        return outcome;
    mainqueue::sync([&] {
        std::vector<Slice> slices;
        slices.reserve(found.size());
        for (const FoundCapture &capture : found) {
            Slice slice;
            slice.timestamp = capture.second;
            slice.day = completeDayString(capture.second);
            slice.metadata = Metadata{0, std::nullopt};
            slice.screenshot = Screenshot{0, capture.url};
            slices.push_back(std::move(slice));
        }
        // Written together with whatever is pending, in one transaction.
        const size_t pendingBefore = m_pending.size();
        m_pending.insert(m_pending.end(), slices.begin(), slices.end());
        QString error;
        std::vector<Slice> written;
        if (!writePending(&error, &written)) {
            m_pending.resize(pendingBefore);
            outcome = Failure{QStringLiteral("The index of captures can’t be written."), error};
            return;
        }
        outcome = int(found.size());
        emit slicesInserted(written);
    });
    return outcome;
}

int PersistenceController::pendingCount() const {
    int count = 0;
    mainqueue::sync([&] { count = int(m_pending.size()); });
    return count;
}

std::vector<Slice> PersistenceController::runSliceQuery(sqlite::Statement &statement,
                                                        qint64 expectedRows) {
    std::vector<Slice> result;
    result.reserve(size_t(std::max<qint64>(expectedRows, 0)));
    // A day's rows share their day string and a handful of application names:
    // share one copy of each instead of decoding it again for every row.
    QByteArray lastDayBytes;
    QString lastDay;
    std::map<QByteArray, QString> applications;
    int status = SQLITE_ROW;
    while ((status = statement.step()) == SQLITE_ROW) {
        Slice slice;
        slice.id = statement.int64(0);
        slice.timestamp = statement.optionalInt64(1);
        if (!statement.isNull(2)) {
            const QByteArray bytes = statement.rawText(2);
            if (bytes != lastDayBytes) {
                lastDayBytes = QByteArray(bytes.constData(), bytes.size());
                lastDay = QString::fromUtf8(lastDayBytes);
            }
            slice.day = lastDay;
        }
        if (!statement.isNull(3)) {
            Screenshot screenshot{statement.int64(3), std::nullopt};
            if (!statement.isNull(4))
                // Tolerant parsing is about twice as fast; the text is what we wrote.
                screenshot.uri = QUrl(QString::fromUtf8(statement.rawText(4)), QUrl::TolerantMode);
            slice.screenshot = std::move(screenshot);
        }
        if (!statement.isNull(5)) {
            Metadata metadata{statement.int64(5), std::nullopt};
            if (!statement.isNull(6)) {
                const QByteArray bytes = statement.rawText(6);
                auto it = applications.find(bytes);
                if (it == applications.end())
                    it = applications
                             .emplace(QByteArray(bytes.constData(), bytes.size()),
                                      QString::fromUtf8(bytes))
                             .first;
                metadata.activeApplication = it->second;
            }
            slice.metadata = std::move(metadata);
        }
        result.push_back(std::move(slice));
    }
    if (status != SQLITE_DONE)
        throw std::runtime_error(sqlite::errorText(m_db.get()).toStdString());
    return result;
}

std::vector<Slice> PersistenceController::fetchSlices(const QDateTime &date) {
    Result<std::vector<Slice>> fetched = fetchSlicesReportingFailure(date);
    return fetched ? std::move(fetched).value() : std::vector<Slice>{};
}

Result<std::vector<Slice>>
PersistenceController::fetchSlicesReportingFailure(const QDateTime &date) {
    const qint64 start = startOfDay(date).toSecsSinceEpoch();
    const qint64 end = endOfDay(date).toSecsSinceEpoch();
    logLine(QStringLiteral("Performing fetch for slices request"));
    std::vector<Slice> result;
    std::optional<QString> failure;
    mainqueue::sync([&] {
        try {
            const QByteArray sql = QByteArray(selectSlices) +
                                   "WHERE s.timestamp IS NOT NULL AND s.timestamp >= ? AND "
                                   "s.timestamp <= ? ORDER BY s.timestamp ASC";
            sqlite::Statement statement(m_db.get(), sql.constData());
            if (!statement.isValid())
                throw std::runtime_error(sqlite::errorText(m_db.get()).toStdString());
            statement.bind(1, start).bind(2, end);
            // Counting first (index only) spares a day's worth of regrowing.
            sqlite::Statement count(m_db.get(), "SELECT count(*) FROM slice WHERE timestamp IS "
                                                "NOT NULL AND timestamp >= ? AND timestamp <= ?");
            count.bind(1, start).bind(2, end);
            result = runSliceQuery(statement, count.step() == SQLITE_ROW ? count.int64(0) : 0);
        } catch (const std::exception &error) {
            failure = QString::fromUtf8(error.what());
            logLine(QStringLiteral("Error occured while working on slice: ") + *failure);
            result.clear();
        }
    });
    logLine(QStringLiteral("We found: %1 to return").arg(result.size()));
    if (failure) {
        return Failure{QStringLiteral("The index of captures %1 could not be read.")
                           .arg(QDir::toNativeSeparators(m_path)),
                       *failure};
    }
    return result;
}

std::vector<Slice> PersistenceController::slices(std::optional<qint64> since, Order order) {
    std::vector<Slice> result;
    mainqueue::sync([&] {
        QByteArray sql = selectSlices;
        if (since)
            sql += "WHERE s.timestamp >= ? ";
        sql += order == Order::oldestFirst ? "ORDER BY s.timestamp ASC, s.id ASC"
                                           : "ORDER BY s.timestamp DESC, s.id DESC";
        sqlite::Statement statement(m_db.get(), sql.constData());
        if (!statement.isValid())
            return;
        if (since)
            statement.bind(1, *since);
        try {
            result = runSliceQuery(statement);
        } catch (const std::exception &error) {
            logLine(QStringLiteral("Error occured while working on slice: ") +
                    QString::fromUtf8(error.what()));
        }
    });
    return result;
}

qint64 PersistenceController::countSlices(std::optional<qint64> since) {
    qint64 count = 0;
    mainqueue::sync([&] {
        sqlite::Statement statement(m_db.get(), since ? "SELECT count(*) FROM slice WHERE "
                                                        "timestamp >= ?"
                                                      : "SELECT count(*) FROM slice");
        if (!statement.isValid())
            return;
        if (since)
            statement.bind(1, *since);
        if (statement.step() == SQLITE_ROW)
            count = statement.int64(0);
    });
    return count;
}

std::optional<Slice> PersistenceController::slice(qint64 id) {
    std::optional<Slice> found;
    mainqueue::sync([&] {
        const QByteArray sql = QByteArray(selectSlices) + "WHERE s.id = ?";
        sqlite::Statement statement(m_db.get(), sql.constData());
        if (!statement.isValid())
            return;
        statement.bind(1, id);
        try {
            std::vector<Slice> rows = runSliceQuery(statement);
            if (!rows.empty())
                found = std::move(rows.front());
        } catch (const std::exception &) {
        }
    });
    return found;
}

std::vector<PersistenceController::DaySummary>
PersistenceController::daySummaries(std::optional<qint64> since) {
    std::vector<DaySummary> days;
    mainqueue::sync([&] {
        QByteArray sql = "SELECT COALESCE(day, 'Not finding a day') AS key, count(*), "
                         "max(timestamp) AS newest FROM slice ";
        if (since)
            sql += "WHERE timestamp >= ? ";
        sql += "GROUP BY key ORDER BY newest IS NULL, newest DESC, key ASC";
        sqlite::Statement statement(m_db.get(), sql.constData());
        if (!statement.isValid())
            return;
        if (since)
            statement.bind(1, *since);
        while (statement.step() == SQLITE_ROW) {
            days.push_back(DaySummary{statement.optionalText(0).value_or(QString()),
                                      statement.int64(1), statement.optionalInt64(2)});
        }
    });
    return days;
}

} // namespace kestrova

namespace kestrova {

namespace {

// sliceSpans() on `db`; nothing when a read fails. Reading stops once the
// spans read hold `limit` captures.
std::optional<std::vector<PersistenceController::SliceSpan>>
readSpans(sqlite3 *db, std::optional<qint64> since,
          qint64 limit = std::numeric_limits<qint64>::max()) {
    using Controller = PersistenceController;
    std::vector<Controller::SliceSpan> spans;
    qint64 after = Controller::noTimestampSpan;
    if (since) {
        // Only the span `since` falls in is partly in range: count it from the index.
        const qint64 first = Controller::spanOf(since);
        sqlite::Statement partial(db, "SELECT count(*) FROM slice WHERE timestamp >= ? AND "
                                      "timestamp < ?");
        if (!partial.isValid())
            return std::nullopt;
        partial.bind(1, *since).bind(2, (first + 1) * Controller::spanSeconds);
        if (partial.step() != SQLITE_ROW)
            return std::nullopt;
        if (const qint64 count = partial.int64(0); count > 0)
            spans.push_back({first, count});
        after = first;
    }
    sqlite::Statement statement(
        db, since ? "SELECT span, count FROM slice_span WHERE span > ? ORDER BY span"
                  : "SELECT span, count FROM slice_span WHERE span >= ? ORDER BY span");
    if (!statement.isValid())
        return std::nullopt;
    statement.bind(1, after);
    qint64 total = spans.empty() ? 0 : spans.front().count;
    int status = SQLITE_ROW;
    while (total < limit && (status = statement.step()) == SQLITE_ROW) {
        if (const qint64 count = statement.int64(1); count > 0) {
            spans.push_back({statement.int64(0), count});
            total += count;
        }
    }
    if (status != SQLITE_DONE && status != SQLITE_ROW)
        return std::nullopt;
    return spans;
}

} // namespace

qint64 PersistenceController::spanOf(std::optional<qint64> timestamp) {
    if (!timestamp)
        return noTimestampSpan;
    // Rounded down, as the store's triggers do.
    const qint64 t = *timestamp;
    return t >= 0 ? t / spanSeconds : (t + 1) / spanSeconds - 1;
}

qint64 PersistenceController::countSlicesUpTo(std::optional<qint64> since, qint64 limit) {
    qint64 count = 0;
    mainqueue::sync([&] {
        // From the hourly counts: a few rows, however long the range.
        sqlite::execute(m_db.get(), "BEGIN");
        if (auto read = readSpans(m_db.get(), since, limit)) {
            for (const SliceSpan &span : *read)
                count += span.count;
        }
        sqlite::execute(m_db.get(), "COMMIT");
    });
    return std::min(count, limit);
}

std::vector<PersistenceController::SliceSpan>
PersistenceController::sliceSpans(std::optional<qint64> since) {
    std::vector<SliceSpan> spans;
    mainqueue::sync([&] {
        // One read transaction: the partial first span and the others agree.
        sqlite::execute(m_db.get(), "BEGIN");
        if (auto read = readSpans(m_db.get(), since))
            spans = std::move(*read);
        else
            logLine(QStringLiteral("Error occured while working on slice: ") +
                    sqlite::errorText(m_db.get()));
        sqlite::execute(m_db.get(), "COMMIT");
    });
    return spans;
}

std::variant<PersistenceController::SliceSpanSnapshot, QString>
PersistenceController::readSliceSpans(const QString &storePath, std::optional<qint64> since) {
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(storePath).constData(), &raw,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite::DatabaseHandle db(raw);
    if (opened != SQLITE_OK)
        return sqlite::errorText(raw);
    sqlite3_busy_timeout(db.get(), defaultBusyTimeoutMs);
    // One read transaction: the newest id and the spans come from one snapshot.
    if (sqlite::execute(db.get(), "BEGIN") != SQLITE_OK)
        return sqlite::errorText(db.get());
    SliceSpanSnapshot snapshot;
    {
        sqlite::Statement newest(db.get(), "SELECT coalesce(max(id), 0) FROM slice");
        if (!newest.isValid() || newest.step() != SQLITE_ROW)
            return sqlite::errorText(db.get());
        snapshot.newestId = newest.int64(0);
    }
    auto spans = readSpans(db.get(), since);
    if (!spans)
        return sqlite::errorText(db.get());
    snapshot.spans = std::move(*spans);
    sqlite::execute(db.get(), "COMMIT");
    return snapshot;
}

std::optional<Slice> PersistenceController::sliceInSpan(qint64 span, std::optional<qint64> since,
                                                        qint64 offset) {
    std::optional<Slice> found;
    mainqueue::sync([&] {
        // The index on timestamp holds the ids in order too: the offset is a
        // walk over at most one span's entries, never a sort.
        const bool untimed = span == noTimestampSpan;
        const QByteArray sql =
            QByteArray(selectSlices) +
            (untimed ? "WHERE s.id = (SELECT id FROM slice WHERE timestamp IS NULL "
                       "ORDER BY id LIMIT 1 OFFSET ?)"
                     : "WHERE s.id = (SELECT id FROM slice WHERE timestamp >= ? AND timestamp < ? "
                       "ORDER BY timestamp, id LIMIT 1 OFFSET ?)");
        sqlite::Statement statement(m_db.get(), sql.constData());
        if (!statement.isValid())
            return;
        if (untimed) {
            statement.bind(1, offset);
        } else {
            const qint64 start = span * spanSeconds;
            statement.bind(1, since ? std::max(start, *since) : start)
                .bind(2, start + spanSeconds)
                .bind(3, offset);
        }
        try {
            std::vector<Slice> rows = runSliceQuery(statement);
            if (!rows.empty())
                found = std::move(rows.front());
        } catch (const std::exception &error) {
            logLine(QStringLiteral("Error occured while working on slice: ") +
                    QString::fromUtf8(error.what()));
        }
    });
    return found;
}

} // namespace kestrova
