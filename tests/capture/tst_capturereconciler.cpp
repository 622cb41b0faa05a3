#include "CaptureTestSupport.h"
#include "LogRecorder.h"

#include "capture/CaptureFiles.h"
#include "capture/CaptureReconciler.h"
#include "capture/ScreenshotGrabber.h"
#include "store/PersistenceController.h"

#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;
using namespace kestrova::test;

class TestCaptureReconciler : public QObject {
    Q_OBJECT
private:
    std::optional<QTemporaryDir> m_root;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<PersistenceController> m_store;
    QString m_work;

    QString captureFolder() const { return m_work + QStringLiteral("/Kestrova"); }
    // A real capture, written the way the recorder writes one: for this
    // test's index unless another index is named (an empty name: unmarked,
    // as captures were before they named their index).
    QString capture(qint64 second, std::optional<QString> forIndex = std::nullopt) {
        FakeCaptureSource source;
        ScreenshotGrabber grabber(std::shared_ptr<CaptureSource>(&source, [](CaptureSource *) {}),
                                  *m_preferences, [second] { return second; });
        const QString owner = forIndex.value_or(m_store->storePath());
        if (!owner.isEmpty())
            grabber.markCapturesFor(owner);
        const GrabResult result = grabber.takeScreenshot();
        if (!std::holds_alternative<CapturedScreenshot>(result))
            return {};
        return std::get<CapturedScreenshot>(result).url.toLocalFile();
    }
    void writeFile(const QString &name, const QByteArray &content) {
        QFile file(captureFolder() + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

private slots:
    void init() {
        m_root.emplace();
        m_work = m_root->filePath("work");
        QVERIFY(QDir().mkpath(m_work));
        m_preferences = std::make_unique<Preferences>(m_root->filePath("prefs.conf"));
        QVERIFY(chooseWorkingFolder(*m_preferences, m_work));
        auto opened = PersistenceController::open(m_root->filePath("data/Tessaly.sqlite"), 100);
        QVERIFY(opened.ok());
        m_store = std::move(opened.value());
    }
    void cleanup() {
        m_store.reset();
        m_root.reset();
    }

    void captureNamesAreRecognisedExactly_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("capture");
        QTest::addColumn<bool>("temporary");
        QTest::newRow("first of its second") << "1700000000_screen_1.jpg" << true << false;
        QTest::newRow("next free number") << "1700000000_screen_12.jpg" << true << false;
        QTest::newRow("before 1970") << "-1_screen_1.jpg" << true << false;
        QTest::newRow("leading zero") << "01700000000_screen_1.jpg" << false << false;
        QTest::newRow("number zero") << "1700000000_screen_0.jpg" << false << false;
        QTest::newRow("other extension") << "1700000000_screen_1.png" << false << false;
        QTest::newRow("someone's notes") << "notes.txt" << false << false;
        QTest::newRow("unfinished") << ".1700000000_screen_1.jpg.a1B2c3" << false << true;
        QTest::newRow("hidden, not ours") << ".1700000000_screen_1.jpg" << false << false;
        QTest::newRow("editor backup") << ".notes.txt.a1B2c3" << false << false;
    }
    void captureNamesAreRecognisedExactly() {
        QFETCH(QString, name);
        QFETCH(bool, capture);
        QFETCH(bool, temporary);
        QCOMPARE(capturefiles::parse(name).has_value(), capture);
        QCOMPARE(capturefiles::isTemporaryName(name), temporary);
    }

    // Files that lost their row are indexed once, with the time of their
    // name and no application; what is not a capture of ours is left alone;
    // unfinished captures are removed.
    void filesWithoutRowsAreIndexedAndTemporariesRemoved() {
        const QString known = capture(1700000000);
        QVERIFY(!known.isEmpty());
        (void)m_store->saveScreenshot(QUrl::fromLocalFile(known), MediaTime{1700000000, 1},
                                      RunningApplication{QStringLiteral("Editor")});
        const QString lost = capture(1700000003);
        const QString lostSameSecond = capture(1700000003);
        QCOMPARE(QFileInfo(lostSameSecond).fileName(), QStringLiteral("1700000003_screen_2.jpg"));
        writeFile(".1700000006_screen_1.jpg.Ab12Cd", "half a jpeg");
        writeFile("notes.txt", "mine");
        writeFile("1700000012_screen_1.jpg", "");
        QVERIFY(QFile::link(known, captureFolder() + "/1700000009_screen_1.jpg"));
        QVERIFY(QDir().mkpath(captureFolder() + "/1700000015_screen_1.jpg"));

        LogRecorder log;
        Result<ReconcileReport> report = reconcileCaptures(*m_store, *m_preferences);
        QVERIFY2(report, qPrintable(report ? QString() : report.failure().describe()));
        QCOMPARE(report->indexed, 2);
        QCOMPARE(report->temporariesRemoved, 1);
        QCOMPARE(report->captureFolder, captureFolder());
        QVERIFY(log.contains("Indexed 2 capture file(s) that had no entry in the index."));

        const std::vector<Slice> slices =
            m_store->slices(std::nullopt, PersistenceController::Order::oldestFirst);
        QCOMPARE(slices.size(), size_t(3));
        QCOMPARE(slices[0].metadata->activeApplication, QStringLiteral("Editor"));
        QCOMPARE(slices[1].screenshotUrl(), QUrl::fromLocalFile(lost));
        QCOMPARE(slices[2].screenshotUrl(), QUrl::fromLocalFile(lostSameSecond));
        for (int i : {1, 2}) {
            QCOMPARE(slices[i].timestamp, qint64(1700000003));
            QVERIFY(slices[i].day.has_value());
            QVERIFY(slices[i].metadata);
            QCOMPARE(slices[i].metadata->activeApplication, std::nullopt);
        }
        QCOMPARE(entries(captureFolder()),
                 (QStringList{"1700000000_screen_1.jpg", "1700000003_screen_1.jpg",
                              "1700000003_screen_2.jpg", "1700000009_screen_1.jpg",
                              "1700000012_screen_1.jpg", "1700000015_screen_1.jpg", "notes.txt"}));

        // A second start finds nothing more to do.
        report = reconcileCaptures(*m_store, *m_preferences);
        QVERIFY(report);
        QCOMPARE(report->indexed, 0);
        QCOMPARE(m_store->countSlices(std::nullopt), 3);
    }

    // A capture whose save failed (index locked) is pending; a reconciliation
    // meanwhile must not give it a second row.
    void pendingCapturesAreNotIndexedTwice() {
        const QString file = capture(1700000000);
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(m_store->storePath()).constData(), &raw);
        sqlite::DatabaseHandle other(raw);
        QCOMPARE(sqlite::execute(other.get(), "BEGIN IMMEDIATE"), SQLITE_OK);
        (void)m_store->saveScreenshot(QUrl::fromLocalFile(file), MediaTime{1700000000, 1},
                                      std::nullopt);
        QCOMPARE(m_store->pendingCount(), 1);
        Result<ReconcileReport> report = reconcileCaptures(*m_store, *m_preferences);
        QVERIFY(report);
        QCOMPARE(report->indexed, 0);
        QCOMPARE(sqlite::execute(other.get(), "ROLLBACK"), SQLITE_OK);
        QVERIFY(m_store->writePendingNow());
        QCOMPARE(m_store->countSlices(std::nullopt), 1);
    }

