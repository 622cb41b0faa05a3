#pragma once

#include "foundation/MediaTime.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Result.h"
#include "store/Slice.h"
#include "store/Sqlite.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kestrova {

// Owner of the capture index: one SQLite file ("Tessaly.sqlite") in
// $XDG_DATA_HOME/Kestrova. All reads and writes happen on the main thread;
// saveScreenshot and fetchSlices may be called from any thread and then run
// synchronously on the main thread.
class PersistenceController : public QObject {
    Q_OBJECT
public:
    static constexpr int schemaVersion = 1;
    static constexpr int defaultBusyTimeoutMs = 3000;

    // The application-wide store, opened on first use. A store that cannot be
    // opened ends the process with a message naming the file.
    static PersistenceController &shared();
    // shared(), answering why the store cannot be opened instead of ending
    // the process (for commands that explain and exit).
    static std::variant<PersistenceController *, QString> openShared();
    static QString defaultStorePath();

    // Opens (creating if needed) the store at `path`. Never deletes or
    // overwrites an existing file it cannot use; answers why instead.
    static std::variant<std::unique_ptr<PersistenceController>, QString>
    open(const QString &path, int busyTimeoutMs = defaultBusyTimeoutMs);
    ~PersistenceController() override;

    QString storePath() const { return m_path; }

    // Records one capture. Logs, never raises. A capture whose save fails stays
    // pending and is written by the next save that succeeds.
    void saveScreenshot(const QUrl &url, const MediaTime &time,
                        const std::optional<RunningApplication> &application);
    // saveScreenshot(), answering whether the index could be written; when it
    // could not, the capture is pending and the Failure says so.
    Result<void> recordScreenshot(const QUrl &url, const MediaTime &time,
                                  const std::optional<RunningApplication> &application);
    // Captures not yet written because a save failed.
    int pendingCount() const;
    // Whether a capture could be written now: the index is not read-only and
    // not locked by another program.
    Result<void> checkWritable();
    // Writes the pending captures now, if there are any. Answers why not.
    Result<void> writePendingNow();

    // The file names (last path part) of every screenshot the index knows,
    // sorted; for finding capture files that have no row.
    Result<std::vector<QString>> indexedFileNames();
    // A capture file found on disk without a row: its time comes from its
    // name and its application is unknown (left absent).
    struct FoundCapture {
        QUrl url;
        qint64 second = 0;
    };
    // Adds one row for each, in one transaction. Answers how many.
    Result<int> indexFoundCaptures(const std::vector<FoundCapture> &found);

    // All slices of the calendar day containing `date`, oldest first.
    std::vector<Slice> fetchSlices(const QDateTime &date);

    // Queries for the views. `since` is an inclusive lower bound in seconds;
    // without it every slice is included, also those without a timestamp.
    enum class Order { oldestFirst, newestFirst };
    std::vector<Slice> slices(std::optional<qint64> since, Order order);
    qint64 countSlices(std::optional<qint64> since);
    std::optional<Slice> slice(qint64 id);

    // countSlices(since), but counting stops at `limit`: a cheap "at least".
    qint64 countSlicesUpTo(std::optional<qint64> since, qint64 limit);

    // Identity and time of one slice, for the in-memory indexes of the views.
    struct SliceKey {
        qint64 id = 0;
        std::optional<qint64> timestamp;
    };
    // Keys of the slices at or after `since` (every slice without it), oldest
    // first: slices without a timestamp first, equal timestamps by id. The
    // exact reverse of slices(since, Order::newestFirst). Read from the index
    // alone, so a range of a million slices costs a fraction of a second.
    std::vector<SliceKey> sliceKeys(std::optional<qint64> since);

    // sliceKeys() of the store file at `storePath`, read on a connection of
    // its own so that it may run on any thread while the main thread goes on.
    // `newestId` is the highest slice id in the store at the moment of the
    // read: slices reported by slicesInserted with a higher id are not in
    // `keys`. Answers why when the file cannot be read.
    struct SliceKeySnapshot {
        std::vector<SliceKey> keys;
        qint64 newestId = 0;
    };
    static std::variant<SliceKeySnapshot, QString> readSliceKeys(const QString &storePath,
                                                                 std::optional<qint64> since);

    // One calendar day of captures as the day list shows it.
    struct DaySummary {
        QString daystring; // Slice::daystring() of its slices
        qint64 count = 0;
        std::optional<qint64> newestTimestamp;
    };
    // Slices at or after `since` (every slice without it) grouped by
    // daystring, the day with the newest capture first.
    std::vector<DaySummary> daySummaries(std::optional<qint64> since);

    // Points of open() where tests step in to force the races of two
    // processes opening one index (a hook set for the whole process).
    enum class OpenStep {
        beforeJournalMode, // the schema version has been read, unlocked
        journalModeBusy,   // switching to WAL found the index busy; retrying
        beforeUpgrade,     // about to take the write lock to create or upgrade
    };
    using OpenHook = std::function<void(OpenStep)>;
    static void setOpenHook(OpenHook hook);

    bool hasCanceledRequest() const { return m_hasCanceledRequest.load(); }
    void setHasCanceledRequest(bool value) { m_hasCanceledRequest.store(value); }

    // Whether the rows must be built again from the capture files after the
    // index was replaced (reconcileCaptures does it).
    enum class IndexRebuild { needed, notNeeded };
    Q_ENUM(IndexRebuild)

signals:
    // Emitted on the main thread after each successful save, with every slice
    // it wrote (earlier pending ones included), in insertion order.
    void slicesInserted(const std::vector<kestrova::Slice> &inserted);
    // The index file was deleted, replaced by another file or damaged while
    // this store had it open. The store noticed on its next write, stopped
    // writing into it, kept what was there aside under a name saying what
    // happened ("Tessaly.sqlite.damaged-20261217-101500"), and goes on with a
    // new index (or the deleted one, put back from the copy still open).
    // `notice` says so in words for the user. Emitted on the main thread,
    // after the save that noticed it.
    void indexReplaced(const kestrova::Failure &notice,
                       kestrova::PersistenceController::IndexRebuild rebuild);

private:
    PersistenceController(QString path, sqlite::DatabaseHandle db);
    static std::variant<sqlite::DatabaseHandle, QString> openConnection(const QString &path,
                                                                        int busyTimeoutMs);
    bool writePending(QString *error, std::vector<Slice> *written);
    bool writePendingOnce(QString *error, std::vector<Slice> *written, int *status);
    enum class Damage { deleted, replaced, damaged };
    // Whether the index file is no longer the one opened, or is broken;
    // `status` is the result of the last write (SQLITE_OK before writing).
    std::optional<Damage> findDamage(int status);
    void recoverIndex(Damage damage);
    void rememberIdentity();
    std::vector<Slice> runSliceQuery(sqlite::Statement &statement, qint64 expectedRows = 0);

    QString m_path;
    sqlite::DatabaseHandle m_db;
    ScopedObserver m_notificationToken;
    std::atomic<bool> m_hasCanceledRequest{false};
    std::vector<Slice> m_pending;
    int m_busyTimeoutMs = defaultBusyTimeoutMs;
    struct FileIdentity {
        quint64 device = 0;
        quint64 inode = 0;
    };
    FileIdentity m_identity;
};

} // namespace kestrova
