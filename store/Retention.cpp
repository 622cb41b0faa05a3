#include "Retention.h"

#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "store/PersistenceController.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <map>
#include <set>
#include <utility>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {
constexpr qint64 bytesPerGigabyte = 1000LL * 1000 * 1000;
constexpr int backgroundNiceValue = 15;

qint64 fileBytes(const QString &path, struct stat *info = nullptr) {
    struct stat local {};
    struct stat &data = info != nullptr ? *info : local;
    if (::stat(QFile::encodeName(path).constData(), &data) != 0)
        return 0;
    return qint64(data.st_size);
}

qint64 indexFileBytes(const QString &storePath) {
    return fileBytes(storePath) + fileBytes(storePath + QStringLiteral("-wal")) +
           fileBytes(storePath + QStringLiteral("-shm"));
}

qint64 startOfLocalDay(const QDate &day) {
    return QDateTime(day, QTime(0, 0)).toSecsSinceEpoch();
}
} // namespace

Result<std::vector<DayUsage>> measureUsage(const QString &storePath) {
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(storePath).constData(), &raw,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite::DatabaseHandle db(raw);
    if (opened != SQLITE_OK)
        return Failure{QStringLiteral("The index could not be read."), sqlite::errorText(raw)};
    sqlite3_busy_timeout(db.get(), 10000);
    // Newest first: a file that several captures share (a still screen, or
    // two captures of one second) counts once, for the newest day that
    // names it, since deleting older days does not free it.
    // A compacted capture's bytes are its archive's, counted once like a
    // shared file.
    sqlite::Statement rows(db.get(), "SELECT s.timestamp, sc.uri, sc.archive FROM slice s LEFT "
                                     "JOIN screenshot "
                                     "sc ON sc.id = s.screenshot_id WHERE s.timestamp IS NOT NULL "
                                     "ORDER BY s.timestamp DESC");
    if (!rows.isValid())
        return Failure{QStringLiteral("The index could not be read."), sqlite::errorText(db.get())};
    std::map<QDate, DayUsage> days;
    qint64 total = 0;
    std::set<std::pair<dev_t, ino_t>> counted;
    while (rows.step() == SQLITE_ROW) {
        const QDate day = QDateTime::fromSecsSinceEpoch(rows.int64(0)).toLocalTime().date();
        DayUsage &usage = days[day];
        usage.day = day;
        ++usage.captures;
        ++total;
        if (rows.isNull(1))
            continue;
        const QUrl url(rows.text(1));
        if (!url.isLocalFile())
            continue;
        struct stat info {};
        const qint64 bytes =
            rows.isNull(2) ? fileBytes(url.toLocalFile(), &info) : fileBytes(rows.text(2), &info);
        if (bytes > 0 && counted.emplace(info.st_dev, info.st_ino).second)
            usage.captureBytes += bytes;
    }
    const qint64 index = indexFileBytes(storePath);
    std::vector<DayUsage> result;
    for (auto it = days.rbegin(); it != days.rend(); ++it) {
        DayUsage usage = it->second;
        usage.indexBytes = total > 0 ? index * usage.captures / total : 0;
        result.push_back(usage);
    }
    return result;
}

RetentionLimits RetentionLimits::fromPreferences(Preferences &preferences) {
    RetentionLimits limits;
    limits.days = preferences.storedValue(prefkeys::retentionDays).toLongLong();
    limits.gigabytes = preferences.storedValue(prefkeys::retentionGigabytes).toLongLong();
    return limits;
}

std::optional<qint64> retentionCutoff(const std::vector<DayUsage> &usage,
                                      const RetentionLimits &limits, const QDateTime &now) {
    const QDate today = now.toLocalTime().date();
    std::optional<QDate> firstKept;
    if (limits.days > 0)
        firstKept = today.addDays(1 - limits.days);
    if (limits.gigabytes > 0) {
        qint64 kept = 0;
        for (const DayUsage &day : usage) { // newest first
            kept += day.captureBytes + day.indexBytes;
            if (day.day < today && kept > limits.gigabytes * bytesPerGigabyte) {
                const QDate next = day.day.addDays(1);
                if (!firstKept || next > *firstKept)
                    firstKept = next;
                break;
            }
        }
    }
    if (!firstKept)
        return std::nullopt;
    firstKept = std::min(*firstKept, today);
    const bool anythingOlder = std::any_of(
        usage.begin(), usage.end(), [&](const DayUsage &day) { return day.day < *firstKept; });
    if (!anythingOlder)
        return std::nullopt;
    return startOfLocalDay(*firstKept);
}

RetentionKeeper::RetentionKeeper(PersistenceController &store, Preferences &preferences,
                                 Clock clock, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_preferences(preferences)
    , m_clock(clock ? std::move(clock) : [] { return QDateTime::currentDateTime(); })
    , m_timer(new QTimer(this)) {
    qRegisterMetaType<Result<DeletionReport>>();
    m_timer->setInterval(intervalMs);
    connect(m_timer, &QTimer::timeout, this, &RetentionKeeper::checkNow);
    // A newly set limit applies at once, not at the next hour.
    connect(&m_preferences, &Preferences::valueChanged, this, [this](const QString &key) {
        if (key == prefkeys::retentionDays || key == prefkeys::retentionGigabytes)
            checkNow();
    });
}

RetentionKeeper::~RetentionKeeper() = default;

void RetentionKeeper::start() {
    m_timer->start();
    checkNow();
}

void RetentionKeeper::checkNow() {
    const RetentionLimits limits = RetentionLimits::fromPreferences(m_preferences);
    if (limits.isOff() || m_running)
        return;
    m_running = true;
    QPointer<RetentionKeeper> self(this);
    // A thread of its own: its lowered priority must not stay with a pool thread.
    QThread *worker = QThread::create([self, path = m_store.storePath(), limits, now = m_clock()] {
        // Housekeeping must never slow down the user's window or the recorder.
        ::setpriority(PRIO_PROCESS, id_t(::gettid()), backgroundNiceValue);
        Result<DeletionReport> outcome = DeletionReport{};
        Result<std::vector<DayUsage>> usage = measureUsage(path);
        if (!usage) {
            outcome = usage.failure();
        } else if (std::optional<qint64> cutoff = retentionCutoff(*usage, limits, now)) {
            logLine(QStringLiteral("Retention: deleting captures before ") +
                    QDateTime::fromSecsSinceEpoch(*cutoff).toString(Qt::ISODate));
            outcome = SliceDeletion::run(path, SliceSelection::between(std::nullopt, *cutoff));
        }
        mainqueue::async([self, outcome = std::move(outcome)] {
            if (!self)
                return;
            self->m_running = false;
            if (outcome)
                self->m_store.announceSlicesDeleted(outcome->sliceIds);
            else
                logLine(outcome.failure().describe());
            emit self->checked(outcome);
        });
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::LowPriority);
}

} // namespace kestrova
