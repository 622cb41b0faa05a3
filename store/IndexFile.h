#pragma once

#include "foundation/Result.h"
#include "store/Sqlite.h"

#include <QString>

#include <functional>
#include <optional>

namespace kestrova {

// The capture index as a file: opening it private and in WAL mode, bringing
// its schema up to date, and noticing when the file was deleted, replaced
// or damaged while open, then putting a new one (or the deleted one, from
// the copy still open) in its place. One connection; it belongs to the
// thread of whoever owns the IndexFile.
class IndexFile {
public:
    static constexpr int schemaVersion = 6;
    static constexpr int defaultBusyTimeoutMs = 3000;

    // Points of opening where tests step in to force the races of two
    // processes opening one index (a hook set for the whole process).
    enum class OpenStep {
        beforeJournalMode, // the schema version has been read, unlocked
        journalModeBusy,   // switching to WAL found the index busy; retrying
        beforeUpgrade,     // about to take the write lock to create or upgrade
    };
    using OpenHook = std::function<void(OpenStep)>;
    static void setOpenHook(OpenHook hook);

    // Opens (creating if needed) the index at `path`, its folder 0700 and its
    // files 0600. Never deletes or overwrites an existing file it cannot
    // use; answers why instead.
    static Result<IndexFile> open(const QString &path, int busyTimeoutMs = defaultBusyTimeoutMs);
    // A connection of its own to the index at `path` (created and upgraded
    // as open() does), for work on another thread.
    static Result<sqlite::DatabaseHandle> openConnection(const QString &path, int busyTimeoutMs);

    IndexFile(IndexFile &&) noexcept = default;
    IndexFile &operator=(IndexFile &&) noexcept = default;

    const QString &path() const { return m_path; }
    // Null after a recovery that could not open a new index.
    sqlite3 *db() const { return m_db.get(); }

    // Whether a capture could be written now: the index is not read-only and
    // not locked by another program.
    Result<void> checkWritable();

    enum class Damage { deleted, replaced, damaged };
    // Whether the file is no longer the one opened, or is broken; `status`
    // is the result of the last write (SQLITE_OK before writing).
    std::optional<Damage> findDamage(int status);

    struct Recovery {
        Failure notice; // what happened, in words for the user
        // Whether the rows must be built again from the capture files (a
        // deleted index put back from the open copy keeps them).
        bool rebuildNeeded = true;
    };
    // Keeps what is at the index's name aside under a name saying what
    // happened ("Tessaly.sqlite.damaged-20261217-101500") and goes on with a
    // new index, or the deleted one put back.
    Recovery recover(Damage damage);

private:
    IndexFile(QString path, sqlite::DatabaseHandle db, int busyTimeoutMs);
    void rememberIdentity();

    QString m_path;
    sqlite::DatabaseHandle m_db;
    int m_busyTimeoutMs = defaultBusyTimeoutMs;
    struct FileIdentity {
        quint64 device = 0;
        quint64 inode = 0;
    };
    FileIdentity m_identity;
};

} // namespace kestrova
