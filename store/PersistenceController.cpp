#include "PersistenceController.h"

#include "foundation/ThreadHandOver.h"

#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/Workers.h"
#include "store/DayBounds.h"
#include "store/SliceDeletion.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>

#include <algorithm>

namespace kestrova {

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

namespace {
PersistenceController *sharedInstance = nullptr;
}

Result<PersistenceController *> PersistenceController::openShared() {
    if (sharedInstance == nullptr) {
        Result<std::unique_ptr<PersistenceController>> opened = open(defaultStorePath());
        if (!opened)
            return opened.failure();
        sharedInstance = opened->release();
    }
    return sharedInstance;
}

Result<std::unique_ptr<PersistenceController>> PersistenceController::open(const QString &path,
                                                                           int busyTimeoutMs) {
    Result<IndexFile> file = IndexFile::open(path, busyTimeoutMs);
    if (!file)
        return Failure{file.failure().describe()};
    return std::unique_ptr<PersistenceController>(
        new PersistenceController(std::move(file).value()));
}

PersistenceController::PersistenceController(IndexFile file)
    : m_file(std::move(file))
    , m_writer(m_file,
               [this](const IndexFile::Recovery &recovery) { announceRecovery(recovery); }) {}

PersistenceController::~PersistenceController() = default;

QString PersistenceController::storePath() const {
    return m_file.path();
}

template <typename Query> auto PersistenceController::read(Query query) {
    std::optional<decltype(query(SliceQueries(nullptr)))> result;
    mainqueue::sync([&] { result.emplace(query(SliceQueries(m_file.db()))); });
    return std::move(*result);
}

void PersistenceController::logReadFailure(const Failure &failure) {
    logLine(QStringLiteral("Error occured while working on slice: ") + failure.detail);
}

void PersistenceController::announceRecovery(const IndexFile::Recovery &recovery) {
    // Told once this save is over, so that whoever rebuilds the rows does not
    // write into the index in the middle of it.
    QMetaObject::invokeMethod(
        this, handover::wrap([this, recovery] {
            emit indexReplaced(recovery.notice, recovery.rebuildNeeded ? IndexRebuild::needed
                                                                       : IndexRebuild::notNeeded);
        }),
        Qt::QueuedConnection);
}

Result<void> PersistenceController::checkWritable() {
    Result<void> outcome;
    mainqueue::sync([&] { outcome = m_file.checkWritable(); });
    return outcome;
}

Result<void>
PersistenceController::saveScreenshot(const QUrl &url, const MediaTime &time,
                                      const std::optional<RunningApplication> &application) {
    Result<void> outcome;
    mainqueue::sync([&] {
        Result<std::vector<Slice>> written =
            m_writer.write({CaptureWriter::captureSlice(url, time, application)});
        if (!written) {
            logLine(QStringLiteral("Unexpected error: ") + written.failure().detail);
            outcome = Failure{QStringLiteral("The screenshot was saved, but the index of captures "
                                             "can’t be written; it will be added once it can."),
                              written.failure().detail};
            return;
        }
        logLine(QStringLiteral("Finished saving screenshot"));
        emit slicesInserted(*written);
    });
    return outcome;
}

Result<void> PersistenceController::writePendingNow() {
    Result<void> outcome;
    mainqueue::sync([&] {
        if (m_writer.pendingCount() == 0)
            return;
        Result<std::vector<Slice>> written = m_writer.write({});
        if (!written) {
            outcome = Failure{QStringLiteral("The index of captures can’t be written."),
                              written.failure().detail};
            return;
        }
        logLine(QStringLiteral("Finished saving screenshot"));
        emit slicesInserted(*written);
    });
    return outcome;
}

int PersistenceController::pendingCount() const {
    int count = 0;
    mainqueue::sync([&] { count = m_writer.pendingCount(); });
    return count;
}

Result<std::vector<QString>> PersistenceController::indexedFileNames() {
    Result<std::vector<QString>> outcome{std::vector<QString>()};
    mainqueue::sync([&] {
        Result<std::vector<QString>> names = SliceQueries(m_file.db()).fileNames();
        if (!names) {
            outcome = names.failure();
            return;
        }
        for (QString &name : m_writer.pendingFileNames())
            names->push_back(std::move(name));
        std::sort(names->begin(), names->end());
        outcome = std::move(names);
    });
    return outcome;
}

Result<int> PersistenceController::indexFoundCaptures(const std::vector<FoundCapture> &found) {
    Result<int> outcome{0};
    if (found.empty())
        return outcome;
    mainqueue::sync([&] {
        std::vector<Slice> slices;
        slices.reserve(found.size());
        for (const FoundCapture &capture : found)
            slices.push_back(CaptureWriter::foundSlice(capture.url, capture.second));
        // Written together with whatever is pending, in one transaction.
        Result<std::vector<Slice>> written = m_writer.write(std::move(slices), false);
        if (!written) {
            outcome = Failure{QStringLiteral("The index of captures can’t be written."),
                              written.failure().detail};
            return;
        }
        outcome = int(found.size());
        emit slicesInserted(*written);
    });
    return outcome;
}

Result<DeletionReport> PersistenceController::deleteSlices(const SliceSelection &selection) {
    std::vector<QString> droppedFiles;
    mainqueue::sync([&] { droppedFiles = m_writer.dropPending(selection); });
    Result<DeletionReport> report = SliceDeletion::run(m_file.path(), selection);
    if (report) {
        report->files.insert(report->files.end(), droppedFiles.begin(), droppedFiles.end());
        if (!report->sliceIds.empty())
            emit slicesDeleted(report->sliceIds);
    }
    return report;
}

void PersistenceController::deleteSlicesInBackground(
    const SliceSelection &selection, std::function<void(const Result<DeletionReport> &)> done) {
    QPointer<PersistenceController> self(this);
    std::vector<QString> droppedFiles;
    mainqueue::sync([&] { droppedFiles = m_writer.dropPending(selection); });
    workers::start([self, path = m_file.path(), selection, done = std::move(done),
                    droppedFiles = std::move(droppedFiles)] {
        Result<DeletionReport> report = SliceDeletion::run(path, selection);
        if (report)
            report->files.insert(report->files.end(), droppedFiles.begin(), droppedFiles.end());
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

Result<std::vector<Slice>> PersistenceController::fetchSlices(const QDateTime &date) {
    const qint64 start = startOfDay(date).toSecsSinceEpoch();
    const qint64 end = endOfDay(date).toSecsSinceEpoch();
    logLine(QStringLiteral("Performing fetch for slices request"));
    Result<std::vector<Slice>> fetched =
        read([&](const SliceQueries &queries) { return queries.between(start, end); });
    if (!fetched) {
        logReadFailure(fetched.failure());
        logLine(QStringLiteral("We found: 0 to return"));
        return Failure{QStringLiteral("The index of captures %1 could not be read.")
                           .arg(QDir::toNativeSeparators(m_file.path())),
                       fetched.failure().detail};
    }
    logLine(QStringLiteral("We found: %1 to return").arg(fetched->size()));
    return fetched;
}

std::vector<Slice> PersistenceController::slices(std::optional<qint64> since, Order order) {
    Result<std::vector<Slice>> found =
        read([&](const SliceQueries &queries) { return queries.slices(since, order); });
    if (!found) {
        logReadFailure(found.failure());
        return {};
    }
    return std::move(found).value();
}

qint64 PersistenceController::countSlices(std::optional<qint64> since) {
    Result<qint64> count = read([&](const SliceQueries &queries) { return queries.count(since); });
    return count ? *count : 0;
}

std::optional<Slice> PersistenceController::slice(qint64 id) {
    Result<std::optional<Slice>> found =
        read([&](const SliceQueries &queries) { return queries.slice(id); });
    return found ? std::move(found).value() : std::nullopt;
}

qint64 PersistenceController::countSlicesUpTo(std::optional<qint64> since, qint64 limit) {
    Result<qint64> count =
        read([&](const SliceQueries &queries) { return queries.countUpTo(since, limit); });
    return count ? *count : 0;
}

std::vector<PersistenceController::SliceSpan>
PersistenceController::sliceSpans(std::optional<qint64> since) {
    Result<SliceSpanSnapshot> read =
        this->read([&](const SliceQueries &queries) { return queries.spans(since); });
    if (!read) {
        logReadFailure(read.failure());
        return {};
    }
    return std::move(read->spans);
}

Result<PersistenceController::SliceSpanSnapshot>
PersistenceController::readSliceSpans(const QString &storePath, std::optional<qint64> since) {
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(storePath).constData(), &raw,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite::DatabaseHandle db(raw);
    if (opened != SQLITE_OK)
        return Failure{QStringLiteral("The index of captures can’t be read."),
                       sqlite::errorText(raw)};
    sqlite3_busy_timeout(db.get(), defaultBusyTimeoutMs);
    return SliceQueries(db.get()).spans(since);
}

std::optional<Slice> PersistenceController::sliceInSpan(qint64 span, std::optional<qint64> since,
                                                        qint64 offset) {
    Result<std::optional<Slice>> found =
        read([&](const SliceQueries &queries) { return queries.inSpan(span, since, offset); });
    if (!found) {
        logReadFailure(found.failure());
        return std::nullopt;
    }
    return std::move(found).value();
}

std::vector<PersistenceController::DaySummary>
PersistenceController::daySummaries(std::optional<qint64> since) {
    Result<std::vector<DaySummary>> days =
        read([&](const SliceQueries &queries) { return queries.daySummaries(since); });
    return days ? std::move(days).value() : std::vector<DaySummary>{};
}

QStringList PersistenceController::applicationsSince(qint64 since) {
    Result<QStringList> names =
        read([&](const SliceQueries &queries) { return queries.applicationsSince(since); });
    return names ? std::move(names).value() : QStringList{};
}

} // namespace kestrova
