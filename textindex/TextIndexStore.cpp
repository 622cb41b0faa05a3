#include "textindex/TextIndexStore.h"

#include "store/PersistenceController.h"

#include <QFile>

namespace kestrova::textindex {

QString rectText(const QRect &box) {
    return QStringLiteral("%1,%2,%3,%4")
        .arg(box.x())
        .arg(box.y())
        .arg(box.width())
        .arg(box.height());
}

std::optional<QRect> rectFromText(const QString &text) {
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].trimmed().toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    return QRect(values[0], values[1], values[2], values[3]);
}

Result<TextIndexStore> TextIndexStore::open(const QString &storePath) {
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(storePath).constData(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite::DatabaseHandle db(raw);
    if (opened != SQLITE_OK)
        return Failure{QStringLiteral("The capture index could not be opened for its text."),
                       sqlite::errorText(raw)};
    sqlite3_busy_timeout(db.get(), PersistenceController::defaultBusyTimeoutMs);
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite::execute(db.get(), "PRAGMA foreign_keys=ON");
    sqlite::execute(db.get(), "PRAGMA synchronous=NORMAL");
    sqlite::Statement version(db.get(), "PRAGMA user_version");
    if (!version.isValid() || version.step() != SQLITE_ROW ||
        version.int64(0) < firstSchemaWithText)
        return Failure{QStringLiteral("The capture index has no text index yet."),
                       sqlite::errorText(db.get())};
    return TextIndexStore(std::move(db));
}

Failure TextIndexStore::failure(const QString &message) const {
    return Failure{message, sqlite::errorText(m_db.get())};
}

Result<std::vector<UnreadSlice>> TextIndexStore::newestUnread(int limit) {
    sqlite::Statement statement(
        m_db.get(), "SELECT s.id, s.timestamp, sc.uri FROM slice s "
                    "LEFT JOIN screenshot sc ON sc.id = s.screenshot_id "
                    "WHERE s.text_state IS NULL ORDER BY s.timestamp DESC, s.id DESC LIMIT ?");
    if (!statement.isValid())
        return failure(QStringLiteral("The captures to read could not be listed."));
    statement.bind(1, qint64(limit));
    std::vector<UnreadSlice> slices;
    int status = SQLITE_ROW;
    while ((status = statement.step()) == SQLITE_ROW) {
        UnreadSlice slice{statement.int64(0), statement.optionalInt64(1), std::nullopt};
        if (auto uri = statement.optionalText(2))
            slice.file = QUrl(*uri);
        slices.push_back(std::move(slice));
    }
    if (status != SQLITE_DONE)
        return failure(QStringLiteral("The captures to read could not be listed."));
    return slices;
}

Result<qint64> TextIndexStore::unreadCount() {
    sqlite::Statement statement(m_db.get(), "SELECT count(*) FROM slice WHERE text_state IS NULL");
    if (!statement.isValid() || statement.step() != SQLITE_ROW)
        return failure(QStringLiteral("The captures to read could not be counted."));
    return statement.int64(0);
}

Result<void> TextIndexStore::markUnreadable(qint64 sliceId) {
    sqlite::Statement statement(m_db.get(), "UPDATE slice SET text_state = ? WHERE id = ?");
    statement.bind(1, qint64(TextState::unreadable)).bind(2, sliceId);
    if (statement.step() != SQLITE_DONE)
        return failure(QStringLiteral("A capture could not be marked as unreadable."));
    return Done{};
}

Result<void> TextIndexStore::recordReading(const UnreadSlice &slice, std::vector<PageLine> &lines) {
    sqlite3 *db = m_db.get();
    if (sqlite::execute(db, "BEGIN IMMEDIATE") != SQLITE_OK)
        return failure(QStringLiteral("The text of a capture could not be saved."));
    auto rollback = [&](const QString &message) {
        Failure why = failure(message);
        sqlite::execute(db, "ROLLBACK");
        for (PageLine &line : lines) {
            if (line.tagId < 0)
                line.tagId = 0;
        }
        return why;
    };
    sqlite::Statement mark(db, "UPDATE slice SET text_state = ? WHERE id = ?");
    mark.bind(1, qint64(TextState::read)).bind(2, slice.id);
    if (mark.step() != SQLITE_DONE)
        return rollback(QStringLiteral("The text of a capture could not be saved."));
    if (sqlite3_changes(db) == 0) {
        sqlite::execute(db, "ROLLBACK"); // deleted while it was being read
        return Done{};
    }

    const qint64 second = slice.timestamp.value_or(0);
    const qint64 base = second * tagIdsPerSecond;
    sqlite::Statement last(db, "SELECT coalesce(max(id), ?) FROM tag WHERE id >= ? AND id < ?");
    last.bind(1, base).bind(2, base).bind(3, base + tagIdsPerSecond);
    if (last.step() != SQLITE_ROW)
        return rollback(QStringLiteral("The text of a capture could not be saved."));
    qint64 next = last.int64(0) + 1;

    sqlite::Statement insert(db, "INSERT INTO tag(id, slice_id, rect, text, first_seen, last_seen) "
                                 "VALUES(?, ?, ?, ?, ?, ?)");
    sqlite::Statement stretch(db, "UPDATE tag SET first_seen = min(coalesce(first_seen, ?1), ?1), "
                                  "last_seen = max(coalesce(last_seen, ?1), ?1) WHERE id = ?2");
    std::vector<std::size_t> inserted;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        PageLine &line = lines[i];
        if (line.tagId != 0) {
            if (!slice.timestamp)
                continue;
            stretch.reset();
            stretch.bind(1, second).bind(2, line.tagId);
            if (stretch.step() != SQLITE_DONE)
                return rollback(QStringLiteral("The text of a capture could not be saved."));
            continue;
        }
        if (next >= base + tagIdsPerSecond)
            break; // more lines than a second's ids: the rest is not worth a failure
        // A line read once it had settled was on screen since an earlier
        // capture (or, read backwards, until a later one).
        std::optional<qint64> firstSeen = slice.timestamp;
        std::optional<qint64> lastSeen = slice.timestamp;
        if (slice.timestamp && line.alsoSeenAt) {
            firstSeen = std::min(*slice.timestamp, *line.alsoSeenAt);
            lastSeen = std::max(*slice.timestamp, *line.alsoSeenAt);
        }
        insert.reset();
        insert.bind(1, next)
            .bind(2, slice.id)
            .bind(3, rectText(line.line.box))
            .bind(4, line.line.text)
            .bind(5, firstSeen)
            .bind(6, lastSeen);
        if (insert.step() != SQLITE_DONE)
            return rollback(QStringLiteral("The text of a capture could not be saved."));
        line.tagId = -next; // final once committed
        ++next;
    }
    if (sqlite::execute(db, "COMMIT") != SQLITE_OK)
        return rollback(QStringLiteral("The text of a capture could not be saved."));
    for (PageLine &line : lines) {
        if (line.tagId < 0)
            line.tagId = -line.tagId;
    }
    return Done{};
}

} // namespace kestrova::textindex
