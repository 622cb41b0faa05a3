#include "ViewsFixture.h"

#include "foundation/WorkingDirectory.h"
#include "store/SliceDeletion.h"
#include "views/DesktopOpener.h"
#include "views/ScreenshotArea.h"
#include "views/ScreenshotViewer.h"
#include "views/SliderView.h"

#include <QClipboard>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QImageReader>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QSlider>
#include <QtTest>

using namespace kestrova;
using namespace kestrova::test;

namespace {
// Thursday, 16 November 2023, 15:00 in the test's time zone.
qint64 thursdayAfternoon() {
    return localSeconds(2023, 11, 16, 15, 0);
}

QMessageBox *shownMessage(QWidget *view) {
    for (QMessageBox *box : view->findChildren<QMessageBox *>("actionMessage")) {
        if (box->isVisible())
            return box;
    }
    return nullptr;
}
} // namespace

// Reviewing a capture in the scrubber: what it was, the context menu's
// actions through the replaceable desktop, the arrow keys, growing with the
// window and the full-size viewer.
class ScrubberReviewTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_out;

private slots:
    void initTestCase() { isolateUserFolders(); }
    void init() {
        fixClock(thursdayAfternoon());
        Preferences::standard().clear();
    }
    void cleanup() {
        DesktopOpener::setHandlerForTesting({});
        SliderView::setSaveLocationChooserForTesting({});
        QCOMPARE(FolderAccess::openCount(), 0);
    }

    void reviewLineTellsWhenWhereAndWhich() {
        StoreFixture fixture;
        fixture.bookmarkWorkingFolder();
        const qint64 first = thursdayAfternoon() - 600;
        for (int i = 0; i < 1200; ++i) {
            const QString app = i % 2 ? QStringLiteral("Text Editor") : QString();
            (void)fixture.store().saveScreenshot(
                QUrl::fromLocalFile(fixture.captureFolder() +
                                    QString("/%1_screen_1.jpg").arg(first + i)),
                MediaTime{first + i, 1},
                app.isEmpty() ? std::nullopt : std::optional(RunningApplication{app}));
        }
        SliderView view(fixture.store());
        view.show();
        QVERIFY(view.captureInfoText().isEmpty());
        view.setSpeed(811 * 100.0 / 1200);
        QCOMPARE(*view.currentPosition(), std::size_t(811));
        const QString when = QStringLiteral("Thursday, November 16, 2023 at ") +
                             QDateTime::fromSecsSinceEpoch(first + 811).toString("HH:mm:ss");
        QCOMPARE(view.captureInfoText(), when + QStringLiteral(" · Text Editor · 812 of 1,200"));
        // No focused application known: the part is left out.
        view.stepBack();
        QVERIFY(view.captureInfoText().endsWith(QStringLiteral("15:03:30 · 811 of 1,200")));
        // New captures count in at once.
        fixture.captureWithoutFile(thursdayAfternoon());
        QTRY_VERIFY(view.captureInfoText().endsWith(QStringLiteral("811 of 1,201")));
        // Deleted ones count out at once: "Delete the Last 5 Minutes" (901
        // of them)...
        QVERIFY(fixture.store()
                    .deleteSlices(SliceSelection::between(thursdayAfternoon() - 300, std::nullopt))
                    .ok());
        QTRY_VERIFY(view.captureInfoText().endsWith(QStringLiteral(" of 300")));
        // ... and what retention deletes on a connection of its own.
        const Result<DeletionReport> retained = SliceDeletion::run(
            fixture.store().storePath(), SliceSelection::between(std::nullopt, first + 100));
        QVERIFY(retained.ok());
        fixture.store().announceSlicesDeleted(retained->sliceIds);
        QTRY_VERIFY(view.captureInfoText().endsWith(QStringLiteral(" of 200")));
    }

    void arrowKeysStepOneCapture() {
        StoreFixture fixture;
        for (int i = 0; i < 4; ++i)
            fixture.captureWithoutFile(thursdayAfternoon() - 40 + i);
        SliderView view(fixture.store());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.slider()->setFocus();
        // As the left arrow button: from the right end to 75 (position 3).
        QTest::keyClick(view.slider(), Qt::Key_Left);
        QCOMPARE(view.speed(), 75.0);
        QCOMPARE(*view.currentPosition(), std::size_t(3));
        QTest::keyClick(view.slider(), Qt::Key_Left);
        QCOMPARE(view.speed(), 50.0);
        QCOMPARE(*view.currentPosition(), std::size_t(2));
        QTest::keyClick(view.screenshotArea(), Qt::Key_Right);
        QCOMPARE(view.speed(), 75.0);
    }

    void contextMenuActions() {
        StoreFixture fixture;
        fixture.bookmarkWorkingFolder();
        const QUrl file = fixture.capture(thursdayAfternoon() - 5, {320, 180});
        SliderView view(fixture.store());
        view.show();
        {
            // Nothing shown yet: nothing to act on.
            std::unique_ptr<QMenu> menu(view.createContextMenu());
            for (QAction *action : menu->actions())
                QVERIFY(!action->isEnabled());
        }
        view.stepBack();
        QTRY_COMPARE(view.screenshotArea()->state(), ScreenshotArea::State::loaded);
        std::unique_ptr<QMenu> menu(view.createContextMenu());
        QStringList texts;
        for (QAction *action : menu->actions()) {
            texts << action->text();
            QVERIFY(action->isEnabled());
        }
        QCOMPARE(texts, (QStringList{"Copy Image", "Save As…", "Open", "Show in Folder"}));

        QList<std::pair<DesktopOpener::Action, QUrl>> asked;
        bool programFound = true;
        DesktopOpener::setHandlerForTesting([&](DesktopOpener::Action action, const QUrl &url) {
            asked.append({action, url});
            return programFound;
        });
        menu->actions().at(2)->trigger();
        menu->actions().at(3)->trigger();
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked.at(0), std::make_pair(DesktopOpener::Action::open, file));
        QCOMPARE(asked.at(1), std::make_pair(DesktopOpener::Action::showInFolder, file));
        QVERIFY(shownMessage(&view) == nullptr);
        programFound = false;
        QVERIFY(!view.openImage());
        QTRY_VERIFY(shownMessage(&view) != nullptr);
        QCOMPARE(shownMessage(&view)->text(),
                 QStringLiteral("No program could open “%1”.").arg(file.toLocalFile()));
        shownMessage(&view)->accept();

        menu->actions().at(0)->trigger();
        const QMimeData *copied = QGuiApplication::clipboard()->mimeData();
        QVERIFY(copied != nullptr);
        QCOMPARE(qvariant_cast<QImage>(copied->imageData()).size(), QSize(320, 180));
        QCOMPARE(copied->urls(), QList<QUrl>{file});

        // Save As keeps the captured bytes; another format is converted.
        const QString jpeg = m_out.filePath("kept.jpg");
        const QString png = m_out.filePath("converted.png");
        QString suggested;
        SliderView::setSaveLocationChooserForTesting([&](QWidget *, const QString &offered) {
            suggested = offered;
            return jpeg;
        });
        menu->actions().at(1)->trigger();
        QVERIFY(suggested.endsWith("/" + QFileInfo(file.toLocalFile()).fileName()));
        QFile kept(jpeg), source(file.toLocalFile());
        QVERIFY(kept.open(QIODevice::ReadOnly) && source.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), source.readAll());
        SliderView::setSaveLocationChooserForTesting(
            [&](QWidget *, const QString &) { return png; });
        QVERIFY(view.saveImageAs());
        QImageReader reader(png);
        QCOMPARE(reader.format(), QByteArray("png"));
        QCOMPARE(reader.size(), QSize(320, 180));
        SliderView::setSaveLocationChooserForTesting(
            [&](QWidget *, const QString &) { return m_out.filePath("missing/folder/x.jpg"); });
        QVERIFY(!view.saveImageAs());
        QTRY_VERIFY(shownMessage(&view) != nullptr);
        SliderView::setSaveLocationChooserForTesting(
            [](QWidget *, const QString &) { return QString(); });
        QVERIFY(!view.saveImageAs());
    }

    // The capture grows with the window and is decoded again when it
    // outgrew its decode; a double click opens it at full size.
    void growsAndOpensAtFullSize() {
        StoreFixture fixture;
        fixture.bookmarkWorkingFolder();
        fixture.capture(thursdayAfternoon() - 65, {1280, 720});
        fixture.capture(thursdayAfternoon() - 5, {2560, 1440});
        SliderView view(fixture.store());
        view.resize(900, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.stepBack();
        QTRY_COMPARE(view.screenshotArea()->state(), ScreenshotArea::State::loaded);
        const int decoded = view.screenshotArea()->image().width();
        QVERIFY(decoded < 2560);
        view.resize(2000, 1300);
        QTRY_VERIFY(view.screenshotArea()->width() > 1600);
        // Decoded again at (nearly) the size it is drawn at now.
        QTRY_VERIFY_WITH_TIMEOUT(view.screenshotArea()->image().width() >= 1600, 5000);

        const QPoint centre = view.screenshotArea()->rect().center();
        QTest::mouseDClick(view.screenshotArea(), Qt::LeftButton, {}, centre);
        ScreenshotViewer *viewer = nullptr;
        QTRY_VERIFY((viewer = view.findChild<ScreenshotViewer *>()) != nullptr);
        QTRY_VERIFY(viewer->isVisible());
        // Opened fitted: the whole capture in view, smaller than full size.
        QVERIFY(viewer->zoom() < 1.0);
        const auto shown = [viewer] {
            return viewer->view()
                ->mapFromScene(QRectF(QPointF(0, 0), QSizeF(2560, 1440)))
                .boundingRect();
        };
        QTRY_VERIFY2(viewer->view()->viewport()->rect().adjusted(-2, -2, 2, 2).contains(shown()),
                     "the fitted capture is cut off");
        // The arrow keys step captures in the viewer as in the scrubber.
        QTest::keyClick(viewer->view(), Qt::Key_Left);
        QTRY_COMPARE(viewer->image().width(), 1280);
        QCOMPARE(view.date(), std::optional<qint64>(thursdayAfternoon() - 65));
        QVERIFY(viewer->zoom() <= 1.0); // a small capture is not enlarged
        QTest::keyClick(viewer->view(), Qt::Key_Right);
        QTRY_COMPARE(viewer->image().width(), 2560);
        viewer->setZoom(1.0);
        QCOMPARE(viewer->zoom(), 1.0);
        viewer->zoomBy(2.0);
        QCOMPARE(viewer->zoom(), 2.0);
        viewer->zoomBy(100.0);
        QCOMPARE(viewer->zoom(), ScreenshotViewer::maximumZoom);
        viewer->resize(800, 600);
        viewer->fitToWindow();
        QVERIFY(viewer->zoom() < 0.4);
        viewer->close();
    }
};

QTEST_MAIN(ScrubberReviewTest)
#include "tst_scrubberreview.moc"
