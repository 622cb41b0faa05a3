#include "LogRecorder.h"
#include "store/PersistenceController.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <map>
#include <sys/stat.h>
#include <atomic>
#include <thread>
#include <unistd.h>

using namespace kestrova;
using test::LogRecorder;

namespace {

QDateTime local(const QString &text) {
    return QDateTime::fromString(text, Qt::ISODate);
}

MediaTime captureTime(const QDateTime &moment) {
    return MediaTime{moment.toSecsSinceEpoch(), 1};
}

QUrl shot(qint64 second) {
    return QUrl::fromLocalFile(QStringLiteral("/captures/Kestrova/%1_screen_1.jpg").arg(second));
}

QByteArray fileDigest(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// A second connection, as another process would hold it.
struct OtherConnection {
    explicit OtherConnection(const QString &path) {
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &raw);
        db.reset(raw);
    }
    int exec(const char *sql) { return sqlite::execute(db.get(), sql); }
    sqlite::DatabaseHandle db;
};

QString errorOf(const Result<std::unique_ptr<PersistenceController>> &opened) {
    return opened.ok() ? QString() : opened.failure().message;
}

mode_t modeOf(const QString &path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return mode_t(-1);
    return info.st_mode & 07777;
}

// The per-hour counts as they must be: recounted from every timestamp.
std::vector<std::pair<qint64, qint64>> recountedSpans(sqlite3 *db, std::optional<qint64> since) {
    std::map<qint64, qint64> counts;
    sqlite::Statement all(db, "SELECT timestamp FROM slice");
    while (all.step() == SQLITE_ROW) {
        const std::optional<qint64> t = all.optionalInt64(0);
        if (since && (!t || *t < *since))
            continue;
        ++counts[PersistenceController::spanOf(t)];
    }
    return {counts.begin(), counts.end()};
}

std::vector<std::pair<qint64, qint64>> storedSpans(sqlite3 *db) {
    std::vector<std::pair<qint64, qint64>> spans;
    sqlite::Statement statement(db, "SELECT span, count FROM slice_span ORDER BY span");
    while (statement.step() == SQLITE_ROW)
        spans.emplace_back(statement.int64(0), statement.int64(1));
    return spans;
}

std::vector<std::pair<qint64, qint64>>
asPairs(const std::vector<PersistenceController::SliceSpan> &spans) {
    std::vector<std::pair<qint64, qint64>> pairs;
    for (const auto &span : spans)
        pairs.emplace_back(span.span, span.count);
    return pairs;
}

} // namespace

class TestPersistenceController : public QObject {
    Q_OBJECT
private slots:
    void init() {
        m_dir.emplace();
        m_path = m_dir->filePath("Kestrova/Tessaly.sqlite");
        auto opened = PersistenceController::open(m_path, 100);
        if (const QString *error = opened.ok() ? nullptr : &opened.failure().message)
            QFAIL(qPrintable(*error));
        m_store = std::move(opened.value());
    }
    void cleanup() {
        m_store.reset();
        m_dir.reset();
    }

    void captureBecomesOneSliceWithItsFileDayAndApplication() {
        LogRecorder log;
        const QDateTime moment = local("2023-11-14T17:13:20"); // 22:13:20 UTC
        (void)m_store->saveScreenshot(shot(1700000000), captureTime(moment), std::nullopt);

        const QStringList expected = {
            "Saving screenshot",
            "Timestamp: " + MediaTime{1700000000, 1}.description(),
            "Converted date: 2023-11-14 22:13:20 +0000",
            "Acitve app is: None Found",
        };
        QCOMPARE(log.lines().mid(0, 4), expected);
        QVERIFY(log.lines().value(4).startsWith("Slice to save is: Slice("));
        QCOMPARE(log.lines().value(5), QStringLiteral("Finished saving screenshot"));

        const std::vector<Slice> slices = m_store->fetchSlices(moment).value();
        QCOMPARE(slices.size(), size_t(1));
        const Slice &slice = slices.front();
        QCOMPARE(slice.timestamp, std::optional<qint64>(1700000000));
        QCOMPARE(slice.day, std::optional<QString>("Tuesday, November 14, 2023"));
        QCOMPARE(slice.daystring(), QStringLiteral("Tuesday, November 14, 2023"));
        QCOMPARE(slice.metadata->activeApplication, std::optional<QString>("None Found"));
        QCOMPARE(slice.screenshotUrl(), std::optional<QUrl>(shot(1700000000)));
        QVERIFY(slice.tags.empty());
    }

