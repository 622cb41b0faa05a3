#include "ViewsFixture.h"

#include "LogRecorder.h"
#include "XvfbServer.h"
#include "capture/CaptureBackend.h"
#include "capture/Surface.h"
#include "foundation/NotificationCenter.h"
#include "views/DailyView.h"
#include "views/FolderPicker.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

using namespace kestrova;
using namespace kestrova::test;

namespace {

qint64 thursdayAfternoon() {
    return localSeconds(2023, 11, 16, 15, 0);
}

QString dayString(qint64 seconds) {
    return QLocale().toString(QDateTime::fromSecsSinceEpoch(seconds).date(), QLocale::LongFormat);
}

// Every "Export Requested" posted while it lives.
class ExportRequests {
public:
    ExportRequests()
        : m_observer(notifications::exportRequested, [this](const Notification &notification) {
            const auto *request = notification.objectAs<ExportRequest>();
            QVERIFY(request != nullptr);
            m_requests.push_back(*request);
        }) {}
    const std::vector<ExportRequest> &all() const { return m_requests; }

private:
    std::vector<ExportRequest> m_requests;
    ScopedObserver m_observer;
};

QStringList sectionNames(const DailyView &view) {
    QStringList names;
    for (const auto &section : view.sections())
        names << section.daystring;
    return names;
}

} // namespace

class DailyViewTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        isolateUserFolders();
        QCOMPARE(dayString(thursdayAfternoon()), QStringLiteral("Thursday, November 16, 2023"));
    }

    void init() {
        fixClock(thursdayAfternoon());
        FolderPicker::setChooserForTesting(
            [](QWidget *, const QString &) -> std::optional<QUrl> { return std::nullopt; });
    }

    void listsTodayOnly_data() {
        QTest::addColumn<int>("today");
        QTest::addColumn<int>("earlier");
        QTest::newRow("42 today") << 42 << 0;
        QTest::newRow("today and earlier days") << 3 << 5;
        QTest::newRow("nothing") << 0 << 0;
        QTest::newRow("earlier days only") << 0 << 4;
    }
    void listsTodayOnly() {
        QFETCH(int, today);
        QFETCH(int, earlier);
        StoreFixture fixture;
        const qint64 midnight = localSeconds(2023, 11, 16, 0, 0);
        for (int i = 0; i < today; ++i)
            fixture.capture(midnight + i * 600);
        for (int i = 0; i < earlier; ++i)
            fixture.capture(midnight - 1 - i * 40000);
        DailyView view(fixture.store());
        view.show();
        if (today == 0) {
            QVERIFY(view.sections().empty());
            QVERIFY(view.findChildren<QPushButton *>().isEmpty());
            return;
        }
        const QString key = QStringLiteral("Thursday, November 16, 2023");
        QCOMPARE(sectionNames(view), QStringList{key});
        QCOMPARE(view.countLabel(key)->text(),
                 QStringLiteral("Convert %1 screenshots into timelapse.").arg(today));
        QPushButton *button = view.exportButton(key);
        QCOMPARE(button->text(), QStringLiteral("Export Timelapse"));
        QVERIFY(!button->icon().isNull());
        // The day string is shown as the section's header.
        auto headerShown = [&] {
            for (QLabel *label : view.findChildren<QLabel *>()) {
                if (label->text() == key && label->isVisible())
                    return true;
            }
            return false;
        };
        QTRY_VERIFY(headerShown());
    }

    void countGrowsLive() {
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        fixture.capture(now - 100);
        DailyView view(fixture.store());
        view.show();
        const QString key = dayString(now);
        QLabel *label = view.countLabel(key);
        fixture.capture(now - 50);
        fixture.capture(now - 40);
        fixture.capture(now - 86400);          // yesterday, saved late: not today
        QCOMPARE(view.countLabel(key), label); // updated in place
        QCOMPARE(label->text(), QStringLiteral("Convert 3 screenshots into timelapse."));
        QCOMPARE(view.sections().size(), std::size_t(1));
    }

    void exportRequest_data() {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("folder chosen") << true;
        QTest::newRow("dialog cancelled") << false;
    }
    void exportRequest() {
        QFETCH(bool, confirm);
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        fixture.capture(now - 7200);
        fixture.capture(now - 60);
        const QUrl chosen = QUrl::fromLocalFile(fixture.workingFolder());
        QString message;
        FolderPicker::setChooserForTesting(
            [&](QWidget *, const QString &text) -> std::optional<QUrl> {
                message = text;
                return confirm ? std::optional<QUrl>(chosen) : std::nullopt;
            });
        DailyView view(fixture.store());
        view.show();
        ExportRequests requests;
        LogRecorder log;
        QTest::mouseClick(view.exportButton(dayString(now)), Qt::LeftButton);

        QCOMPARE(message, QStringLiteral("Pick location where your movie is exported."));
        QCOMPARE(requests.all().size(), std::size_t(1));
        const ExportRequest &request = requests.all().front();
        QCOMPARE(request.first.toSecsSinceEpoch(), localSeconds(2023, 11, 16, 0, 0));
        QCOMPARE(request.second, confirm ? std::optional<QUrl>(chosen) : std::nullopt);
        // Midnight in New York is 05:00 UTC.
        QCOMPARE(log.startingWith(QStringLiteral("Requested Export for day: ")),
                 QStringList{"Requested Export for day: 2023-11-16 05:00:00 +0000"});
    }

    void listOpenAcrossMidnight() {
        StoreFixture fixture;
        const qint64 lateCapture = localSeconds(2023, 11, 16, 23, 59, 58);
        fixClock(lateCapture + 1);
        fixture.capture(lateCapture);
        DailyView view(fixture.store());
        view.resize(800, 600);
        view.show();
        // The next day's first capture arrives while the list is open.
        fixClock(localSeconds(2023, 11, 17, 0, 0, 5));
        fixture.capture(localSeconds(2023, 11, 17, 0, 0, 3));
        QCOMPARE(sectionNames(view),
                 (QStringList{"Friday, November 17, 2023", "Thursday, November 16, 2023"}));
        QVERIFY(view.exportButton(QStringLiteral("Friday, November 17, 2023")) != nullptr);

        FolderPicker::setChooserForTesting([&](QWidget *, const QString &) -> std::optional<QUrl> {
            return QUrl::fromLocalFile(fixture.workingFolder());
        });
        ExportRequests requests;
        QTest::mouseClick(view.exportButton(QStringLiteral("Thursday, November 16, 2023")),
                          Qt::LeftButton);
        QCOMPARE(requests.all().size(), std::size_t(1));
        QCOMPARE(requests.all().front().first.toSecsSinceEpoch(), localSeconds(2023, 11, 16, 0, 0));
    }

    void captureDuringTheDialogRebuildsSafely() {
        // The dialog's nested event loop lets recording add a new day, which
        // rebuilds the list under the pressed button.
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        fixture.capture(now - 60);
        FolderPicker::setChooserForTesting([&](QWidget *, const QString &) -> std::optional<QUrl> {
            fixture.capture(now + 86400);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return QUrl::fromLocalFile(fixture.workingFolder());
        });
        DailyView view(fixture.store());
        view.show();
        ExportRequests requests;
        QTest::mouseClick(view.exportButton(dayString(now)), Qt::LeftButton);
        QCOMPARE(requests.all().size(), std::size_t(1));
        QCOMPARE(requests.all().front().first.toSecsSinceEpoch(), localSeconds(2023, 11, 16, 0, 0));
        QCOMPARE(sectionNames(view), (QStringList{dayString(now + 86400), dayString(now)}));
    }

    void sectionWithoutCapturesLogsOnly() {
        StoreFixture fixture;
        DailyView view(fixture.store());
        view.show();
        bool asked = false;
        FolderPicker::setChooserForTesting([&](QWidget *, const QString &) -> std::optional<QUrl> {
            asked = true;
            return std::nullopt;
        });
        ExportRequests requests;
        LogRecorder log;
        view.requestExport(QStringLiteral("Wednesday, November 15, 2023"));
        QCOMPARE(log.lines(), QStringList{"No slices for day: Wednesday, November 15, 2023"});
        QVERIFY(!asked);
        QVERIFY(requests.all().empty());
    }

    void countGrowsWhileRecording() {
        // The real engine grabs a real X screen into the real store. Only the
        // number of captures matters here, so the suite's shared server does;
        // without one, a private server.
        std::optional<XvfbServer> xvfb;
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            xvfb.emplace(XvfbServer::Options{640, 400, 24, {}});
            QVERIFY(!xvfb->display().isEmpty());
            qputenv("DISPLAY", xvfb->display().toLocal8Bit());
        }
        Clock::setSourceForTesting({});
        StoreFixture fixture;
        fixture.bookmarkWorkingFolder();
        DailyView view(fixture.store());
        view.show();
        QVERIFY(view.sections().empty());
        CaptureBackend backend =
            loadCaptureBackend({CaptureBackendKind::x11, QStringLiteral("the test's Xvfb")});
        SurfaceDependencies dependencies;
        dependencies.captureSource = backend.captureSource;
        dependencies.focusedApplication = backend.focusedApplication;
        dependencies.store = &fixture.store();
        dependencies.preferences = &Preferences::standard();
        Surface surface(dependencies);
        surface.start(0.25);
        const QString key = dayString(QDateTime::currentSecsSinceEpoch());
        QTRY_VERIFY_WITH_TIMEOUT(view.countLabel(key) != nullptr, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(view.sections().front().count >= 3, 10000);
        surface.stop();
        QTRY_COMPARE_WITH_TIMEOUT(surface.ticksInFlight(), 0, 10000);
        const qint64 count = view.sections().front().count;
        QCOMPARE(view.countLabel(key)->text(), DailyView::convertText(count));
        QCOMPARE(qint64(fixture.store().fetchSlices(QDateTime::currentDateTime()).value().size()),
                 count);
    }
};

QTEST_MAIN(DailyViewTest)
#include "tst_dailyview.moc"
