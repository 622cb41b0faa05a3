#pragma once

#include "foundation/MediaTime.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Result.h"
#include "store/CaptureWriter.h"
#include "store/IndexFile.h"
#include "store/Slice.h"
#include "store/SliceDeletion.h"
#include "store/SliceQueries.h"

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
#include <vector>

namespace kestrova {

// Owner of the capture index: one SQLite file ("Tessaly.sqlite") in
// $XDG_DATA_HOME/Kestrova. All reads and writes happen on the main thread;
// every operation may be called from any thread and then runs synchronously
// on the main thread. The work is done by its parts: the file itself
// (IndexFile: opening, schema, recovery), the writing of captures
// (CaptureWriter) and the read queries (SliceQueries); this class puts them
// on the main thread and announces what changed.
class PersistenceController : public QObject {
    Q_OBJECT
public:
    static constexpr int schemaVersion = IndexFile::schemaVersion;
    static constexpr int defaultBusyTimeoutMs = IndexFile::defaultBusyTimeoutMs;

    // The application-wide store, opened on first use; answers why it cannot
    // be opened.
    static Result<PersistenceController *> openShared();
    static QString defaultStorePath();

    // Opens (creating if needed) the store at `path`. Never deletes or
    // overwrites an existing file it cannot use; answers why instead.
    static Result<std::unique_ptr<PersistenceController>>
    open(const QString &path, int busyTimeoutMs = defaultBusyTimeoutMs);
    ~PersistenceController() override;

    QString storePath() const;

    // Records one capture, answering whether the index could be written. A
    // capture whose save fails stays pending (the Failure says so) and is
    // written by the next save that succeeds.
    Result<void> saveScreenshot(const QUrl &url, const MediaTime &time,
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

    // All slices of the calendar day containing `date`, oldest first; an
    // index that cannot be read is told from a day without captures.
    Result<std::vector<Slice>> fetchSlices(const QDateTime &date);

    // Queries for the views. `since` is an inclusive lower bound in seconds;
    // without it every slice is included, also those without a timestamp.
    using Order = SliceOrder;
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
    static constexpr qint64 spanSeconds = slicespans::spanSeconds;
    static constexpr qint64 noTimestampSpan = slicespans::noTimestampSpan;
    static qint64 spanOf(std::optional<qint64> timestamp) { return slicespans::spanOf(timestamp); }
    using SliceSpan = kestrova::SliceSpan;
    // The spans holding captures at or after `since` (every capture without
    // it), oldest first; the first counts only captures at or after `since`.
    std::vector<SliceSpan> sliceSpans(std::optional<qint64> since);
    // sliceSpans() of the store file at `storePath`, read on a connection of
    // its own so that it may run on any thread while the main thread goes on.
    // `newestId` is the highest slice id in the store at the moment of the
    // read: slices reported by slicesInserted with a higher id are not
    // counted in `spans`. Answers why when the file cannot be read.
    using SliceSpanSnapshot = kestrova::SliceSpanSnapshot;
    static Result<SliceSpanSnapshot> readSliceSpans(const QString &storePath,
                                                    std::optional<qint64> since);
    // The capture at `offset` (0 is the oldest) among those of `span` at or
    // after `since`, in ascending order: by timestamp, equal timestamps by id.
    // Answers nothing past the span's end.
    std::optional<Slice> sliceInSpan(qint64 span, std::optional<qint64> since, qint64 offset);

    // One calendar day of captures as the day list shows it.
    using DaySummary = kestrova::DaySummary;
    // Slices at or after `since` (every slice without it) grouped by
    // daystring, the day with the newest capture first.
    std::vector<DaySummary> daySummaries(std::optional<qint64> since);

    // Points of open() where tests step in to force the races of two
    // processes opening one index (a hook set for the whole process).
    using OpenStep = IndexFile::OpenStep;
    using OpenHook = IndexFile::OpenHook;
    static void setOpenHook(OpenHook hook) { IndexFile::setOpenHook(std::move(hook)); }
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
    explicit PersistenceController(IndexFile file);
    // Runs `query` on the main thread's connection and answers its result.
    template <typename Query> auto read(Query query);
    void announceRecovery(const IndexFile::Recovery &recovery);
    // The index could not be read: the log line the views' queries leave.
    static void logReadFailure(const Failure &failure);

    // Main thread only, as is everything below.
    IndexFile m_file;
    CaptureWriter m_writer;
};

} // namespace kestrova
