#include "store/IndexFile.h"

#include "foundation/Log.h"
#include "foundation/PrivateFiles.h"
#include "store/ArchiveIndex.h"
#include "store/SliceDeletion.h"
#include "store/SliceQueries.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <cerrno>
#include <iterator>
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
static_assert(std::size(migrations) == IndexFile::schemaVersion);

// The hour of a slice's capture time, rounded down also before 1970; the
// lowest key for a slice without a timestamp. "@SPAN(row)@" in a migration
// stands for it.
QByteArray spanOf(const QByteArray &row) {
    const QByteArray t = "CAST(" + row + ".timestamp AS INTEGER)";
    return "(CASE WHEN " + row + ".timestamp IS NULL THEN " +
           QByteArray::number(slicespans::noTimestampSpan) + " ELSE (" + t + " + (" + t +
           " < 0)) / " + QByteArray::number(slicespans::spanSeconds) + " - (" + t + " < 0) END)";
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

} // namespace

namespace {

IndexFile::OpenHook &openHook() {
    static IndexFile::OpenHook hook;
    return hook;
}

void reachOpenStep(IndexFile::OpenStep step) {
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
        reachOpenStep(IndexFile::OpenStep::journalModeBusy);
        QThread::msleep(10);
    }
}

} // namespace

void IndexFile::setOpenHook(OpenHook hook) {
    openHook() = std::move(hook);
}

Result<sqlite::DatabaseHandle> IndexFile::openConnection(const QString &path, int busyTimeoutMs) {
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite::DatabaseHandle db(raw);
    if (opened != SQLITE_OK)
        return Failure{
            QStringLiteral("The store could not be opened: %1").arg(sqlite::errorText(raw))};
    sqlite3_busy_timeout(db.get(), busyTimeoutMs);
    sqlite3_extended_result_codes(db.get(), 1);

    auto fail = [&](const char *what) {
        return Failure{QStringLiteral("The store could not be %1: %2")
                           .arg(QString::fromLatin1(what), sqlite::errorText(db.get()))};
    };
    auto tooNew = [](int version) {
        return Failure{QStringLiteral("The store was written by a newer version of Kestrova "
                                      "(schema %1, this version knows %2).")
                           .arg(version)
                           .arg(schemaVersion)};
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
            Failure error = version ? tooNew(*version) : fail("read");
            sqlite::execute(db.get(), "ROLLBACK");
            return error;
        }
        for (int step = *version; step < schemaVersion; ++step) {
            if (sqlite::execute(db.get(), migrationSql(step).constData()) != SQLITE_OK) {
                Failure error = fail("upgraded");
                sqlite::execute(db.get(), "ROLLBACK");
                return error;
            }
        }
        const QByteArray setVersion = "PRAGMA user_version=" + QByteArray::number(schemaVersion);
        if (sqlite::execute(db.get(), setVersion.constData()) != SQLITE_OK ||
            sqlite::execute(db.get(), "COMMIT") != SQLITE_OK) {
            Failure error = fail("upgraded");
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
    return std::move(db);
}

Result<IndexFile> IndexFile::open(const QString &path, int busyTimeoutMs) {
    const QString folder = QFileInfo(path).absolutePath();
    if (Result<void> made = privatefiles::makeFolder(folder); !made)
        return Failure{QStringLiteral("The folder “%1” for the store could not be created: %2")
                           .arg(folder, made.failure().describe())};
    // Every capture's time and application is in here. SQLite gives a new
    // file (and its -wal and -shm) the mode 0644 & ~umask, and its journal
    // files the mode of the database: an empty 0600 file made first (a valid
    // empty database) keeps all three private. Files of older versions are
    // tightened.
    if (Result<void> prepared = privatefiles::ensurePrivateFile(path); !prepared)
        return Failure{prepared.failure().describe()};
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        if (Result<void> tightened = privatefiles::tighten(path + QLatin1String(suffix));
            !tightened)
            return Failure{tightened.failure().describe()};
    }
    Result<sqlite::DatabaseHandle> connection = openConnection(path, busyTimeoutMs);
    if (!connection)
        return connection.failure();
    return IndexFile(path, std::move(connection).value(), busyTimeoutMs);
}

IndexFile::IndexFile(QString path, sqlite::DatabaseHandle db, int busyTimeoutMs)
    : m_path(std::move(path))
    , m_db(std::move(db))
    , m_busyTimeoutMs(busyTimeoutMs) {
    rememberIdentity();
}

Result<void> IndexFile::checkWritable() {
    Result<void> outcome;
    [&] {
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
    }();
    return outcome;
}

std::optional<IndexFile::Damage> IndexFile::findDamage(int status) {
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

IndexFile::Recovery IndexFile::recover(Damage damage) {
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

    const Recovery recovery{Failure{notice}, !restored};
    if (Result<void> prepared = privatefiles::ensurePrivateFile(m_path); !prepared) {
        logLine(prepared.failure().describe());
        return recovery;
    }
    Result<sqlite::DatabaseHandle> connection = openConnection(m_path, m_busyTimeoutMs);
    if (!connection) {
        logLine(connection.failure().describe());
        return recovery;
    }
    m_db = std::move(connection).value();
    rememberIdentity();
    return recovery;
}

void IndexFile::rememberIdentity() {
    struct stat info {};
    if (::stat(QFile::encodeName(m_path).constData(), &info) == 0)
        m_identity = FileIdentity{quint64(info.st_dev), quint64(info.st_ino)};
}

} // namespace kestrova
