#include "PersistenceController.h"

#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "store/DayBounds.h"
#include "store/SliceDeletion.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QThreadPool>
#include <QRegularExpression>
#include <QStandardPaths>

#include <map>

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

PersistenceController &PersistenceController::shared() {
    static PersistenceController *instance = [] {
        const QString path = defaultStorePath();
        auto opened = open(path);
        if (auto *error = std::get_if<QString>(&opened)) {
            fatalError(QStringLiteral("Unresolved error %1, {path = %2}").arg(*error, path));
        }
        return std::get<std::unique_ptr<PersistenceController>>(opened).release();
    }();
    return *instance;
}

std::variant<std::unique_ptr<PersistenceController>, QString>
PersistenceController::open(const QString &path, int busyTimeoutMs) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("The folder “%1” for the store could not be created.").arg(folder);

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

    // The first real read: a file that is not a database fails here, untouched.
    int version = 0;
    {
        sqlite::Statement statement(db.get(), "PRAGMA user_version");
        if (!statement.isValid() || statement.step() != SQLITE_ROW)
            return fail("read");
        version = int(statement.int64(0));
    }
    if (version > schemaVersion) {
        return QStringLiteral("The store was written by a newer version of Kestrova (schema %1, "
                              "this version knows %2).")
            .arg(version)
            .arg(schemaVersion);
    }

    {
        sqlite::Statement statement(db.get(), "PRAGMA journal_mode=WAL");
        if (!statement.isValid() || statement.step() != SQLITE_ROW)
            return fail("opened for writing");
    }
    // WAL with NORMAL sync: a commit survives a crash of the app; only a power
    // cut can take the last commits back, and the JPEG files stay on disk.
    sqlite::execute(db.get(), "PRAGMA synchronous=NORMAL");
    sqlite::execute(db.get(), "PRAGMA foreign_keys=ON");
    // A day of captures spans about 5 MB of pages; with SQLite's default 2 MB
    // cache every day query read them all again (3x slower). Used only as needed.
    sqlite::execute(db.get(), "PRAGMA cache_size=-8192");

    if (version < schemaVersion) {
        if (sqlite::execute(db.get(), "BEGIN IMMEDIATE") != SQLITE_OK)
            return fail("locked for its upgrade");
        for (int step = version; step < schemaVersion; ++step) {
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

    // Before anything looks for capture files without a row: a deletion cut
    // short must not have its files indexed again.
    if (Result<int> finished = SliceDeletion::finishInterrupted(db.get()); !finished)
        logLine(finished.failure().describe());

    return std::unique_ptr<PersistenceController>(new PersistenceController(path, std::move(db)));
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

Result<DeletionReport> PersistenceController::deleteSlices(const SliceSelection &selection) {
    Result<DeletionReport> report = SliceDeletion::run(m_path, selection);
    if (report && !report->sliceIds.empty())
        emit slicesDeleted(report->sliceIds);
    return report;
}

void PersistenceController::deleteSlicesInBackground(
    const SliceSelection &selection, std::function<void(const Result<DeletionReport> &)> done) {
    QPointer<PersistenceController> self(this);
    QThreadPool::globalInstance()->start([self, path = m_path, selection, done = std::move(done)] {
        Result<DeletionReport> report = SliceDeletion::run(path, selection);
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
    m_notificationToken =
        ScopedObserver(notifications::stopMovieExport, [this](const Notification &) {
            logLine(QStringLiteral("Received a request to stop exporting."));
            m_hasCanceledRequest.store(true);
        });
}

PersistenceController::~PersistenceController() = default;

void PersistenceController::saveScreenshot(const QUrl &url, const MediaTime &time,
                                           const std::optional<RunningApplication> &application) {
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
            return;
        }
        logLine(QStringLiteral("Finished saving screenshot"));
        emit slicesInserted(written);
    });
}

bool PersistenceController::writePending(QString *error, std::vector<Slice> *written) {
    sqlite3 *db = m_db.get();
    if (sqlite::execute(db, "BEGIN IMMEDIATE") != SQLITE_OK) {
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
    *error = sqlite::errorText(db);
    sqlite::execute(db, "ROLLBACK");
    return false;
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
