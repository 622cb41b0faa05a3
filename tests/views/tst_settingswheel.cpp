#include "ViewsFixture.h"
#include "XvfbServer.h"

#include "archive/CompactionKeeper.h"
#include "capture/RecordingGate.h"
#include "store/Retention.h"
#include "views/PrivacySettingsView.h"
#include "views/StorageSettingsView.h"
#include "views/WheelGuard.h"

#include <QComboBox>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtTest>

using namespace kestrova;
using namespace kestrova::test;

namespace {
constexpr int waitMs = 10000;

// A real turn of the wheel through the X server, one notch down, over the
// middle of `widget`: only such events travel up to the page when a field
// lets them pass.
bool turnWheel(QWidget *widget) {
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"),
                  {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "5"});
    return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
}
} // namespace

// The settings page scrolls; a wheel turn meant for the page must never
// change the field that happens to pass under the pointer.
class SettingsWheelTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { isolateUserFolders(); }

    void wheelScrollsPastFields() {
        StoreFixture fixture;
        Preferences &preferences = Preferences::standard();
        preferences.clear();
        RecordingGate gate(preferences, [] { return QDateTime::currentSecsSinceEpoch(); });
        QScrollArea scroll;
        auto *page = new QWidget;
        auto *stack = new QVBoxLayout(page);
        auto *privacy = new PrivacySettingsView(gate, fixture.store(), page);
        auto *storage = new StorageSettingsView(fixture.store(), preferences, page);
        stack->addWidget(privacy);
        stack->addWidget(storage);
        stack->addSpacing(600); // more page below, as the settings have
        scroll.setWidget(page);
        scroll.setWidgetResizable(true);
        scroll.setGeometry(0, 0, 640, 260);
        privacy->applicationChooser()->addItems({"Firefox", "Terminal", "Mail"});
        privacy->applicationChooser()->setCurrentIndex(1);
        scroll.show();
        QVERIFY(QTest::qWaitForWindowExposed(&scroll));

        struct Field {
            const char *name;
            QWidget *widget;
            std::function<QString()> value;
        };
        const std::vector<Field> fields = {
            {"days", privacy->daysSpin(),
             [&] {
                 return privacy->daysSpin()->text();
             }},
            {"gigabytes", privacy->gigabytesSpin(),
             [&] {
                 return privacy->gigabytesSpin()->text();
             }},
            {"application", privacy->applicationChooser(),
             [&] {
                 return privacy->applicationChooser()->currentText();
             }},
            {"compaction", storage->daysCombo(),
             [&] {
                 return storage->daysCombo()->currentText();
             }},
        };
        for (const Field &field : fields) {
            QCOMPARE(field.widget->focusPolicy(), Qt::StrongFocus);
            // Near the top of the view, so there is page left to scroll down to.
            scroll.verticalScrollBar()->setValue(field.widget->mapTo(page, QPoint(0, 0)).y() - 20);
            QVERIFY(!field.widget->hasFocus());
            const QString before = field.value();
            const int scrolled = scroll.verticalScrollBar()->value();
            QVERIFY(turnWheel(field.widget));
            QTRY_VERIFY2_WITH_TIMEOUT(scroll.verticalScrollBar()->value() > scrolled, field.name,
                                      waitMs);
            QVERIFY2(field.value() == before, field.name);
        }
        QVERIFY(RetentionLimits::fromPreferences(preferences).isOff());
        QVERIFY(!preferences.storedValue(prefkeys::compactAfterDays).isValid());

        // Given the focus by a click or Tab, the field takes the wheel itself.
        scroll.activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(scroll.isActiveWindow(), waitMs);
        QSpinBox *days = privacy->daysSpin();
        scroll.verticalScrollBar()->setValue(days->mapTo(page, QPoint(0, 0)).y() - 20);
        days->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(days->hasFocus());
        const int before = days->value();
        QVERIFY(turnWheel(days));
        QTRY_COMPARE_WITH_TIMEOUT(days->value(), before - 1, waitMs);
    }
};

int main(int argc, char **argv) {
    // A server of our own: real wheel events come only from a real X server.
    XvfbServer xvfb;
    if (!xvfb.isRunning())
        qFatal("Xvfb did not start");
    qputenv("DISPLAY", xvfb.display().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    SettingsWheelTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingswheel.moc"
