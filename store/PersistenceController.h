#pragma once

#include "foundation/MediaTime.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Result.h"
#include "store/Slice.h"
#include "store/SliceDeletion.h"
#include "store/Sqlite.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <limits>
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
    static constexpr int schemaVersion = 6;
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
    // The same, telling an index that cannot be read from a day without
    // captures.
    Result<std::vector<Slice>> fetchSlicesReportingFailure(const QDateTime &date);

    // Queries for the views. `since` is an inclusive lower bound in seconds;
    // without it every slice is included, also those without a timestamp.
    enum class Order { oldestFirst, newestFirst };
    std::vector<Slice> slices(std::optional<qint64> since, Order order);
    qint64 countSlices(std::optional<qint64> since);
    std::optional<Slice> slice(qint64 id);

    // countSlices(since), but counting stops at `limit`: a cheap "at least".
    qint64 countSlicesUpTo(std::optional<qint64> since, qint64 limit);

    // The store keeps the number of captures of every hour of capture time:
    // span k holds those of [k x spanSeconds, (k + 1) x spanSeconds), and
    // captures without a timestamp count under noTimestampSpan, which comes
    // before every other. Positions in a range of years are found from these
    // few numbers plus one short read inside one span.
    static constexpr qint64 spanSeconds = 3600;
    static constexpr qint64 noTimestampSpan = std::numeric_limits<qint64>::min();
    static qint64 spanOf(std::optional<qint64> timestamp);
    struct SliceSpan {
        qint64 span = 0;
        qint64 count = 0;
    };
    // The spans holding captures at or after `since` (every capture without
    // it), oldest first; the first counts only captures at or after `since`.
    std::vector<SliceSpan> sliceSpans(std::optional<qint64> since);
    // sliceSpans() of the store file at `storePath`, read on a connection of
    // its own so that it may run on any thread while the main thread goes on.
    // `newestId` is the highest slice id in the store at the moment of the
    // read: slices reported by slicesInserted with a higher id are not
    // counted in `spans`. Answers why when the file cannot be read.
    struct SliceSpanSnapshot {
        std::vector<SliceSpan> spans;
        qint64 newestId = 0;
    };
    static std::variant<SliceSpanSnapshot, QString> readSliceSpans(const QString &storePath,
                                                                   std::optional<qint64> since);
    // The capture at `offset` (0 is the oldest) among those of `span` at or
    // after `since`, in ascending order: by timestamp, equal timestamps by id.
    // Answers nothing past the span's end.
    std::optional<Slice> sliceInSpan(qint64 span, std::optional<qint64> since, qint64 offset);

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
    // The distinct application names recorded at or after `since`, by name.
    QStringList applicationsSince(qint64 since);

    // Deletes captures with their files (see SliceDeletion) and announces
    // the removed rows through slicesDeleted. Main thread.
    Result<DeletionReport> deleteSlices(const SliceSelection &selection);
    // The same on a worker thread; `done` runs on the main thread after
    // slicesDeleted was emitted.
    void deleteSlicesInBackground(const SliceSelection &selection,
                                  std::function<void(const Result<DeletionReport> &)> done = {});
    // For deletions run elsewhere on a connection of their own (retention).
    void announceSlicesDeleted(const std::vector<qint64> &ids);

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
    // Emitted on the main thread after captures were deleted, with the ids of
    // their rows: views drop them at once.
    void slicesDeleted(const std::vector<qint64> &ids);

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
    // Captures waiting to be written that the selection covers are dropped
    // with their files, so a deletion the user asked for cannot come back
    // through a later save. Answers the files removed. Main thread.
    std::vector<QString> dropPending(const SliceSelection &selection);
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
