#include "ViewsFixture.h"

#include "archive/CompactionKeeper.h"
#include "archive/StorageOutlook.h"
#include "store/Sqlite.h"
#include "views/StorageOutlookWatch.h"
#include "views/StorageSettingsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

#include <sqlite3.h>

using namespace kestrova;
using namespace kestrova::test;

namespace {
constexpr int waitMs = 10000;
constexpr qint64 day = 86400;

// Compaction takes only captures whose text was read.
void markTextRead(PersistenceController &store) {
    sqlite3 *raw = nullptr;
    sqlite3_open(QFile::encodeName(store.storePath()).constData(), &raw);
    sqlite::DatabaseHandle db(raw);
    QCOMPARE(sqlite::execute(db.get(), "UPDATE slice SET text_state = 1"), SQLITE_OK);
}
} // namespace

class StorageSettingsViewTest : public QObject {
    Q_OBJECT
private:
    qint64 m_now = 0;

private slots:
    void initTestCase() { isolateUserFolders(); }
    void init() {
        m_now = QDateTime::currentSecsSinceEpoch();
        fixClock(m_now);
        Preferences::standard().clear();
    }

    // Off until the user turns it on; the choice is the preference the
    // compaction follows, and the estimate follows the choice.
    void compactionIsTheUsersChoiceWithItsSavingShown() {
        StoreFixture fixture;
        QVERIFY(fixture.isValid());
        fixture.bookmarkWorkingFolder();
        qint64 oldBytes = 0;
        for (qint64 second : {m_now - 10 * day, m_now - 10 * day + 3, m_now - 9 * day})
            oldBytes += QFileInfo(fixture.capture(second, {640, 360}).toLocalFile()).size();
        fixture.capture(m_now - 2 * day, {640, 360});
        markTextRead(fixture.store());
        Preferences &preferences = Preferences::standard();

        StorageSettingsView view(fixture.store(), preferences);
        QSignalSpy measured(&view, &StorageSettingsView::measured);
        view.show();
        QVERIFY(measured.wait(waitMs));
        QVERIFY(!view.compactBox()->isChecked());
        QVERIFY(!preferences.storedValue(prefkeys::compactAfterDays).isValid());
        QCOMPARE(view.daysCombo()->currentText(), QStringLiteral("7 days"));
        CompactionEstimate week;
        week.captures = 3;
        week.bytesNow = oldBytes;
        week.bytesSaved =
            qint64(double(oldBytes) * (1.0 - CompactionEstimate::expectedArchiveShare));
        QCOMPARE(view.estimateLabel()->text(), StorageSettingsView::estimateText(week, 7));
        QVERIFY2(view.estimateLabel()->text().contains(QStringLiteral("(3 captures in ")),
                 qPrintable(view.estimateLabel()->text()));

        view.compactBox()->setChecked(true);
        QCOMPARE(preferences.storedValue(prefkeys::compactAfterDays).toInt(), 7);
        measured.clear();
        view.daysCombo()->setCurrentIndex(view.daysCombo()->findText(QStringLiteral("1 day")));
        QCOMPARE(preferences.storedValue(prefkeys::compactAfterDays).toInt(), 1);
        QVERIFY(measured.wait(waitMs));
        QVERIFY2(view.estimateLabel()->text().contains(QStringLiteral("older than 1 day ")) &&
                     view.estimateLabel()->text().contains(QStringLiteral("(4 captures in ")),
                 qPrintable(view.estimateLabel()->text()));

        view.compactBox()->setChecked(false);
        QVERIFY(!preferences.storedValue(prefkeys::compactAfterDays).isValid());

        // Set elsewhere (the command line, another window): the view follows.
        preferences.setValue(prefkeys::compactAfterDays, 30);
        QVERIFY(view.compactBox()->isChecked());
        QCOMPARE(view.daysCombo()->currentText(), QStringLiteral("30 days"));
    }

