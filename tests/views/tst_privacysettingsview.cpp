#include "ViewsFixture.h"

#include "capture/CaptureBackend.h"
#include "capture/RecordingGate.h"
#include "capture/Surface.h"
#include "capture/WindowMask.h"
#include "store/Retention.h"
#include "views/DeletionConfirmation.h"
#include "views/PrivacySettingsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTreeWidget>
#include <QtTest>

using namespace kestrova;
using namespace kestrova::test;

namespace {
constexpr int waitMs = 10000;

QStringList texts(const QListWidget *list) {
    QStringList found;
    for (int row = 0; row < list->count(); ++row)
        found << list->item(row)->text();
    return found;
}

QStringList buttonTexts(const QWidget *parent) {
    QStringList found;
    for (const QPushButton *button : parent->findChildren<QPushButton *>())
        found << button->text();
    return found;
}
} // namespace

class PrivacySettingsViewTest : public QObject {
    Q_OBJECT
private:
    qint64 m_now = 0;

private slots:
    void initTestCase() { isolateUserFolders(); }
    void init() {
        m_now = QDateTime::currentSecsSinceEpoch();
        fixClock(m_now);
        Preferences::standard().clear();
        qunsetenv("XDG_SESSION_TYPE");
        qunsetenv("WAYLAND_DISPLAY");
    }

    // Applications come from recent captures; password managers among them
    // are suggested, never excluded without the user.
    void exclusionsAreTheUsersChoice() {
        StoreFixture fixture;
        const char *apps[] = {"Editor", "KeePassXC", "Terminal", "Editor"};
        int i = 0;
        for (const char *app : apps) {
            const qint64 second = m_now - 600 + 60 * i++;
            (void)fixture.store().saveScreenshot(fixture.writeJpeg(second), MediaTime{second, 1},
                                                 RunningApplication{QString::fromLatin1(app)});
        }
        RecordingGate gate(Preferences::standard(), [this] { return m_now; });
        PrivacySettingsView view(gate, fixture.store());
        QVERIFY(gate.excludedApplications().isEmpty());
        QCOMPARE(view.exclusionList()->count(), 0);
        QStringList offered;
        for (int row = 0; row < view.applicationChooser()->count(); ++row)
            offered << view.applicationChooser()->itemText(row);
        QCOMPARE(offered, (QStringList{"Editor", "KeePassXC", "Terminal"}));
        QVERIFY(!view.suggestions()->isHidden());
        QVERIFY(buttonTexts(view.suggestions()).contains("Exclude KeePassXC"));
        QVERIFY(!view.exclusionNote()->text().contains("cannot apply"));

        for (QPushButton *button : view.suggestions()->findChildren<QPushButton *>()) {
            if (button->text() == QLatin1String("Exclude KeePassXC"))
                button->click();
        }
        QCOMPARE(gate.excludedApplications(), QStringList{"KeePassXC"});
        QCOMPARE(texts(view.exclusionList()), QStringList{"KeePassXC"});
        QVERIFY(view.suggestions()->isHidden());

        view.applicationChooser()->setCurrentText("Firefox"); // by name, never seen
        view.excludeApplication(view.applicationChooser()->currentText());
        QCOMPARE(gate.excludedApplications(), (QStringList{"KeePassXC", "Firefox"}));
        view.exclusionList()->setCurrentRow(0);
        view.removeSelectedExclusion();
        QCOMPARE(gate.excludedApplications(), QStringList{"Firefox"});
        QCOMPARE(texts(view.exclusionList()), QStringList{"Firefox"});
        QVERIFY(!view.suggestions()->isHidden()); // KeePassXC is offered again

        view.resize(760, 900);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.grab().save(artifactsDir() + "/privacy-settings.png");
    }

