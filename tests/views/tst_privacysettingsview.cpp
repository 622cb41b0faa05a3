#include "ViewsFixture.h"

#include "capture/CaptureBackend.h"
#include "capture/RecordingGate.h"
#include "capture/Surface.h"
#include "store/Retention.h"
#include "views/DeletionConfirmation.h"
#include "views/PrivacySettingsView.h"

#include <QCheckBox>
#include <QComboBox>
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
        QCOMPARE(RetentionLimits::fromPreferences(preferences).days, 14);
        view.gigabytesSpin()->setValue(5);
        view.keepGigabytesBox()->setChecked(true);
        QCOMPARE(RetentionLimits::fromPreferences(preferences).gigabytes, 5);
        view.keepDaysBox()->setChecked(false);
        QVERIFY(!preferences.storedValue(prefkeys::retentionDays).isValid());

        // Another view (or process) changed it: this one follows.
        preferences.setValue(prefkeys::retentionDays, 3);
        QVERIFY(view.keepDaysBox()->isChecked());
        QCOMPARE(view.daysSpin()->value(), 3);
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
        qint64 listed = 0;
        for (int row = 0; row < view.usageTable()->topLevelItemCount(); ++row)
            listed += view.usageTable()->topLevelItem(row)->text(1).toLongLong();
        QCOMPARE(listed, 2);
    }
};

QTEST_MAIN(PrivacySettingsViewTest)
#include "tst_privacysettingsview.moc"
