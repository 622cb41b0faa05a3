#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <sqlite3.h>

namespace kestrova::sqlite {

struct DatabaseCloser {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using DatabaseHandle = std::unique_ptr<sqlite3, DatabaseCloser>;

// One prepared statement. Values are only ever bound, never spliced into SQL.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3 *db, const char *sql);

    bool isValid() const { return m_statement != nullptr; }
    sqlite3_stmt *handle() const { return m_statement.get(); }

    Statement &bind(int index, qint64 value);
    Statement &bind(int index, const QString &value);
    Statement &bind(int index, const std::optional<qint64> &value);
    Statement &bind(int index, const std::optional<QString> &value);
    Statement &bindNull(int index);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    void reset();

    bool isNull(int column) const;
    qint64 int64(int column) const;
    QString text(int column) const;
    // The column's UTF-8 bytes without a copy; valid until the next step or reset.
    QByteArray rawText(int column) const;
    std::optional<qint64> optionalInt64(int column) const;
    std::optional<QString> optionalText(int column) const;

private:
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> m_statement;
};

// The message of the last failure on `db`, with its result code.
QString errorText(sqlite3 *db);

// Runs SQL without results (pragmas, schema). Answers the SQLite result code.
int execute(sqlite3 *db, const char *sql);

} // namespace kestrova::sqlite