    void estimateAndOutlookTexts_data() {
        QTest::addColumn<qint64>("bytesPerDay");
        QTest::addColumn<qint64>("freeBytes");
        QTest::addColumn<bool>("compacting");
        QTest::addColumn<QString>("text");
        const qint64 gb = 1000LL * 1000 * 1000;
        QTest::newRow("nothing recorded") << 0LL << 100 * gb << false << "Nothing recorded yet.";
        QTest::newRow("room for years") << 2 * gb << 1000 * gb << false
                                        << "Recording takes about 2.0 GB a day · full in 500 days.";
        QTest::newRow("close to full, compaction offered")
            << 2 * gb << 82 * gb << false
            << "Recording takes about 2.0 GB a day · full in 41 days. Compacting older captures "
               "would make room.";
        QTest::newRow("close to full, already compacting")
            << 2 * gb << 82 * gb << true << "Recording takes about 2.0 GB a day · full in 41 days.";
        QTest::newRow("one day left")
            << 2 * gb << 3 * gb << true << "Recording takes about 2.0 GB a day · full in 1 day.";
        QTest::newRow("less than a day")
            << 2 * gb << gb << true << "Recording takes about 2.0 GB a day · full within a day.";
        QTest::newRow("room for decades")
            << 2 * gb << 20000 * gb << false
            << "Recording takes about 2.0 GB a day · full in about 27 years.";
        QTest::newRow("free space unknown")
            << 2 * gb << -1LL << false << "Recording takes about 2.0 GB a day.";
    }
    void estimateAndOutlookTexts() {
        QFETCH(qint64, bytesPerDay);
        QFETCH(qint64, freeBytes);
        QFETCH(bool, compacting);
        QFETCH(QString, text);
        StorageOutlook outlook;
        outlook.bytesPerDay = bytesPerDay;
        outlook.freeBytes = freeBytes;
        QCOMPARE(StorageSettingsView::outlookText(outlook, compacting), text);
        // The first day tells what it took, not when the disk is full.
        outlook.todayOnly = true;
        if (bytesPerDay > 0)
            QCOMPARE(StorageSettingsView::outlookText(outlook, compacting),
                     QStringLiteral("Recording takes %1 so far today.")
                         .arg(storageSizeText(bytesPerDay)));
    }

    // The status line's tooltip line says what a day costs, from the real
    // index and the disk the folder is on, and follows deletions.
    void statusTooltipTellsWhatADayCosts() {
        StoreFixture fixture;
        QVERIFY(fixture.isValid());
        fixture.bookmarkWorkingFolder();
        for (qint64 second : {m_now - day, m_now - day + 3})
            fixture.capture(second, {640, 360});
        StorageOutlookWatch watch(fixture.store(), Preferences::standard());
        QSignalSpy changed(&watch, &StorageOutlookWatch::changed);
        watch.start();
        QVERIFY(changed.wait(waitMs));
        QVERIFY(watch.outlook().ok());
        QVERIFY(watch.outlook()->bytesPerDay > 0);
        QVERIFY(watch.outlook()->freeBytes > 0);
        QVERIFY2(watch.tooltipLine().startsWith(QStringLiteral("Captures: about ")) &&
                     watch.tooltipLine().contains(QStringLiteral(" a day · full in ")),
                 qPrintable(watch.tooltipLine()));

        changed.clear();
        QSignalSpy deleted(&fixture.store(), &PersistenceController::slicesDeleted);
        fixture.store().deleteSlicesInBackground(
            SliceSelection::between(std::nullopt, std::nullopt),
            [](const Result<DeletionReport> &) {});
        QVERIFY(changed.wait(waitMs));
        QCOMPARE(watch.outlook()->bytesPerDay, 0);
        QVERIFY(watch.tooltipLine().isEmpty());
    }
};

QTEST_MAIN(StorageSettingsViewTest)
#include "tst_storagesettingsview.moc"
