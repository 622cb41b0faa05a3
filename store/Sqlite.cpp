#include "Sqlite.h"

namespace kestrova::sqlite {

Statement::Statement(sqlite3 *db, const char *sql) {
    // A store whose index was lost and could not be opened again has none.
    if (db == nullptr)
        return;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) ==
        SQLITE_OK)
        m_statement.reset(statement);
}

Statement &Statement::bind(int index, qint64 value) {
    sqlite3_bind_int64(handle(), index, value);
    return *this;
}

Statement &Statement::bind(int index, const QString &value) {
    const QByteArray utf8 = value.toUtf8();
    sqlite3_bind_text(handle(), index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement &Statement::bind(int index, const std::optional<qint64> &value) {
    return value ? bind(index, *value) : bindNull(index);
}

Statement &Statement::bind(int index, const std::optional<QString> &value) {
    return value ? bind(index, *value) : bindNull(index);
}

Statement &Statement::bindNull(int index) {
    sqlite3_bind_null(handle(), index);
    return *this;
}

int Statement::step() {
    return sqlite3_step(handle());
}

void Statement::reset() {
    sqlite3_reset(handle());
    sqlite3_clear_bindings(handle());
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(handle(), column) == SQLITE_NULL;
}

qint64 Statement::int64(int column) const {
    return sqlite3_column_int64(handle(), column);
}

QString Statement::text(int column) const {
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(handle(), column));
    return QString::fromUtf8(data, sqlite3_column_bytes(handle(), column));
}

QByteArray Statement::rawText(int column) const {
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(handle(), column));
    return QByteArray::fromRawData(data, sqlite3_column_bytes(handle(), column));
}

std::optional<qint64> Statement::optionalInt64(int column) const {
    if (isNull(column))
        return std::nullopt;
    return int64(column);
}

std::optional<QString> Statement::optionalText(int column) const {
    if (isNull(column))
        return std::nullopt;
    return text(column);
}

QString errorText(sqlite3 *db) {
    if (db == nullptr)
        return QStringLiteral("out of memory");
    return QStringLiteral("%1 (SQLite code %2)")
        .arg(QString::fromUtf8(sqlite3_errmsg(db)))
        .arg(sqlite3_extended_errcode(db));
}

int execute(sqlite3 *db, const char *sql) {
    if (db == nullptr)
        return SQLITE_MISUSE;
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

} // namespace kestrova::sqlite