    void applicationNameIsRecordedWhenItHasOne_data() {
        QTest::addColumn<std::optional<RunningApplication>>("application");
        QTest::addColumn<QString>("recorded");
        QTest::newRow("named") << std::optional(RunningApplication{"Firefox"}) << "Firefox";
        QTest::newRow("no name") << std::optional(RunningApplication{}) << "None Found";
        QTest::newRow("none") << std::optional<RunningApplication>() << "None Found";
    }
    void applicationNameIsRecordedWhenItHasOne() {
        QFETCH(std::optional<RunningApplication>, application);
        QFETCH(QString, recorded);
        const QDateTime moment = local("2024-05-02T10:00:00");
        (void)m_store->saveScreenshot(shot(1), captureTime(moment), application);
        QCOMPARE(m_store->fetchSlices(moment).value().front().metadata->activeApplication,
                 std::optional<QString>(recorded));
    }

    void sliceWithoutDayReadsNotFindingADay() {
        Slice slice;
        QCOMPARE(slice.daystring(), QStringLiteral("Not finding a day"));
        slice.day = "Friday";
        QCOMPARE(slice.daystring(), QStringLiteral("Friday"));
    }

    void dayQueryCoversExactlyTheCalendarDay_data() {
        QTest::addColumn<QString>("day");
        QTest::addColumn<QString>("nextDay");
        QTest::addColumn<qint64>("hours");
        QTest::newRow("ordinary day") << "2026-06-10"
                                      << "2026-06-11" << qint64(24);
        QTest::newRow("23-hour day") << "2026-03-08"
                                     << "2026-03-09" << qint64(23);
        QTest::newRow("25-hour day") << "2026-11-01"
                                     << "2026-11-02" << qint64(25);
    }
    void dayQueryCoversExactlyTheCalendarDay() {
        QFETCH(QString, day);
        QFETCH(QString, nextDay);
        QFETCH(qint64, hours);
        const QDateTime start = local(day + "T00:00:00");
        const QDateTime nextStart = local(nextDay + "T00:00:00");
        QCOMPARE(start.secsTo(nextStart), hours * 3600);

        const qint64 moments[] = {start.toSecsSinceEpoch() - 1, start.toSecsSinceEpoch(),
                                  start.toSecsSinceEpoch() + 3 * 3600,
                                  nextStart.toSecsSinceEpoch() - 1, nextStart.toSecsSinceEpoch()};
        // Saved newest first to show the answer is sorted, not insertion order.
        for (int i = 4; i >= 0; --i)
            (void)m_store->saveScreenshot(shot(moments[i]), MediaTime{moments[i], 1}, std::nullopt);

        LogRecorder log;
        const std::vector<Slice> slices = m_store->fetchSlices(local(day + "T15:30:00")).value();
        QCOMPARE(slices.size(), size_t(3));
        QCOMPARE(*slices[0].timestamp, moments[1]);
        QCOMPARE(*slices[1].timestamp, moments[2]);
        QCOMPARE(*slices[2].timestamp, moments[3]);
        QCOMPARE(log.lines(),
                 (QStringList{"Performing fetch for slices request", "We found: 3 to return"}));
    }

    void emptyDayAndSlicesWithoutTimestamp() {
        // A slice without a timestamp can only come from outside the app.
        OtherConnection other(m_path);
        QCOMPARE(other.exec("INSERT INTO slice(timestamp, day) VALUES(NULL, 'x')"), SQLITE_OK);
        LogRecorder log;
        QVERIFY(m_store->fetchSlices(local("1970-01-01T00:00:00")).value().empty());
        QVERIFY(m_store->fetchSlices(local("2026-06-10T12:00:00")).value().empty());
        QCOMPARE(log.count("We found: 0 to return"), 2);
        // The views' "all time" range includes it.
        QCOMPARE(m_store->countSlices(std::nullopt), 1);
        QCOMPARE(m_store->slices(std::nullopt, PersistenceController::Order::newestFirst)
                     .front()
                     .daystring(),
                 QStringLiteral("x"));
    }