    // The backend that records decides whether exclusions can hold anything
    // back, not the session's environment: the portal chosen on an X11
    // session knows no focused application, and Settings must say so.
    void exclusionsApplyWhereTheBackendTellsTheFocus_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("apply");
        QTest::newRow("X11") << int(CaptureBackendKind::x11) << true;
        QTest::newRow("portal on an X11 session") << int(CaptureBackendKind::portal) << false;
    }
    void exclusionsApplyWhereTheBackendTellsTheFocus() {
        QFETCH(int, kind);
        QFETCH(bool, apply);
        qputenv("XDG_SESSION_TYPE", "x11");
        StoreFixture fixture;
        CaptureBackend backend =
            loadCaptureBackend({CaptureBackendKind(kind), QStringLiteral("the test")});
        Surface surface(SurfaceDependencies{backend.captureSource,
                                            backend.focusedApplication,
                                            &fixture.store(),
                                            &Preferences::standard(),
                                            {}});
        QCOMPARE(surface.gate().exclusionsApply(), apply);
        PrivacySettingsView view(surface.gate(), fixture.store());
        QCOMPARE(view.exclusionNote()->text().contains("Exclusions cannot apply"), !apply);
        // X11 lists the windows of each grab: excluded ones are painted over,
        // and so can private browsing windows be; the portal knows neither.
        QCOMPARE(view.exclusionNote()->text().contains("painted over in every screenshot"), apply);
        QCOMPARE(view.privateBrowsingBox()->isEnabled(), apply);
    }

    // Each desktop's note says what excluding does there, in words that
    // match it; the private browsing box is on by default and is stored.
    void exclusionNotesAndPrivateBrowsing() {
        using Mode = RecordingGate::ExclusionMode;
        QVERIFY(PrivacySettingsView::exclusionNoteText(Mode::masked).contains("painted over"));
        QVERIFY(PrivacySettingsView::exclusionNoteText(Mode::pausedWhileFocused)
                    .contains("cannot be painted over: Kestrova takes no screenshot while one of "
                              "them has the focus"));
        QVERIFY(PrivacySettingsView::exclusionNoteText(Mode::none).contains("cannot apply"));

        StoreFixture fixture;
        Preferences &preferences = Preferences::standard();
        preferences.remove(prefkeys::maskPrivateBrowsing);
        RecordingGate gate(preferences, [this] { return m_now; });
        gate.setExclusionMode(Mode::masked);
        PrivacySettingsView view(gate, fixture.store());
        QVERIFY(view.privateBrowsingBox()->isEnabled());
        QVERIFY(view.privateBrowsingBox()->isChecked());
        view.privateBrowsingBox()->click();
        QCOMPARE(preferences.storedValue(prefkeys::maskPrivateBrowsing), QVariant(false));
        QCOMPARE(MaskRules::current(preferences).privateBrowsing, false);
        view.privateBrowsingBox()->click();
        QVERIFY(MaskRules::current(preferences).privateBrowsing);
        // Changed elsewhere (another window), the box follows.
        preferences.setValue(prefkeys::maskPrivateBrowsing, false);
        QTRY_VERIFY(!view.privateBrowsingBox()->isChecked());
        preferences.remove(prefkeys::maskPrivateBrowsing);
    }

    // Off by default; a ticked box writes the limit, an unticked one removes it.
    void retentionIsWrittenToThePreferences() {
        StoreFixture fixture;
        Preferences &preferences = Preferences::standard();
        RecordingGate gate(preferences, [this] { return m_now; });
        PrivacySettingsView view(gate, fixture.store());
        QVERIFY(!view.keepDaysBox()->isChecked());
        QVERIFY(!view.keepGigabytesBox()->isChecked());
        QVERIFY(RetentionLimits::fromPreferences(preferences).isOff());

        view.daysSpin()->setValue(14);
        view.keepDaysBox()->setChecked(true);
        // Counted first in the background; nothing to delete, so no question.
        QTRY_COMPARE_WITH_TIMEOUT(RetentionLimits::fromPreferences(preferences).days, 14, waitMs);
        view.gigabytesSpin()->setValue(5);
        view.keepGigabytesBox()->setChecked(true);
        QTRY_COMPARE_WITH_TIMEOUT(RetentionLimits::fromPreferences(preferences).gigabytes, 5,
                                  waitMs);
        view.keepDaysBox()->setChecked(false);
        QVERIFY(!preferences.storedValue(prefkeys::retentionDays).isValid());

        // Another view (or process) changed it: this one follows.
        preferences.setValue(prefkeys::retentionDays, 3);
        QVERIFY(view.keepDaysBox()->isChecked());
        QCOMPARE(view.daysSpin()->value(), 3);
    }

    // A limit that would delete captures now asks first, naming how many
    // and how much disk; "no" keeps every capture and shows the stored
    // limit again, "yes" stores it. Turning a limit on and lowering one
    // both ask; loosening one does not.
    void retentionAsksBeforeDeleting() {
        StoreFixture fixture;
        const qint64 day = 24 * 3600;
        for (qint64 age : {10 * day, 10 * day + 60, 3 * day, qint64(60)})
            fixture.capture(m_now - age);
        Preferences &preferences = Preferences::standard();
        RecordingGate gate(preferences, [this] { return m_now; });
        PrivacySettingsView view(gate, fixture.store());
        QStringList asked;
        bool answer = false;
        setDeletionConfirmerForTesting([&](const QString &question) {
            asked << question;
            return answer;
        });
        const auto restore = qScopeGuard([] { setDeletionConfirmerForTesting({}); });
        const auto slices = [&] {
            return fixture.store()
                .slices(std::nullopt, PersistenceController::Order::newestFirst)
                .size();
        };
        QFileInfo tenDaysOld(fixture.captureFolder() +
                             QStringLiteral("/%1_screen_1.jpg").arg(m_now - 10 * day));
        // The disk the two old captures take, as Space Used shows it per day.
        const auto usage = measureUsage(fixture.store().storePath());
        QVERIFY(usage.ok());
        qint64 oldBytes = 0;
        for (const DayUsage &used : *usage) {
            if (used.day.startOfDay().toSecsSinceEpoch() < m_now - 9 * day)
                oldBytes += used.captureBytes;
        }
        QVERIFY(oldBytes > 0);

        // Turned on at 5 days: the two captures of ten days ago would go. No.
        view.daysSpin()->setValue(5);
        view.keepDaysBox()->setChecked(true);
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, waitMs);
        QCOMPARE(asked[0],
                 QStringLiteral("Delete 2 captures (%1) older than 5 days?")
                     .arg(QLocale().formattedDataSize(oldBytes, 1, QLocale::DataSizeSIFormat)));
        QVERIFY(!preferences.storedValue(prefkeys::retentionDays).isValid());
        QTRY_VERIFY(!view.keepDaysBox()->isChecked()); // the stored state again
        QCOMPARE(slices(), std::size_t(4));
        QVERIFY(tenDaysOld.exists());

        // Turned on at 30 days: nothing would go, nothing asked.
        view.daysSpin()->setValue(30);
        view.keepDaysBox()->setChecked(true);
        QTRY_COMPARE_WITH_TIMEOUT(RetentionLimits::fromPreferences(preferences).days, 30, waitMs);
        QCOMPARE(asked.size(), 1);

        // Lowered to 1 day (the wheel's old accident): three would go. No.
        view.daysSpin()->setValue(1);
        emit view.daysSpin()->editingFinished();
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 2, waitMs);
        QVERIFY(asked[1].startsWith(QStringLiteral("Delete 3 captures (")));
        QVERIFY(asked[1].endsWith(QStringLiteral(") older than 1 day?")));
        QCOMPARE(RetentionLimits::fromPreferences(preferences).days, 30);
        QTRY_COMPARE(view.daysSpin()->value(), 30);

        // Lowered to 5 days, and this time yes: stored.
        answer = true;
        view.daysSpin()->setValue(5);
        emit view.daysSpin()->editingFinished();
        QTRY_COMPARE_WITH_TIMEOUT(RetentionLimits::fromPreferences(preferences).days, 5, waitMs);
        QCOMPARE(asked.size(), 3);

        // Raised again: deletes nothing more, so nothing asked.
        view.daysSpin()->setValue(40);
        emit view.daysSpin()->editingFinished();
        QCOMPARE(RetentionLimits::fromPreferences(preferences).days, 40);
        QCOMPARE(asked.size(), 3);
    }

    // "Delete the last hour" takes files and rows together; the space table
    // follows.
    void deleteTheLastHour() {
        StoreFixture fixture;
        for (qint64 age : {7200, 4000, 1800, 60})
            fixture.capture(m_now - age);
        RecordingGate gate(Preferences::standard(), [this] { return m_now; });
        PrivacySettingsView view(gate, fixture.store());
        QSignalSpy usage(&view, &PrivacySettingsView::usageShown);
        view.show();
        QVERIFY(usage.wait(waitMs));
        QVERIFY(view.usageTable()->topLevelItemCount() >= 1);

        setDeletionConfirmerForTesting([](const QString &) { return true; });
        auto restore = qScopeGuard([] { setDeletionConfirmerForTesting({}); });
        QSignalSpy finished(&view, &PrivacySettingsView::deletionFinished);
        usage.clear();
        view.deleteRecent(PrivacySettingsView::RecentRange::hour);
        QVERIFY(finished.wait(waitMs));
        QCOMPARE(view.deletionStatus()->text(), "Deleted 2 captures.");
        QCOMPARE(fixture.store().countSlices(std::nullopt), 2);
        QCOMPARE(QDir(fixture.captureFolder()).entryList(QDir::Files).size(), 2);
        QVERIFY(usage.count() > 0 || usage.wait(waitMs));
        const auto listed = [&view] {
            qint64 count = 0;
            for (int row = 0; row < view.usageTable()->topLevelItemCount(); ++row)
                count += view.usageTable()->topLevelItem(row)->text(1).toLongLong();
            return count;
        };
        QCOMPARE(listed(), 2);

        // A capture taken while the page is open shows in the table too.
        usage.clear();
        fixture.capture(m_now - 10);
        QVERIFY(usage.wait(waitMs));
        QCOMPARE(listed(), 3);
        // One capture is told as one.
        finished.clear();
        view.deleteRecent(PrivacySettingsView::RecentRange::fiveMinutes);
        QVERIFY(finished.wait(waitMs));
        QCOMPARE(view.deletionStatus()->text(), "Deleted 1 capture.");
    }
};

QTEST_MAIN(PrivacySettingsViewTest)
#include "tst_privacysettingsview.moc"
