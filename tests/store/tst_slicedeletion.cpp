#include "LogRecorder.h"

#include "store/PersistenceController.h"
#include "store/Retention.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrova;
using test::LogRecorder;

namespace {
const qint64 start = 1765000000;

QStringList filesIn(const QString &folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

int linkCount(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_nlink) : 0;
}

qint64 journalRows(const QString &storePath) {
    sqlite3 *raw = nullptr;
    sqlite3_open(QFile::encodeName(storePath).constData(), &raw);
    sqlite::DatabaseHandle db(raw);
    sqlite::Statement count(db.get(), "SELECT count(*) FROM deletion_journal");
    return count.step() == SQLITE_ROW ? count.int64(0) : -1;
}
} // namespace

class TestSliceDeletion : public QObject {
    Q_OBJECT
private:
    std::optional<QTemporaryDir> m_dir;
    QString m_folder;
    QString m_storePath;
    std::unique_ptr<PersistenceController> m_store;

    void openStore(int busyTimeoutMs = PersistenceController::defaultBusyTimeoutMs) {
        m_store.reset();
        auto opened = PersistenceController::open(m_storePath, busyTimeoutMs);
        if (const QString *error = opened.ok() ? nullptr : &opened.failure().message)
            QFAIL(qPrintable(*error));
        m_store = std::move(opened.value());
    }
    QString fileFor(qint64 second) const {
        return m_folder + QStringLiteral("/%1_screen_1.jpg").arg(second);
    }
    // A capture as the recorder leaves it: the file, then its row.
    void capture(qint64 second, const QByteArray &bytes = "\xff\xd8jpeg\xff\xd9") {
        QFile file(fileFor(second));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        (void)m_store->saveScreenshot(QUrl::fromLocalFile(fileFor(second)), MediaTime{second, 1},
                                      RunningApplication{QStringLiteral("Editor")});
    }
    // A capture of a still screen: another name for the file of `earlier`.
    void captureStill(qint64 second, qint64 earlier) {
        QCOMPARE(::link(QFile::encodeName(fileFor(earlier)).constData(),
                        QFile::encodeName(fileFor(second)).constData()),
                 0);
        (void)m_store->saveScreenshot(QUrl::fromLocalFile(fileFor(second)), MediaTime{second, 1},
                                      RunningApplication{QStringLiteral("Editor")});
    }
    QStringList referencedFiles() {
        QStringList names;
        for (const Slice &slice :
             m_store->slices(std::nullopt, PersistenceController::Order::oldestFirst))
            names.append(slice.screenshotUrl()->fileName());
        names.removeDuplicates();
        names.sort();
        return names;
    }
    // Neither a row without its file nor a file without its row.
    void verifyConsistent() {
        QCOMPARE(referencedFiles(), filesIn(m_folder));
        QCOMPARE(journalRows(m_storePath), 0);
    }

private slots:
    void init() {
        m_dir.emplace();
        m_folder = m_dir->filePath("work/Kestrova");
        QVERIFY(QDir().mkpath(m_folder));
        m_storePath = m_dir->filePath("data/Tessaly.sqlite");
        openStore();
    }
    void cleanup() {
        SliceDeletion::setStepHookForTesting({});
        m_store.reset();
    }

    void recentCapturesGoWithTheirFiles() {
        for (int minute = 0; minute < 10; ++minute)
            capture(start + minute * 60);
        QSignalSpy deleted(m_store.get(), &PersistenceController::slicesDeleted);
        Result<DeletionReport> report =
            m_store->deleteSlices(SliceSelection::between(start + 5 * 60, std::nullopt));
        QVERIFY(report.ok());
        QCOMPARE(report->sliceIds.size(), 5u);
        QCOMPARE(report->files.size(), 5u);
        QCOMPARE(deleted.count(), 1);
        QCOMPARE(deleted.at(0).at(0).value<std::vector<qint64>>(), report->sliceIds);
        QCOMPARE(m_store->countSlices(std::nullopt), 5);
        QCOMPARE(filesIn(m_folder).size(), 5);
        QVERIFY(QFile::exists(fileFor(start + 4 * 60)));
        QVERIFY(!QFile::exists(fileFor(start + 5 * 60)));
        verifyConsistent();

        // Nothing in the range: nothing happens, nothing is announced.
        QVERIFY(m_store->deleteSlices(SliceSelection::between(start + 3600, std::nullopt)).ok());
        QCOMPARE(deleted.count(), 1);
    }