    void timesAfter2038AreKept() {
        const qint64 after2038 = qint64(1) << 31; // 2038-01-19 03:14:08 UTC
        (void)m_store->saveScreenshot(shot(after2038), MediaTime{after2038, 1}, std::nullopt);
        const auto slices = m_store->fetchSlices(QDateTime::fromSecsSinceEpoch(after2038)).value();
        QCOMPARE(slices.size(), size_t(1));
        QCOMPARE(*slices.front().timestamp, after2038);
    }

    void failedSaveIsWrittenByTheNextSuccessfulSave() {
        OtherConnection other(m_path);
        QCOMPARE(other.exec("BEGIN IMMEDIATE"), SQLITE_OK); // holds the write lock

        QSignalSpy inserted(m_store.get(), &PersistenceController::slicesInserted);
        LogRecorder log;
        const QDateTime moment = local("2026-06-10T09:00:00");
        (void)m_store->saveScreenshot(shot(1), captureTime(moment), std::nullopt);
        QCOMPARE(log.startingWith("Unexpected error: ").size(), 1);
        QVERIFY(!log.contains("Finished saving screenshot"));
        QCOMPARE(m_store->pendingCount(), 1);
        QCOMPARE(inserted.size(), 0);

        QCOMPARE(other.exec("ROLLBACK"), SQLITE_OK);
        (void)m_store->saveScreenshot(shot(2), captureTime(moment.addSecs(3)), std::nullopt);
        QCOMPARE(m_store->pendingCount(), 0);
        const auto slices = m_store->fetchSlices(moment).value();
        QCOMPARE(slices.size(), size_t(2));
        QCOMPARE(slices[0].screenshotUrl(), std::optional<QUrl>(shot(1)));
        QCOMPARE(slices[1].screenshotUrl(), std::optional<QUrl>(shot(2)));

        // The announcement carries both, with their store identities.
        QCOMPARE(inserted.size(), 1);
        const auto announced = inserted.first().first().value<std::vector<Slice>>();
        QCOMPARE(announced.size(), size_t(2));
        QCOMPARE(announced[0].id, slices[0].id);
        QCOMPARE(announced[1].id, slices[1].id);
    }

