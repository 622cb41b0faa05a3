#include "CaptureWorkspace.h"

#include "capture/RecordingGate.h"
#include "capture/Surface.h"
#include "recorder/Recorder.h"
#include "recorder/RecorderControl.h"
#include "store/PersistenceController.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace kestrova;
using namespace kestrova::test;

class TestRecorder : public CaptureWorkspace {
    Q_OBJECT
private:
    QTemporaryDir m_xdg;
    std::shared_ptr<FakeCaptureSource> m_source;

    std::unique_ptr<Recorder> makeRecorder() {
        CaptureBackend backend;
        backend.captureSource = m_source;
        backend.focusedApplication = std::make_shared<FixedFocusedApplication>("Editor");
        backend.available = true;
        return std::make_unique<Recorder>(
            RecorderParts{m_store.get(), m_preferences.get(), std::move(backend), {}, {}});
    }

private slots:
    void initTestCase() {
        // The control socket lives beside the recorder lock: a folder of this
        // test's own, so recorders of tests running beside it are not
        // displaced.
        qputenv("XDG_DATA_HOME", m_xdg.filePath("data").toUtf8());
        QVERIFY(QDir().mkpath(m_xdg.filePath("data/Kestrova")));
    }
    void init() {
        QVERIFY(prepareWorkspace({.store = true, .chosen = true}));
        m_source = std::make_shared<FakeCaptureSource>();
    }

    // Starting gives a leftover capture its row and listens for `kestrova
    // pause`, whichever face started it.
    void startAdoptsLeftoversAndListensForPause() {
        // A capture written the way the recorder writes one, without its row.
        ScreenshotGrabber grabber(m_source, *m_preferences, [] { return qint64(1700000000); });
        QVERIFY(std::holds_alternative<CapturedScreenshot>(grabber.takeScreenshot()));

        auto recorder = makeRecorder();
        QVERIFY(!recorder->surface().isOn());
        recorder->start();
        Result<std::vector<QString>> names = m_store->indexedFileNames();
        QVERIFY(names.ok());
        QCOMPARE(*names, std::vector<QString>{QStringLiteral("1700000000_screen_1.jpg")});

        // The request waits for the answer, which this thread's event loop
        // gives: it is sent from another thread.
        std::atomic<int> answered{-1};
        std::thread asker([&answered] {
            answered = RecorderControl::announcePauseChanged(RecorderControl::socketPath(), 10000);
        });
        QTRY_VERIFY_WITH_TIMEOUT(answered.load() != -1, 15000);
        asker.join();
        QCOMPARE(answered.load(), 1);

        recorder->shutdown(std::chrono::seconds(10));
        QVERIFY(!RecorderControl::announcePauseChanged(RecorderControl::socketPath(), 1000));
    }

    // Stopping waits for the tick in flight to be saved before it says so:
    // a process that ended at once would lose that capture.
    void stopAfterTicksWaitsForTheTickInFlight() {
        auto recorder = makeRecorder();
        recorder->start();
        m_source->hold();
        recorder->surface().start(0.05);
        QTRY_VERIFY_WITH_TIMEOUT(m_source->grabsWaiting() > 0, 10000);
        bool stopped = false;
        recorder->stopAfterTicks([&stopped] { stopped = true; });
        QVERIFY(!recorder->surface().isOn());
        QCoreApplication::processEvents();
        QVERIFY(!stopped);
        m_source->release();
        QTRY_VERIFY_WITH_TIMEOUT(stopped, 10000);
        QCOMPARE(recorder->surface().ticksInFlight(), 0);
        QVERIFY(m_store->countSlices(std::nullopt) >= 1);
        QVERIFY(recorder->shutdown(std::chrono::seconds(10)).workersStopped);
    }

    // The gate learns from the backend whether exclusions can apply.
    void theBackendDecidesWhetherExclusionsApply() {
        auto recorder = makeRecorder();
        QVERIFY(recorder->gate().exclusionsApply());
        CaptureBackend blind;
        blind.captureSource = m_source;
        blind.focusedApplication = std::make_shared<NoFocusedApplication>();
        Recorder withoutFocus(
            RecorderParts{m_store.get(), m_preferences.get(), std::move(blind), {}, {}});
        QVERIFY(!withoutFocus.gate().exclusionsApply());
    }
};

QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"
