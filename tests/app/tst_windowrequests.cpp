#include "PrivateBus.h"
#include "TestJpeg.h"
#include "TestRecorder.h"
#include "TextRows.h"

#include "app/MainScene.h"
#include "app/TessalyApp.h"
#include "app/WindowRequests.h"
#include "capture/Surface.h"
#include "foundation/DesktopIds.h"
#include "launcher/CaptureOpener.h"
#include "store/PersistenceController.h"
#include "views/SearchView.h"
#include "views/SliderView.h"
#include "views/TextSearchField.h"
#include "views/TextSearchResultsView.h"

#include <QClipboard>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using namespace kestrova;

// A launcher's choice carried out in the window: from the command line of
// a new start, and over the session bus from the launcher's own opener.
class TestWindowRequests : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_xdg;
    std::unique_ptr<PersistenceController> m_store;
    std::unique_ptr<Recorder> m_recorder;
    std::unique_ptr<TessalyApp> m_app;
    std::unique_ptr<MainScene> m_scene;
    std::vector<qint64> m_ids;
    qint64 m_first = 0;

    SliderView *scrubber() const {
        const QList<SearchView *> windows = m_scene->windows();
        return windows.isEmpty() ? nullptr
                                 : qobject_cast<SliderView *>(windows.last()->centralWidget());
    }