    void saveFromAWorkerRunsOnTheMainThread() {
        Qt::HANDLE announcedOn = nullptr;
        connect(
            m_store.get(), &PersistenceController::slicesInserted, this,
            [&] { announcedOn = QThread::currentThreadId(); }, Qt::DirectConnection);
        std::atomic<bool> done = false;
        std::thread worker([&] {
            (void)m_store->saveScreenshot(shot(7), MediaTime{1781000000, 1}, std::nullopt);
            done = true; // returns only once the main thread has saved
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        worker.join();
        QCOMPARE(announcedOn, QThread::currentThreadId());
        QCOMPARE(m_store->countSlices(1781000000), 1);
    }

    void hourCountsFollowEveryChange() {
        // Hours are rounded down on both sides of 1970 and slices without a
        // timestamp count apart; equal timestamps count once each.
        OtherConnection other(m_path);
        QCOMPARE(other.exec("INSERT INTO slice(timestamp) VALUES (NULL), (NULL), (-3601), (-3600), "
                            "(-1), (0), (3599), (3600), (3600), (7199), (2147483648), "
                            "(1700000000)"),
                 SQLITE_OK);
        (void)m_store->saveScreenshot(shot(1), MediaTime{1700000001, 1}, std::nullopt);
        auto check = [&](const char *step) {
            const auto expected = recountedSpans(other.db.get(), std::nullopt);
            QVERIFY2(storedSpans(other.db.get()) == expected, step);
            QVERIFY2(asPairs(m_store->sliceSpans(std::nullopt)) == expected, step);
            // A lower bound inside an hour counts only that hour's later part.
            for (qint64 since :
                 {qint64(-3600), qint64(-1), qint64(3599), qint64(3601), qint64(1700000001)}) {
                QVERIFY2(asPairs(m_store->sliceSpans(since)) ==
                             recountedSpans(other.db.get(), since),
                         qPrintable(QStringLiteral("%1 since %2").arg(step).arg(since)));
                // The cheap "at least" counts from the hours, stopping at its limit.
                for (qint64 limit : {1, 3, 100}) {
                    QCOMPARE(m_store->countSlicesUpTo(since, limit),
                             std::min(m_store->countSlices(since), limit));
                }
            }
            QCOMPARE(m_store->countSlicesUpTo(std::nullopt, 100),
                     std::min<qint64>(m_store->countSlices(std::nullopt), 100));
        };
        check("inserted");
        QCOMPARE(storedSpans(other.db.get()).front(),
                 std::make_pair(PersistenceController::noTimestampSpan, qint64(2)));
        QCOMPARE(other.exec("DELETE FROM slice WHERE timestamp IN (-1, 7199)"), SQLITE_OK);
        check("deleted, emptied hours gone");
        QCOMPARE(other.exec("UPDATE slice SET timestamp = 10 WHERE timestamp = 3599; "
                            "UPDATE slice SET timestamp = 3605 WHERE timestamp IS NULL; "
                            "UPDATE slice SET day = 'x'"),
                 SQLITE_OK);
        check("moved between hours");
        QCOMPARE(other.exec("DELETE FROM slice"), SQLITE_OK);
        QVERIFY(storedSpans(other.db.get()).empty());
    }

    void sliceInSpanWalksTheSpanInOrder() {
        OtherConnection other(m_path);
        // Inserted out of order; equal timestamps go by id.
        QCOMPARE(other.exec("INSERT INTO slice(id, timestamp, day) VALUES (5, 3700, 'e'), "
                            "(2, 3600, 'b'), (9, 3600, 'c'), (1, 7000, 'f'), (3, 3500, 'a'), "
                            "(4, NULL, 'n1'), (8, NULL, 'n0'), (6, 7200, 'g')"),
                 SQLITE_OK);
        auto days = [&](qint64 span, std::optional<qint64> since) {
            QStringList found;
            for (qint64 offset = 0;; ++offset) {
                const auto slice = m_store->sliceInSpan(span, since, offset);
                if (!slice)
                    return found;
                found << slice->daystring();
            }
        };
        QCOMPARE(days(1, std::nullopt), (QStringList{"b", "c", "e", "f"}));
        QCOMPARE(days(1, 3601), (QStringList{"e", "f"}));
        QCOMPARE(days(0, std::nullopt), QStringList{"a"});
        QCOMPARE(days(PersistenceController::noTimestampSpan, std::nullopt),
                 (QStringList{"n1", "n0"}));
        QCOMPARE(days(2, std::nullopt), QStringList{"g"});
        QCOMPARE(days(5, std::nullopt), QStringList{});
    }

    void storeOfTheFirstVersionUpgradesWithItsHourCounts() {
        const QString path = m_dir->filePath("first.sqlite");
        {
            OtherConnection first(path);
            QCOMPARE(first.exec(R"sql(
                CREATE TABLE screenshot (id INTEGER PRIMARY KEY, uri TEXT);
                CREATE TABLE metadata (id INTEGER PRIMARY KEY, active_application TEXT);
                CREATE TABLE slice (id INTEGER PRIMARY KEY, timestamp INTEGER, day TEXT,
                    screenshot_id INTEGER REFERENCES screenshot(id),
                    metadata_id INTEGER REFERENCES metadata(id));
                CREATE INDEX slice_by_timestamp ON slice(timestamp);
                CREATE TABLE tag (id INTEGER PRIMARY KEY, slice_id INTEGER REFERENCES slice(id),
                    rect TEXT, text TEXT);
                CREATE INDEX tag_by_slice ON tag(slice_id);
                INSERT INTO screenshot(id, uri) VALUES (1, 'file:///a.jpg');
                INSERT INTO slice(timestamp, day, screenshot_id) VALUES (1700000000, 'd', 1),
                    (1700000003, 'd', NULL), (1700003600, 'd', NULL), (NULL, NULL, NULL);
                PRAGMA user_version=1;
            )sql"),
                     SQLITE_OK);
        }
        auto opened = PersistenceController::open(path, 100);
        QVERIFY(opened.ok());
        auto &store = opened.value();
        QCOMPARE(store->countSlices(std::nullopt), 4);
        const std::vector<std::pair<qint64, qint64>> expected{
            {PersistenceController::noTimestampSpan, 1},
            {1700000000 / 3600, 2},
            {1700003600 / 3600, 1}};
        QCOMPARE(asPairs(store->sliceSpans(std::nullopt)), expected);
        QCOMPARE(store->sliceInSpan(1700000000 / 3600, std::nullopt, 0)->screenshotUrl(),
                 std::optional<QUrl>(QUrl("file:///a.jpg")));
        // And it keeps counting.
        (void)store->saveScreenshot(shot(1), MediaTime{1700003601, 1}, std::nullopt);
        QCOMPARE(store->sliceSpans(1700003600).front().count, 2);
    }

    void reopeningKeepsTheCaptures() {
        (void)m_store->saveScreenshot(shot(9), MediaTime{1781000000, 1}, std::nullopt);
        m_store.reset();
        auto reopened = PersistenceController::open(m_path, 100);
        auto &store = reopened.value();
        QCOMPARE(store->countSlices(std::nullopt), 1);
        QCOMPARE(store
                     ->slice(store->slices(std::nullopt, PersistenceController::Order::oldestFirst)
                                 .front()
                                 .id)
                     ->screenshotUrl(),
                 std::optional<QUrl>(shot(9)));
    }

    void indexFilesArePrivateWhateverTheUmask() {
        m_store.reset();
        const mode_t oldUmask = ::umask(0);
        const QString path = m_dir->filePath("fresh/Kestrova/Tessaly.sqlite");
        {
            auto opened = PersistenceController::open(path, 100);
            QVERIFY(opened.ok());
            auto &store = opened.value();
            (void)store->saveScreenshot(shot(1), MediaTime{1781000000, 1}, std::nullopt);
            for (const char *name : {"", "-wal", "-shm"})
                QCOMPARE(modeOf(path + name), mode_t(0600));
            QCOMPARE(modeOf(m_dir->filePath("fresh")), mode_t(0700));
            QCOMPARE(modeOf(m_dir->filePath("fresh/Kestrova")), mode_t(0700));
        }
        // Files an older version left readable are tightened at the next open.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0644), 0);
        {
            auto opened = PersistenceController::open(path, 100);
            QVERIFY(opened.ok());
            QCOMPARE(opened.value()->countSlices({}), 1);
            QCOMPARE(modeOf(path), mode_t(0600));
        }
        ::umask(oldUmask);
    }

    // Two processes starting on a fresh index at once: the second read the
    // version before the first created the tables, and must not create them
    // again. Forced by opening the other one at the unlocked moment.
    void twoOpeningsOfAFreshIndexBothStart_data() {
        QTest::addColumn<int>("step");
        QTest::newRow("other creates the tables first")
            << int(PersistenceController::OpenStep::beforeUpgrade);
        QTest::newRow("other switches to WAL first")
            << int(PersistenceController::OpenStep::beforeJournalMode);
    }
    void twoOpeningsOfAFreshIndexBothStart() {
        QFETCH(int, step);
        const QString path = m_dir->filePath("race/Tessaly.sqlite");
        std::unique_ptr<PersistenceController> other;
        QString otherError;
        bool inside = false;
        PersistenceController::setOpenHook([&](PersistenceController::OpenStep reached) {
            if (inside || int(reached) != step)
                return;
            inside = true;
            auto opened = PersistenceController::open(path, 100);
            if (const QString *error = opened.ok() ? nullptr : &opened.failure().message)
                otherError = *error;
            else
                other = std::move(opened.value());
        });
        auto opened = PersistenceController::open(path, 100);
        PersistenceController::setOpenHook({});
        QVERIFY(inside);
        QVERIFY2(other, qPrintable(otherError));
        QVERIFY2(opened.ok(), qPrintable(errorOf(opened)));
        auto &store = opened.value();
        (void)store->saveScreenshot(shot(1), MediaTime{1781000000, 1}, std::nullopt);
        (void)other->saveScreenshot(shot(2), MediaTime{1781000003, 1}, std::nullopt);
        QCOMPARE(store->countSlices({}), 2);
    }

    // Another connection in the middle of a transaction makes the switch to
    // WAL answer "busy" at once; the open waits for it instead of failing.
    void journalModeIsRetriedWhileTheIndexIsBusy() {
        const QString path = m_dir->filePath("busy/Tessaly.sqlite");
        QVERIFY(QDir().mkpath(m_dir->filePath("busy")));
        OtherConnection other(path);
        QCOMPARE(other.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)"), SQLITE_OK);
        sqlite::Statement reading(other.db.get(), "SELECT x FROM t");
        QCOMPARE(reading.step(), SQLITE_ROW); // holds a read lock in rollback mode
        int busyRetries = 0;
        PersistenceController::setOpenHook([&](PersistenceController::OpenStep reached) {
            if (reached == PersistenceController::OpenStep::journalModeBusy && busyRetries++ == 0)
                reading = sqlite::Statement();
        });
        auto opened = PersistenceController::open(path, 100);
        PersistenceController::setOpenHook({});
        QVERIFY2(opened.ok(), qPrintable(errorOf(opened)));
        QCOMPARE(busyRetries, 1);
    }

    // The index lost under a running store: noticed at the next save, never
    // written into again, kept aside under a name that says what happened,
    // and the store goes on with a working index and says so.
    void indexLostWhileRunningIsNoticedAndReplaced_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("asideName"); // empty: nothing kept aside
        QTest::addColumn<bool>("oldRowsKept");
        QTest::newRow("deleted with its journal") << "delete all"
                                                  << "" << true;
        QTest::newRow("deleted, journal left") << "delete main"
                                               << "" << true;
        QTest::newRow("truncated") << "truncate"
                                   << "Tessaly.sqlite.damaged-" << false;
        QTest::newRow("overwritten") << "overwrite"
                                     << "Tessaly.sqlite.damaged-" << false;
        QTest::newRow("replaced by another file") << "replace"
                                                  << "Tessaly.sqlite.replaced-" << false;
    }
    void indexLostWhileRunningIsNoticedAndReplaced() {
        QFETCH(QString, how);
        QFETCH(QString, asideName);
        QFETCH(bool, oldRowsKept);
        const QDateTime moment = local("2026-06-10T09:00:00");
        for (int i = 0; i < 3; ++i)
            (void)m_store->saveScreenshot(shot(i), captureTime(moment.addSecs(i)), std::nullopt);
        {
            // What a checkpoint does sooner or later: the rows move into the file.
            OtherConnection other(m_path);
            QCOMPARE(other.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        }
        const QByteArray path = QFile::encodeName(m_path);
        if (how == "delete all") {
            for (const char *suffix : {"", "-wal", "-shm"})
                QFile::remove(m_path + suffix);
        } else if (how == "delete main") {
            QVERIFY(QFile::remove(m_path));
        } else if (how == "truncate") {
            QCOMPARE(::truncate(path.constData(), 0), 0);
        } else if (how == "overwrite") {
            QFile file(m_path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.write(QByteArray(8192, 'x'));
        } else if (how == "replace") {
            const QString other = m_dir->filePath("other");
            QFile file(other);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("someone else's file");
            file.close();
            QCOMPARE(::rename(QFile::encodeName(other).constData(), path.constData()), 0);
        }

        QSignalSpy replaced(m_store.get(), &PersistenceController::indexReplaced);
        LogRecorder log;
        (void)m_store->saveScreenshot(shot(9), captureTime(moment.addSecs(9)), std::nullopt);
        QVERIFY(log.contains("Finished saving screenshot"));
        QVERIFY(replaced.wait(5000));
        QCOMPARE(replaced.size(), 1);
        const Failure notice = replaced.first().at(0).value<Failure>();
        QVERIFY2(notice.message.contains("while Kestrova was running"), qPrintable(notice.message));
        QCOMPARE(replaced.first().at(1).value<PersistenceController::IndexRebuild>(),
                 oldRowsKept ? PersistenceController::IndexRebuild::notNeeded
                             : PersistenceController::IndexRebuild::needed);

        // A working index at the usual place, which a fresh open also reads.
        QCOMPARE(m_store->countSlices(std::nullopt), oldRowsKept ? 4 : 1);
        m_store.reset();
        auto reopened = PersistenceController::open(m_path, 100);
        QVERIFY2(reopened.ok(), qPrintable(errorOf(reopened)));
        QCOMPARE(reopened.value()->countSlices({}), oldRowsKept ? 4 : 1);

        const QStringList aside =
            QDir(QFileInfo(m_path).absolutePath())
                .entryList({"Tessaly.sqlite.*"}, QDir::Files | QDir::Hidden, QDir::Name);
        if (asideName.isEmpty()) {
            for (const QString &name : aside)
                QVERIFY2(!name.contains("restoring"), qPrintable(name));
        } else {
            QVERIFY2(!aside.isEmpty() && aside.first().startsWith(asideName),
                     qPrintable(aside.join(' ')));
            QVERIFY(notice.message.contains(aside.first()));
            QCOMPARE(modeOf(QFileInfo(m_path).absolutePath() + "/" + aside.first()) & 077,
                     mode_t(0));
        }
    }

    void unusableFilesAreReportedAndLeftUntouched_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not a database")
            << QByteArray("These are my notes, not a database.\n").repeated(200)
            << "not a database";
    }
    void unusableFilesAreReportedAndLeftUntouched() {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        const QString path = m_dir->filePath("notes.sqlite");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        const QByteArray before = fileDigest(path);

        auto opened = PersistenceController::open(path, 100);
        QVERIFY(!opened.ok());
        QVERIFY2(opened.failure().describe().contains(reason),
                 qPrintable(opened.failure().describe()));
        QCOMPARE(fileDigest(path), before);
    }

    void storeOfANewerVersionIsNotTouched() {
        m_store.reset();
        {
            OtherConnection other(m_path);
            QCOMPARE(other.exec("PRAGMA user_version=99"), SQLITE_OK);
        }
        const QByteArray before = fileDigest(m_path);
        auto opened = PersistenceController::open(m_path, 100);
        QVERIFY(!opened.ok());
        QVERIFY(opened.failure().describe().contains("newer version"));
        QCOMPARE(fileDigest(m_path), before);
    }

    void storeLockedByAnotherProcessIsReported() {
        const QString path = m_dir->filePath("locked.sqlite");
        OtherConnection other(path);
        QCOMPARE(other.exec("PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE t(x); BEGIN EXCLUSIVE; "
                            "INSERT INTO t VALUES(1)"),
                 SQLITE_OK);
        auto opened = PersistenceController::open(path, 100);
        QVERIFY(!opened.ok());
        QVERIFY2(opened.failure().describe().contains("locked"),
                 qPrintable(opened.failure().describe()));
    }

    // The application-wide store refuses a file that is not an index and
    // says why, leaving the file as it was; the app ends naming it.
    void sharedStoreThatCannotOpenIsRefusedUntouched() {
        QTemporaryDir data;
        const QString path = data.filePath("Kestrova/Tessaly.sqlite");
        QVERIFY(QDir().mkpath(data.filePath("Kestrova")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
        file.close();

        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        auto restore = qScopeGuard([&] { qputenv("XDG_DATA_HOME", saved); });
        QCOMPARE(PersistenceController::defaultStorePath(), path);
        Result<PersistenceController *> opened = PersistenceController::openShared();
        QVERIFY(!opened.ok());
        QVERIFY2(opened.failure().message.contains("not a database"),
                 qPrintable(opened.failure().message));
        QCOMPARE(QFile(path).size(), qint64(4096));
    }

private:
    std::optional<QTemporaryDir> m_dir;
    QString m_path;
    std::unique_ptr<PersistenceController> m_store;
};

QTEST_GUILESS_MAIN(TestPersistenceController)

#include "tst_persistencecontroller.moc"