    // Deleted means gone from disk: the words of deleted captures are
    // readable in no index file afterwards, neither in free pages nor in the
    // text index's older segments nor in the write-ahead log.
    void deletedWordsLeaveNoTraceInTheIndexFiles_data() {
        QTest::addColumn<bool>("byRange");
        QTest::newRow("chosen captures") << false;
        QTest::newRow("a time range, as retention deletes") << true;
    }
    void deletedWordsLeaveNoTraceInTheIndexFiles() {
        QFETCH(bool, byRange);
        for (qint64 second : {start, start + 3, start + 6, start + 600})
            capture(second);
        const QList<QByteArray> secrets{"secretzebra", "password", "hunter2"};
        {
            sqlite3 *raw = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(m_storePath).constData(), &raw), SQLITE_OK);
            sqlite::DatabaseHandle db(raw);
            // One line per capture and statement, as the text reader writes
            // them: each lands in a segment of its own.
            sqlite::Statement insert(db.get(),
                                     "INSERT INTO tag(id, slice_id, text, first_seen, last_seen) "
                                     "SELECT ?1 * 65536 + ?2, id, ?3, ?1, ?1 FROM slice "
                                     "WHERE timestamp = ?1");
            qint64 n = 0;
            for (qint64 second : {start, start + 3, start + 6}) {
                for (const QByteArray &word : secrets) {
                    insert.reset();
                    insert.bind(1, second).bind(2, ++n).bind(
                        3, QStringLiteral("login %1 typed").arg(QString::fromLatin1(word)));
                    QCOMPARE(insert.step(), SQLITE_DONE);
                }
            }
            insert.reset();
            insert.bind(1, start + 600).bind(2, ++n).bind(3, QStringLiteral("keepsake line"));
            QCOMPARE(insert.step(), SQLITE_DONE);
            QCOMPARE(sqlite::execute(db.get(), "PRAGMA wal_checkpoint(PASSIVE)"), SQLITE_OK);
        }
        auto occurrences = [&](const QByteArray &word) {
            int found = 0;
            for (const QString &name : filesIn(QFileInfo(m_storePath).absolutePath())) {
                QFile file(QFileInfo(m_storePath).absoluteDir().filePath(name));
                if (file.open(QIODevice::ReadOnly))
                    found += int(file.readAll().count(word));
            }
            return found;
        };
        for (const QByteArray &word : secrets)
            QVERIFY2(occurrences(word) > 0, word.constData()); // the search below can fail

        const SliceSelection selection =
            byRange ? SliceSelection::between(std::nullopt, start + 7) : SliceSelection{};
        SliceSelection chosen = selection;
        if (!byRange)
            for (const Slice &slice :
                 m_store->slices(std::nullopt, PersistenceController::Order::oldestFirst))
                if (slice.timestamp && *slice.timestamp < start + 600)
                    chosen.ids.push_back(slice.id);
        QVERIFY(m_store->deleteSlices(chosen).ok());
        for (const QByteArray &word : secrets)
            QVERIFY2(occurrences(word) == 0,
                     qPrintable(QStringLiteral("%1 is still in the index files %2 times")
                                    .arg(QString::fromLatin1(word))
                                    .arg(occurrences(word))));
        // What was not deleted is still found.
        sqlite3 *raw = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(m_storePath).constData(), &raw), SQLITE_OK);
        sqlite::DatabaseHandle db(raw);
        sqlite::Statement kept(db.get(),
                               "SELECT count(*) FROM tag_text WHERE tag_text MATCH 'keepsake'");
        QCOMPARE(kept.step(), SQLITE_ROW);
        QCOMPARE(kept.int64(0), qint64(1));
    }

    // A range takes the captures from its first second up to, not with,
    // its last: a capture exactly at a deletion's or retention's cutoff stays.
    void aCaptureAtTheCutoffSecondStays() {
        for (qint64 second : {start - 1, start, start + 59, start + 60})
            capture(second);
        Result<DeletionReport> report =
            m_store->deleteSlices(SliceSelection::between(start, start + 60));
        QVERIFY(report.ok());
        QCOMPARE(report->sliceIds.size(), 2u);
        QVERIFY(QFile::exists(fileFor(start - 1)));
        QVERIFY(!QFile::exists(fileFor(start)));
        QVERIFY(!QFile::exists(fileFor(start + 59)));
        QVERIFY(QFile::exists(fileFor(start + 60)));
        verifyConsistent();
    }

    // A file that cannot be removed stays in the deletion journal, and the
    // next start removes it once it can: deleted captures never linger on
    // disk, forgotten.
    void aFileThatCannotBeRemovedStaysJournalled() {
        capture(start);
        capture(start + 60);
        // A folder in the capture's place cannot be unlinked, even by root.
        QVERIFY(QFile::remove(fileFor(start)));
        QVERIFY(QDir().mkpath(fileFor(start) + QStringLiteral("/inside")));
        Result<DeletionReport> report =
            m_store->deleteSlices(SliceSelection::between(start, start + 60));
        QVERIFY(report.ok());
        QCOMPARE(report->notRemoved, std::vector<QString>{fileFor(start)});
        QCOMPARE(journalRows(m_storePath), 1);

        QVERIFY(QDir(fileFor(start)).removeRecursively());
        QFile leftOver(fileFor(start));
        QVERIFY(leftOver.open(QIODevice::WriteOnly));
        leftOver.close();
        openStore();
        QVERIFY(!QFile::exists(fileFor(start)));
        verifyConsistent();
    }

    // A capture whose row could not be written yet (the index was busy) is
    // covered by a deletion too: it must not come back with the next save,
    // nor its file be found and indexed again at the next start.
    void pendingCaptureInTheRangeGoesToo() {
        openStore(100);
        capture(start);
        sqlite3 *raw = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(m_storePath).constData(), &raw), SQLITE_OK);
        sqlite::DatabaseHandle other(raw);
        QCOMPARE(sqlite::execute(other.get(), "BEGIN IMMEDIATE"), SQLITE_OK);
        capture(start + 60);  // pending, outside the deleted span
        capture(start + 120); // pending, inside it
        QCOMPARE(m_store->pendingCount(), 2);
        QCOMPARE(sqlite::execute(other.get(), "ROLLBACK"), SQLITE_OK);

        Result<DeletionReport> report =
            m_store->deleteSlices(SliceSelection::between(start + 90, std::nullopt));
        QVERIFY(report.ok());
        QVERIFY(report->sliceIds.empty());
        QCOMPARE(report->files, std::vector<QString>{fileFor(start + 120)});
        QCOMPARE(m_store->pendingCount(), 1);
        QVERIFY(!QFile::exists(fileFor(start + 120)));

        capture(start + 180);
        QCOMPARE(m_store->pendingCount(), 0);
        QCOMPARE(referencedFiles(),
                 (QStringList{fileFor(start), fileFor(start + 60), fileFor(start + 180)}
                      .replaceInStrings(m_folder + "/", QString())));
        verifyConsistent();
    }

    // Two ticks in one second share a file: it stays while one row uses it.
    void sharedFileStaysWhileARowUsesIt() {
        capture(start);
        capture(start); // same second, same file
        const auto slices =
            m_store->slices(std::nullopt, PersistenceController::Order::oldestFirst);
        QCOMPARE(slices.size(), 2u);
        QVERIFY(m_store->deleteSlices(SliceSelection::one(slices[0].id)).ok());
        QVERIFY(QFile::exists(fileFor(start)));
        QVERIFY(m_store->deleteSlices(SliceSelection::one(slices[1].id)).ok());
        QVERIFY(!QFile::exists(fileFor(start)));
        verifyConsistent();
    }

    // A row without a time (from an index of an older version) naming the
    // file of a deleted capture keeps it too.
    void sharedFileStaysWhileAnUntimedRowUsesIt() {
        capture(start);
        const qint64 timed =
            m_store->slices(std::nullopt, PersistenceController::Order::oldestFirst).front().id;
        {
            sqlite3 *raw = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(m_storePath).constData(), &raw), SQLITE_OK);
            sqlite::DatabaseHandle db(raw);
            sqlite::Statement untimed(db.get(), "INSERT INTO screenshot(uri) VALUES (?);"
                                                "");
            untimed.bind(1, QUrl::fromLocalFile(fileFor(start)).toString());
            QCOMPARE(untimed.step(), SQLITE_DONE);
            QCOMPARE(sqlite::execute(db.get(), "INSERT INTO slice(timestamp, screenshot_id) "
                                               "VALUES (NULL, last_insert_rowid())"),
                     SQLITE_OK);
        }
        QVERIFY(m_store->deleteSlices(SliceSelection::one(timed)).ok());
        QVERIFY(QFile::exists(fileFor(start)));
        QCOMPARE(journalRows(m_storePath), 0);
    }

    // Identical captures may be hard links to one another: deleting one
    // removes only its own name; the other keeps its bytes.
    void hardLinkedTwinKeepsItsBytes() {
        capture(start, "same bytes");
        QCOMPARE(::link(QFile::encodeName(fileFor(start)).constData(),
                        QFile::encodeName(fileFor(start + 3)).constData()),
                 0);
        (void)m_store->saveScreenshot(QUrl::fromLocalFile(fileFor(start + 3)),
                                      MediaTime{start + 3, 1}, std::nullopt);
        QCOMPARE(linkCount(fileFor(start + 3)), 2);
        QVERIFY(m_store->deleteSlices(SliceSelection::between(start, start + 1)).ok());
        QVERIFY(!QFile::exists(fileFor(start)));
        QFile twin(fileFor(start + 3));
        QVERIFY(twin.open(QIODevice::ReadOnly));
        QCOMPARE(twin.readAll(), QByteArray("same bytes"));
        QCOMPARE(linkCount(fileFor(start + 3)), 1);
        verifyConsistent();
    }

    // kill -9 at every step of a deletion: the next open makes the store and
    // the folder agree, and the deletion is either whole or not at all.
    void killedAtEachStepLeavesAConsistentStore_data() {
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("occurrence");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("rows chosen, nothing committed") << "rowsSelected" << 1 << false;
        QTest::newRow("rows committed, no file removed") << "rowsCommitted" << 1 << true;
        QTest::newRow("first file removed") << "fileRemoved" << 1 << true;
        QTest::newRow("all but one file removed") << "fileRemoved" << 3 << true;
        QTest::newRow("every file removed, journal full") << "fileRemoved" << 4 << true;
        QTest::newRow("journal cleared") << "journalCleared" << 1 << true;
    }
    void killedAtEachStepLeavesAConsistentStore() {
        QFETCH(QString, step);
        QFETCH(int, occurrence);
        QFETCH(bool, deleted);
        for (int i = 0; i < 8; ++i)
            capture(start + i * 10);
        m_store.reset();

        QProcess crasher;
        crasher.start(
            QStringLiteral(KESTROVA_DELETION_CRASHER),
            {m_storePath, QString::number(start + 40), step, QString::number(occurrence)});
        QVERIFY(crasher.waitForFinished(30000));
        QCOMPARE(crasher.exitStatus(), QProcess::CrashExit);
        if (step == QLatin1String("rowsCommitted"))
            QCOMPARE(journalRows(m_storePath), 4);

        LogRecorder log;
        openStore();
        QCOMPARE(m_store->countSlices(std::nullopt), deleted ? 4 : 8);
        QCOMPARE(filesIn(m_folder).size(), deleted ? 4 : 8);
        verifyConsistent();
        if (step != QLatin1String("rowsSelected") && step != QLatin1String("journalCleared"))
            QVERIFY(!log.startingWith("Finished an interrupted deletion: ").isEmpty());
    }

    // A store of the previous version gains the journal and keeps its rows.
    void upgradeKeepsEveryRow() {
        capture(start);
        m_store.reset();
        {
            sqlite3 *raw = nullptr;
            sqlite3_open(QFile::encodeName(m_storePath).constData(), &raw);
            sqlite::DatabaseHandle db(raw);
            // Back to the schema before the journal: the steps after it go too.
            QCOMPARE(sqlite::execute(db.get(), R"sql(
                DROP INDEX screenshot_archived;
                DROP INDEX screenshot_by_archive;
                DROP TABLE archive_file;
                ALTER TABLE screenshot DROP COLUMN archive;
                ALTER TABLE screenshot DROP COLUMN frame;
                DROP TABLE archive_journal;
                DROP TABLE deletion_journal;
                DROP TRIGGER tag_text_after_insert;
                DROP TRIGGER tag_text_after_delete;
                DROP TRIGGER tag_text_after_update;
                DROP TRIGGER slice_tags_after_delete;
                DROP TABLE tag_text;
                DROP INDEX slice_text_unread;
                ALTER TABLE slice DROP COLUMN text_state;
                ALTER TABLE tag DROP COLUMN first_seen;
                ALTER TABLE tag DROP COLUMN last_seen;
                PRAGMA user_version=2;
            )sql"),
                     SQLITE_OK);
        }
        openStore();
        QCOMPARE(m_store->countSlices(std::nullopt), 1);
        QCOMPARE(journalRows(m_storePath), 0);
    }

    void retentionCutoffs_data() {
        QTest::addColumn<qint64>("days");
        QTest::addColumn<qint64>("gigabytes");
        QTest::addColumn<int>("firstKeptDaysAgo"); // -1: nothing goes
        // Usage below: today 1 GB, then 2, 3, 4 GB on each day before.
        QTest::newRow("off") << qint64(0) << qint64(0) << -1;
        QTest::newRow("keep 2 days") << qint64(2) << qint64(0) << 1;
        QTest::newRow("keep 1 day") << qint64(1) << qint64(0) << 0;
        QTest::newRow("keep more days than there are") << qint64(30) << qint64(0) << -1;
        QTest::newRow("3 GB keeps today and yesterday") << qint64(0) << qint64(3) << 1;
        QTest::newRow("6 GB keeps three days") << qint64(0) << qint64(6) << 2;
        QTest::newRow("everything fits") << qint64(0) << qint64(10) << -1;
        QTest::newRow("only today fits") << qint64(0) << qint64(1) << 0;
        QTest::newRow("the stricter limit wins") << qint64(3) << qint64(3) << 1;
    }
    void retentionCutoffs() {
        QFETCH(qint64, days);
        QFETCH(qint64, gigabytes);
        QFETCH(int, firstKeptDaysAgo);
        const QDateTime now(QDate(2026, 12, 17), QTime(15, 0));
        std::vector<DayUsage> usage;
        for (int ago = 0; ago < 4; ++ago)
            usage.push_back(DayUsage{now.date().addDays(-ago), 100,
                                     qint64(ago + 1) * 1000 * 1000 * 1000 - 1000, 1000});
        const std::optional<qint64> cutoff =
            retentionCutoff(usage, RetentionLimits{days, gigabytes}, now);
        if (firstKeptDaysAgo < 0) {
            QVERIFY(!cutoff);
            return;
        }
        QVERIFY(cutoff);
        QCOMPARE(QDateTime::fromSecsSinceEpoch(*cutoff),
                 QDateTime(now.date().addDays(-firstKeptDaysAgo), QTime(0, 0)));
    }

    // Retention end to end: days beyond the limit go, files and rows, and
    // the views hear of it; with no limit nothing is touched.
    void retentionKeepsOnlyTheNewestDays() {
        const QDateTime now = QDateTime::currentDateTime();
        for (int ago : {0, 1, 5, 9})
            capture(now.addDays(-ago).toSecsSinceEpoch());
        Preferences preferences(m_dir->filePath("prefs.conf"));
        RetentionKeeper keeper(*m_store, preferences);
        QSignalSpy checked(&keeper, &RetentionKeeper::checked);
        QSignalSpy deleted(m_store.get(), &PersistenceController::slicesDeleted);
        keeper.checkNow(); // off by default: does nothing at all
        QTest::qWait(0);
        QCOMPARE(checked.count(), 0);
        QCOMPARE(m_store->countSlices(std::nullopt), 4);

        preferences.setValue(prefkeys::retentionDays, 2); // applies at once
        QVERIFY(checked.wait(20000));
        QCOMPARE(deleted.count(), 1);
        QCOMPARE(m_store->countSlices(std::nullopt), 2);
        verifyConsistent();

        const Result<std::vector<DayUsage>> usage = measureUsage(m_storePath);
        QVERIFY(usage.ok());
        QCOMPARE(usage->size(), 2u);
        QCOMPARE(usage->front().day, now.date());
        QVERIFY(usage->front().captureBytes > 0);
        QVERIFY(usage->front().indexBytes > 0);
    }

    // Captures of a still screen are names of one file: the disk a day takes
    // counts it once, for the newest day that has a name for it.
    void usageCountsASharedFileOnce() {
        const QDate today = QDate::currentDate();
        const auto at = [&](int daysAgo, int hour) {
            return QDateTime(today.addDays(-daysAgo), QTime(hour, 0)).toSecsSinceEpoch();
        };
        capture(at(3, 23), QByteArray(100, 'a'));
        captureStill(at(3, 23) + 3, at(3, 23));
        // Still the same screen after midnight.
        captureStill(at(2, 1), at(3, 23));
        capture(at(2, 1) + 3, QByteArray(50, 'b'));
        capture(at(0, 0) + 10, QByteArray(10, 'c'));

        const Result<std::vector<DayUsage>> usage = measureUsage(m_storePath);
        QVERIFY(usage.ok());
        std::map<QDate, std::pair<qint64, qint64>> byDay; // captures, bytes
        for (const DayUsage &day : *usage)
            byDay[day.day] = {day.captures, day.captureBytes};
        QCOMPARE(byDay[today], (std::pair<qint64, qint64>{1, 10}));
        QCOMPARE(byDay[today.addDays(-2)], (std::pair<qint64, qint64>{2, 150}));
        QCOMPARE(byDay[today.addDays(-3)], (std::pair<qint64, qint64>{2, 0}));
    }
};

QTEST_GUILESS_MAIN(TestSliceDeletion)
#include "tst_slicedeletion.moc"