private slots:
    void initTestCase() {
        QVERIFY(m_xdg.isValid());
        qputenv("XDG_CONFIG_HOME", m_xdg.filePath("config").toUtf8());
        qputenv("XDG_DATA_HOME", m_xdg.filePath("data").toUtf8());
        qputenv("XDG_RUNTIME_DIR", m_xdg.filePath("runtime").toUtf8());
        Preferences::standard().clear();
        Preferences::standard().setValue(prefkeys::hasViewedTutorial, true);
        auto opened = PersistenceController::open(m_xdg.filePath("Tessaly.sqlite"));
        QVERIFY(opened.ok());
        m_store = std::move(opened.value());
        m_first = QDateTime(QDate(2026, 3, 2), QTime(9, 0)).toSecsSinceEpoch();
        for (int i = 0; i < 5; ++i) {
            const qint64 id = test::addTextCapture(
                *m_store, m_xdg.path(),
                {m_first + 60 * i, "Terminal", {QStringLiteral("line %1 of the log").arg(i)}});
            QVERIFY(id > 0);
            m_ids.push_back(id);
        }
        // The third capture's picture: 32x16 of blue.
        QFile file(QStringLiteral("%1/%2_screen_1.jpg").arg(m_xdg.path()).arg(m_first + 120));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(test::solidJpeg(32, 16, 0, 0, 200));
    }
    void init() {
        TessalyApp::Options options;
        options.buildVersion = QStringLiteral("2.0");
        options.reviewWait = [](std::function<void()> then) {
            then();
        };
        m_recorder = makeTestRecorder(*m_store, Preferences::standard());
        m_app = std::make_unique<TessalyApp>(*m_recorder, options);
        m_scene = std::make_unique<MainScene>(*m_app);
    }
    void cleanup() {
        m_scene.reset();
        m_app.reset();
        m_recorder.reset();
    }
    void cleanupTestCase() { m_store.reset(); }

    void optionsOfANewStart_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("failure"); // empty: fine
        QTest::addColumn<int>("kind");        // -1: no request
        QTest::addColumn<qint64>("sliceId");
        QTest::addColumn<qint64>("timestamp");
        QTest::addColumn<QString>("terms");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("none") << QStringList{"kestrova"} << "" << -1 << qint64(0) << qint64(0) << ""
                              << QStringList{"kestrova"};
        QTest::newRow("show") << QStringList{"kestrova", "--show-capture", "12@1772442000"} << ""
                              << int(WindowRequest::Kind::showCapture) << qint64(12)
                              << qint64(1772442000) << "" << QStringList{"kestrova"};
        QTest::newRow("copy, among Qt's options")
            << QStringList{"kestrova", "-style", "fusion", "--copy-capture", "3@4"} << ""
            << int(WindowRequest::Kind::copyCapture) << qint64(3) << qint64(4) << ""
            << QStringList{"kestrova", "-style", "fusion"};
        QTest::newRow("search") << QStringList{"kestrova", "--search", "disk \"quota"} << ""
                                << int(WindowRequest::Kind::search) << qint64(0) << qint64(0)
                                << "disk \"quota" << QStringList{"kestrova"};
        QTest::newRow("no value") << QStringList{"kestrova", "--show-capture"}
                                  << "--show-capture needs a value" << -1 << qint64(0) << qint64(0)
                                  << "" << QStringList{};
        QTest::newRow("not an id") << QStringList{"kestrova", "--show-capture", "12"}
                                   << "--show-capture wants ID@TIME, not '12'" << -1 << qint64(0)
                                   << qint64(0) << "" << QStringList{};
        QTest::newRow("an id in words") << QStringList{"kestrova", "--copy-capture", "a@b"}
                                        << "--copy-capture wants ID@TIME, not 'a@b'" << -1
                                        << qint64(0) << qint64(0) << "" << QStringList{};
    }
    void optionsOfANewStart() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, failure);
        QFETCH(int, kind);
        QFETCH(qint64, sliceId);
        QFETCH(qint64, timestamp);
        QFETCH(QString, terms);
        QFETCH(QStringList, left);
        const Result<std::optional<WindowRequest>> request = WindowRequest::takeFrom(arguments);
        if (!failure.isEmpty()) {
            QVERIFY(!request.ok());
            QCOMPARE(request.failure().message, failure);
            return;
        }
        QVERIFY(request.ok());
        QCOMPARE(arguments, left);
        QCOMPARE(request->has_value(), kind >= 0);
        if (kind < 0)
            return;
        QCOMPARE(int((*request)->kind), kind);
        QCOMPARE((*request)->sliceId, sliceId);
        QCOMPARE((*request)->timestamp, timestamp);
        QCOMPARE((*request)->terms, terms);
    }

    // Each request opens a window if none is open and does its work there.
    void requestsAreCarriedOutInTheWindow() {
        WindowRequests requests(*m_scene, *m_store);
        requests.carryOut({WindowRequest::Kind::showCapture, m_ids[1], m_first + 60, {}});
        QCOMPARE(m_scene->windows().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(scrubber() && scrubber()->date() == m_first + 60, 10000);

        // The row's own time wins over a stale one in the id.
        requests.carryOut({WindowRequest::Kind::showCapture, m_ids[3], 1, {}});
        QTRY_VERIFY_WITH_TIMEOUT(scrubber() && scrubber()->date() == m_first + 180, 10000);

        requests.carryOut({WindowRequest::Kind::search, 0, 0, QStringLiteral("log line")});
        QCOMPARE(m_scene->windows().size(), 1);
        SearchView *window = m_scene->windows().last();
        QCOMPARE(window->textSearchField()->text(), QStringLiteral("log line"));
        QVERIFY(window->textSearchResults() && window->textSearchResults()->isVisible());

        QGuiApplication::clipboard()->clear();
        requests.carryOut({WindowRequest::Kind::copyCapture, m_ids[2], m_first + 120, {}});
        const QImage copied = QGuiApplication::clipboard()->image();
        QCOMPARE(copied.size(), QSize(32, 16));
        QVERIFY(qBlue(copied.pixel(16, 8)) > 150 && qRed(copied.pixel(16, 8)) < 50);
    }

    // The launchers' opener reaches a running app over the session bus: the
    // scrubber shows the chosen capture, and nothing new is started.
    void theLaunchersOpenerReachesTheWindow() {
        test::PrivateBus bus;
        QVERIFY2(bus.isRunning(), qPrintable(bus.error()));
        QDBusConnection app = QDBusConnection::connectToBus(bus.address(), "app-side");
        QDBusConnection launcher = QDBusConnection::connectToBus(bus.address(), "launcher-side");
        QVERIFY(app.registerService(desktopids::applicationId));
        {
            WindowRequests requests(*m_scene, *m_store);
            QVERIFY(requests.publish(app));
            // Starting a program would be the fallback: there is none here.
            launcher::DesktopAppOpener opener(launcher, m_xdg.filePath("no-such-program"));
            opener.openCapture(m_ids[4], m_first + 240);
            QTRY_VERIFY_WITH_TIMEOUT(scrubber() && scrubber()->date() == m_first + 240, 10000);
            QCOMPARE(m_scene->windows().size(), 1);
        }
        // Gone with the window group, whatever launcher asks later.
        QVERIFY(!app.objectRegisteredAt(desktopids::windowPath));
        QDBusConnection::disconnectFromBus("app-side");
        QDBusConnection::disconnectFromBus("launcher-side");
    }
};

QTEST_MAIN(TestWindowRequests)
#include "tst_windowrequests.moc"