    // An index damaged under the running recorder: the rows come back from
    // the capture files, and the user is told.
    void rowsAreRebuiltFromTheFilesWhenTheIndexIsReplaced() {
        QList<Failure> told;
        rebuildWhenIndexReplaced(*m_store, *m_preferences, this,
                                 [&](const Failure &notice) { told.append(notice); });
        for (qint64 second : {1700000000, 1700000003}) {
            const QString file = capture(second);
            (void)m_store->saveScreenshot(QUrl::fromLocalFile(file), MediaTime{second, 1},
                                          RunningApplication{QStringLiteral("Editor")});
        }
        {
            sqlite3 *raw = nullptr;
            sqlite3_open(QFile::encodeName(m_store->storePath()).constData(), &raw);
            sqlite::DatabaseHandle other(raw);
            QCOMPARE(sqlite::execute(other.get(), "PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        }
        QFile index(m_store->storePath());
        QVERIFY(index.open(QIODevice::ReadWrite));
        index.write(QByteArray(8192, '\x7f'));
        index.close();

        const QString next = capture(1700000006);
        (void)m_store->saveScreenshot(QUrl::fromLocalFile(next), MediaTime{1700000006, 1},
                                      RunningApplication{QStringLiteral("Editor")});
        QTRY_COMPARE_WITH_TIMEOUT(told.size(), 1, 5000);
        QVERIFY2(told.first().message.contains("was damaged while Kestrova was running"),
                 qPrintable(told.first().message));
        QCOMPARE(told.first().detail,
                 QStringLiteral("2 capture(s) were indexed again from their files."));
        const std::vector<Slice> slices =
            m_store->slices(std::nullopt, PersistenceController::Order::oldestFirst);
        QCOMPARE(slices.size(), size_t(3));
        QCOMPARE(slices[0].timestamp, qint64(1700000000));
        QCOMPARE(slices[1].timestamp, qint64(1700000003));
        QCOMPARE(slices[2].metadata->activeApplication, QStringLiteral("Editor"));
    }

    // Two data folders recording into one capture folder: each takes back
    // only captures written for it (and unmarked ones from before marks),
    // also after its index was lost and made anew at the same place.
    void capturesOfAnotherIndexSharingTheFolderAreLeftAlone() {
        const QString otherPath = m_root->filePath("other-data/Tessaly.sqlite");
        auto opened = PersistenceController::open(otherPath, 100);
        QVERIFY(opened.ok());
        std::unique_ptr<PersistenceController> other = std::move(opened.value());

        const QString ours = capture(1700000000);
        const QString theirs = capture(1700000003, otherPath);
        const QString unmarked = capture(1700000006, QString());
        QVERIFY(!ours.isEmpty() && !theirs.isEmpty() && !unmarked.isEmpty());
        const auto names = [](PersistenceController &store) {
            QStringList found;
            for (const Slice &slice :
                 store.slices(std::nullopt, PersistenceController::Order::oldestFirst))
                found.append(slice.screenshotUrl().value_or(QUrl()).fileName());
            return found;
        };
        const QStringList oursAndOld{"1700000000_screen_1.jpg", "1700000006_screen_1.jpg"};
        const QStringList theirsAndOld{"1700000003_screen_1.jpg", "1700000006_screen_1.jpg"};

        LogRecorder log;
        Result<ReconcileReport> report = reconcileCaptures(*m_store, *m_preferences);
        QVERIFY(report);
        QCOMPARE(report->indexed, 2);
        QCOMPARE(report->othersLeft, 1);
        QCOMPARE(names(*m_store), oursAndOld);
        QCOMPARE(log.startingWith("Left 1 capture file(s) of another Kestrova index alone").size(),
                 1);

        report = reconcileCaptureFolder(*other, captureFolder());
        QVERIFY(report);
        QCOMPARE(report->othersLeft, 1);
        QCOMPARE(names(*other), theirsAndOld);

        // Our index lost: a new one at the same place takes our captures back.
        const QString ownPath = m_store->storePath();
        m_store.reset();
        for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(ownPath + suffix);
        opened = PersistenceController::open(ownPath, 100);
        QVERIFY(opened.ok());
        m_store = std::move(opened.value());
        QCOMPARE(m_store->countSlices(std::nullopt), 0);
        report = reconcileCaptures(*m_store, *m_preferences);
        QVERIFY(report);
        QCOMPARE(names(*m_store), oursAndOld);
        // Every file is still there, none taken twice by one index.
        QCOMPARE(entries(captureFolder()),
                 (QStringList{"1700000000_screen_1.jpg", "1700000003_screen_1.jpg",
                              "1700000006_screen_1.jpg"}));
        QCOMPARE(names(*other), theirsAndOld);
    }

    void noFolderChosenIsNothingToDo() {
        m_preferences->remove(prefkeys::workingDirectoryBookmark);
        Result<ReconcileReport> report = reconcileCaptures(*m_store, *m_preferences);
        QVERIFY(report);
        QCOMPARE(report->indexed, 0);
        QVERIFY(report->captureFolder.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCaptureReconciler)
#include "tst_capturereconciler.moc"
