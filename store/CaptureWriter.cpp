#include "store/CaptureWriter.h"

#include "foundation/Log.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

namespace kestrova {

namespace {
QString completeDayString(qint64 seconds) {
    const QDateTime local = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime();
    return QLocale().toString(local.date(), QLocale::LongFormat);
}
} // namespace

CaptureWriter::CaptureWriter(IndexFile &file, RecoveryListener recovered)
    : m_file(file)
    , m_recovered(std::move(recovered)) {}

Slice CaptureWriter::captureSlice(const QUrl &url, const MediaTime &time,
                                  const std::optional<RunningApplication> &application) {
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
    return slice;
}

Slice CaptureWriter::foundSlice(const QUrl &url, qint64 second) {
    Slice slice;
    slice.timestamp = second;
    slice.day = completeDayString(second);
    slice.metadata = Metadata{0, std::nullopt};
    slice.screenshot = Screenshot{0, url};
    return slice;
}

Result<std::vector<Slice>> CaptureWriter::write(std::vector<Slice> slices, bool keepOnFailure) {
    const size_t pendingBefore = m_pending.size();
    m_pending.insert(m_pending.end(), std::make_move_iterator(slices.begin()),
                     std::make_move_iterator(slices.end()));
    auto recover = [this](IndexFile::Damage damage) {
        const IndexFile::Recovery recovery = m_file.recover(damage);
        if (m_recovered)
            m_recovered(recovery);
    };
    // A file deleted or replaced under us is noticed before writing into it;
    // damage SQLite only finds while writing is noticed after.
    if (std::optional<IndexFile::Damage> damage = m_file.findDamage(SQLITE_OK))
        recover(*damage);
    int status = SQLITE_OK;
    Result<std::vector<Slice>> written = writeOnce(&status);
    if (!written) {
        if (std::optional<IndexFile::Damage> damage = m_file.findDamage(status)) {
            recover(*damage);
            written = writeOnce(&status);
        }
    }
    if (!written && !keepOnFailure)
        m_pending.resize(pendingBefore);
    return written;
}

Result<std::vector<Slice>> CaptureWriter::writeOnce(int *status) {
    sqlite3 *db = m_file.db();
    if (db == nullptr) {
        *status = SQLITE_CANTOPEN;
        return Failure{QString(),
                       QStringLiteral("the index could not be opened again after it was lost")};
    }
    auto failed = [&] {
        *status = sqlite3_extended_errcode(db);
        return Failure{QString(), sqlite::errorText(db)};
    };
    if (sqlite::execute(db, "BEGIN IMMEDIATE") != SQLITE_OK)
        return failed();
    sqlite::Statement insertScreenshot(db, "INSERT INTO screenshot(uri) VALUES(?)");
    sqlite::Statement insertMetadata(db, "INSERT INTO metadata(active_application) VALUES(?)");
    sqlite::Statement insertSlice(
        db, "INSERT INTO slice(timestamp, day, screenshot_id, metadata_id) VALUES(?, ?, ?, ?)");
    bool ok = insertScreenshot.isValid() && insertMetadata.isValid() && insertSlice.isValid();

    std::vector<Slice> written = m_pending;
    for (Slice &slice : written) {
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
        return written;
    }
    Failure failure = failed();
    sqlite::execute(db, "ROLLBACK");
    return failure;
}

std::vector<QString> CaptureWriter::pendingFileNames() const {
    std::vector<QString> names;
    for (const Slice &slice : m_pending) {
        if (slice.screenshot && slice.screenshot->uri)
            names.push_back(slice.screenshot->uri->fileName());
    }
    return names;
}

std::vector<QString> CaptureWriter::dropPending(const SliceSelection &selection) {
    std::vector<QString> removed;
    // Pending captures have no row yet, so only a span of time can cover them.
    if (!selection.ids.empty())
        return removed;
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
        bool used = std::any_of(m_pending.begin(), m_pending.end(),
                                [&](const Slice &other) { return other.screenshotUrl() == url; });
        if (!used && m_file.db()) {
            sqlite::Statement statement(m_file.db(),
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
    return removed;
}

} // namespace kestrova
