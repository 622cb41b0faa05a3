#include "ViewsFixture.h"

#include "LogRecorder.h"
#include "archive/CaptureBytes.h"
#include "archive/Compaction.h"
#include "foundation/Analytics.h"
#include "foundation/WorkingDirectory.h"
#include "views/DeletionConfirmation.h"
#include "views/ImageLoader.h"
#include "views/RelativeTime.h"
#include "views/ScreenshotArea.h"
#include "views/SegmentedControl.h"
#include "views/SliceIndex.h"
#include "views/SliderView.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSlider>
#include <QToolButton>
#include <QtTest>

#include <sqlite3.h>
#include <unistd.h>

using namespace kestrova;
using namespace kestrova::test;

namespace {

// Thursday, 16 November 2023, 15:00 in the test's time zone.
qint64 thursdayAfternoon() {
    return localSeconds(2023, 11, 16, 15, 0);
}

// A bound, not a pace: waits end as soon as the picture is there, and a
// ThreadSanitizer build needs more than 5 s for the first one.
constexpr int waitMs = 30000;

// Writes captures straight into the store file in one transaction, as years
// of recording would have left them: far faster than saving them one by one.
void seedTimestamps(const QString &storePath, const std::vector<std::optional<qint64>> &times) {
    sqlite3 *raw = nullptr;
    sqlite3_open(QFile::encodeName(storePath).constData(), &raw);
    sqlite::DatabaseHandle db(raw);
    sqlite::execute(db.get(), "BEGIN");
    sqlite::Statement insert(db.get(), "INSERT INTO slice(timestamp, day) VALUES(?, 'seeded')");
    for (const auto &t : times) {
        insert.reset();
        insert.bind(1, t).step();
    }
    sqlite::execute(db.get(), "COMMIT");
}

// Ids in the order the scrubber must show them, from the store's plain query.
std::vector<qint64> expectedOrder(PersistenceController &store, std::optional<qint64> since) {
    std::vector<qint64> ids;
    for (const Slice &slice : store.slices(since, PersistenceController::Order::newestFirst))
        ids.insert(ids.begin(), slice.id);
    return ids;
}

} // namespace

class SliderViewTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        isolateUserFolders();
        QCOMPARE(QDateTime::currentDateTime().timeZone().id(), QByteArray("America/New_York"));
    }

    void init() {
        fixClock(thursdayAfternoon());
        Preferences::standard().clear();
        SliderView::setDragPerformerForTesting({});
    }

    void cleanup() { QCOMPARE(FolderAccess::openCount(), 0); }

    void positionRounding_data() {
        QTest::addColumn<double>("percent");
        QTest::addColumn<int>("count");
        QTest::addColumn<qint64>("position");
        QTest::newRow("right end of 4") << 100.0 << 4 << qint64(4);
        QTest::newRow("99.9 of 4 truncates") << 99.9 << 4 << qint64(3);
        QTest::newRow("24.9 of 4 truncates") << 24.9 << 4 << qint64(0);
        QTest::newRow("7 of 9 steps exactly") << 7 * 100.0 / 9 << 9 << qint64(7);
        QTest::newRow("a hair below 7 of 9") << 77.7 << 9 << qint64(6);
        QTest::newRow("last of a million") << 999999 * 100.0 / 1000000 << 1000000 << qint64(999999);
        QTest::newRow("empty") << 50.0 << 0 << qint64(0);
    }
    void positionRounding() {
        QFETCH(double, percent);
        QFETCH(int, count);
        QFETCH(qint64, position);
        QCOMPARE(SliderView::positionFor(percent, std::size_t(count)), position);
    }

    void startsWithNothingSelected() {
        StoreFixture fixture;
        fixture.capture(thursdayAfternoon() - 60);
        LogRecorder log;
        SliderView view(fixture.store());
        view.show();
        QCOMPARE(view.pickerRange(), PickerRange::All);
        QCOMPARE(view.speed(), 100.0);
        QCOMPARE(view.statusText(), QStringLiteral("Use slider to find screenshots..."));
        QCOMPARE(view.screenshotArea()->text(), QStringLiteral("Loading image."));
        QVERIFY(!view.hasUpdatedOnceWithSlicesExisting());
        QVERIFY(!view.date());
        QVERIFY(log.startingWith(QStringLiteral("Count of objects is: ")).isEmpty());
        // The range picker lists the ranges newest-reaching first, each with an icon.
        QStringList labels;
        for (QToolButton *segment : view.rangePicker()->segments()) {
            labels << segment->text();
            QVERIFY(!segment->icon().isNull());
        }
        QCOMPARE(labels, (QStringList{"All Time", "This Week", "Last Three Days", "Today",
                                      "Last Hour", "Last Thirty Minutes", "Last Ten Minutes"}));
    }

    // Appearing selects nothing, yet the area is never a lasting "Loading
    // image.": it shows the newest capture, or says there are none, and the
    // first capture recorded later is shown as before.
    void showsTheNewestCaptureOrSaysThereIsNone() {
        StoreFixture fixture;
        fixture.bookmarkWorkingFolder();
        {
            SliderView empty(fixture.store());
            empty.show();
            QCOMPARE(empty.screenshotArea()->text(), QStringLiteral("No captures yet"));
            fixture.capture(thursdayAfternoon() - 30);
            QTRY_COMPARE(empty.screenshotArea()->state(), ScreenshotArea::State::loaded);
        }
        const QUrl older = fixture.capture(thursdayAfternoon() - 20);
        const QUrl newest = fixture.capture(thursdayAfternoon() - 10);
        SliderView view(fixture.store());
        QSignalSpy shown(&view, &SliderView::imageShown);
        view.show();
        QVERIFY(shown.wait(waitMs));
        QCOMPARE(view.screenshotArea()->shownFile(), newest);
        QVERIFY(!view.hasUpdatedOnceWithSlicesExisting());
        QVERIFY(!view.date());
        QCOMPARE(view.statusText(), QStringLiteral("Use slider to find screenshots..."));
        // The slider then works as ever: the first step back selects the
        // newest, the second the one before.
        view.stepBack();
        QCOMPARE(view.date(), std::optional<qint64>(thursdayAfternoon() - 10));
        view.stepBack();
        QTRY_COMPARE(view.screenshotArea()->shownFile(), older);
    }

    void sliderSelectsPosition_data() {
        QTest::addColumn<double>("percent");
        QTest::addColumn<int>("position");
        QTest::newRow("100 shows the newest") << 100.0 << 3;
        QTest::newRow("99.9") << 99.9 << 3;
        QTest::newRow("50") << 50.0 << 2;
        QTest::newRow("24.9") << 24.9 << 0;
        QTest::newRow("0 shows the oldest") << 0.0 << 0;
    }
    void sliderSelectsPosition() {
        QFETCH(double, percent);
        QFETCH(int, position);
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        const std::vector<qint64> times{now - 400, now - 300, now - 200, now - 100};
        // Recorded out of order: positions follow time, not insertion.
        std::vector<QUrl> urls(4);
        for (int i : {2, 0, 3, 1})
            urls[i] = fixture.capture(times[i]);
        SliderView view(fixture.store());
        view.show();
        if (percent == view.speed())
            view.setSpeed(10); // the same value again would not be a move
        LogRecorder log;
        view.setSpeed(percent);
        QCOMPARE(view.currentPosition(), std::optional<std::size_t>(position));
        QCOMPARE(view.date(), std::optional<qint64>(times[position]));
        QCOMPARE(view.imageURL(), std::optional<QUrl>(urls[position]));
        QCOMPARE(log.lines().filter(QStringLiteral("Count of objects is: ")),
                 QStringList{"Count of objects is: 4"});
        QCOMPARE(log.lines().filter(QStringLiteral("Nearest index is: ")),
                 QStringList{QStringLiteral("Nearest index is: %1").arg(position)});
        // The real slider follows the value the view holds.
        QCOMPARE(view.slider()->value(),
                 int(std::lround(percent * SliderView::sliderTicksPerPercent)));
    }

    void stepButtons_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("actions"); // 0: slider to 0, <: step back, >: step forward
        QTest::addColumn<double>("speed");
        QTest::addColumn<int>("position"); // -1: nothing selected
        QTest::newRow("back from the right end") << 4 << "<" << 75.0 << 3;
        QTest::newRow("back twice") << 4 << "<<" << 50.0 << 2;
        QTest::newRow("forward at the right end") << 4 << ">" << 100.0 << -1;
        QTest::newRow("back at the left end") << 4 << "0<" << 0.0 << 0;
        QTest::newRow("forward from the left end") << 4 << "0>" << 25.0 << 1;
        QTest::newRow("forward walks every capture of 9") << 9 << "0>>>>>>>" << 7 * 100.0 / 9 << 7;
        QTest::newRow("back walks down to the oldest of 9") << 9 << "<<<<<<<<<" << 0.0 << 0;
        QTest::newRow("empty range ignores back") << 0 << "<" << 100.0 << -1;
        QTest::newRow("empty range ignores forward") << 0 << "0>" << 0.0 << -1;
    }
    void stepButtons() {
        QFETCH(int, count);
        QFETCH(QString, actions);
        QFETCH(double, speed);
        QFETCH(int, position);
        StoreFixture fixture;
        for (int i = 0; i < count; ++i)
            fixture.capture(thursdayAfternoon() - 1000 + i * 10);
        SliderView view(fixture.store());
        view.show();
        for (QChar action : actions) {
            if (action == QLatin1Char('0'))
                view.setSpeed(0);
            else if (action == QLatin1Char('<'))
                QTest::mouseClick(view.stepBackButton(), Qt::LeftButton);
            else
                QTest::mouseClick(view.stepForwardButton(), Qt::LeftButton);
        }
        QCOMPARE(view.speed(), speed);
        if (position < 0)
            QVERIFY(!view.currentPosition());
        else
            QCOMPARE(view.currentPosition(), std::optional<std::size_t>(position));
    }

    void rangeChangeKeepsRelativePosition() {
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        const std::vector<qint64> times{now - 7200, now - 3000, now - 500, now - 100};
        for (qint64 t : times)
            fixture.capture(t);
        SliderView view(fixture.store());
        view.show();
        view.setSpeed(0);
        QCOMPARE(view.date(), std::optional<qint64>(times[0]));
        // Last Ten holds the two newest; the slider stays at 0.
        QTest::mouseClick(view.rangePicker()->segment(int(PickerRange::LastTenMinutes)),
                          Qt::LeftButton);
        QCOMPARE(view.pickerRange(), PickerRange::LastTenMinutes);
        QCOMPARE(view.captureCount(), std::size_t(2));
        QCOMPARE(view.speed(), 0.0);
        QCOMPARE(view.date(), std::optional<qint64>(times[2]));
    }

    void emptyRangeKeepsTheShownCapture() {
        StoreFixture fixture;
        const qint64 old = thursdayAfternoon() - 5 * 3600;
        fixture.capture(old);
        fixture.bookmarkWorkingFolder();
        SliderView view(fixture.store());
        QSignalSpy shown(&view, &SliderView::imageShown);
        view.show();
        view.setSpeed(50);
        QVERIFY(shown.wait(waitMs));
        LogRecorder log;
        view.setPickerRange(PickerRange::LastHour);
        QCOMPARE(log.lines(), (QStringList{"Count of objects is: 0", "Nearest index is: -1"}));
        QCOMPARE(view.date(), std::optional<qint64>(old));
        QCOMPARE(view.screenshotArea()->state(), ScreenshotArea::State::loaded);
        QCOMPARE(view.statusText(), QStringLiteral("Current Frame\n5 hours ago"));
    }

    void rangeBounds_data() {
        QTest::addColumn<int>("range");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<qint64>("bound");
        const qint64 thursday = thursdayAfternoon();
        QTest::newRow("last ten") << int(PickerRange::LastTenMinutes) << thursday << thursday - 600;
        QTest::newRow("last thirty")
            << int(PickerRange::LastThirtyMinutes) << thursday << thursday - 1800;
        QTest::newRow("last hour") << int(PickerRange::LastHour) << thursday << thursday - 3600;
        QTest::newRow("today at 00:30")
            << int(PickerRange::Day) << localSeconds(2023, 11, 16, 0, 30)
            << localSeconds(2023, 11, 16, 0, 0);
        QTest::newRow("three days from Thursday 15:00")
            << int(PickerRange::ThreeDay) << thursday << localSeconds(2023, 11, 13, 0, 0);
        QTest::newRow("week from Thursday 15:00")
            << int(PickerRange::Week) << thursday << localSeconds(2023, 11, 9, 0, 0);
        // Fixed seconds, then the start of that day: across the autumn clock
        // change (5 Nov 2023) 3 x 86400 s before 23:30 on the 6th is 00:30 on
        // the 4th, where three calendar days back would be the 3rd.
        QTest::newRow("three days across the clock change")
            << int(PickerRange::ThreeDay) << localSeconds(2023, 11, 6, 23, 30)
            << localSeconds(2023, 11, 4, 0, 0);
    }
    void rangeBounds() {
        QFETCH(int, range);
        QFETCH(qint64, now);
        QFETCH(qint64, bound);
        QCOMPARE(lowerBoundSeconds(PickerRange(range), QDateTime::fromSecsSinceEpoch(now)),
                 std::optional<qint64>(bound));
    }

    void rangeFiltersCaptures() {
        // Monday 00:00 is in ThreeDay from Thursday 15:00, Sunday 23:59:59 is not.
        StoreFixture fixture;
        fixture.capture(localSeconds(2023, 11, 12, 23, 59, 59));
        fixture.capture(localSeconds(2023, 11, 13, 0, 0));
        fixture.capture(thursdayAfternoon() - 10);
        SliderView view(fixture.store());
        QCOMPARE(view.captureCount(), std::size_t(3));
        view.setPickerRange(PickerRange::ThreeDay);
        QCOMPARE(view.captureCount(), std::size_t(2));
        view.setSpeed(0);
        QCOMPARE(view.date(), std::optional<qint64>(localSeconds(2023, 11, 13, 0, 0)));
        view.setPickerRange(PickerRange::Day);
        QCOMPARE(view.captureCount(), std::size_t(1));
    }

    void newCapturesSelectOnlyUntilTheFirstSelection() {
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        SliderView view(fixture.store());
        view.show();
        // Nothing in range yet: the first capture recorded is selected at once.
        fixture.capture(now - 30);
        QVERIFY(view.hasUpdatedOnceWithSlicesExisting());
        QCOMPARE(view.date(), std::optional<qint64>(now - 30));
        // Later captures only extend what the slider reaches.
        fixture.capture(now - 20);
        fixture.capture(now - 10);
        QCOMPARE(view.captureCount(), std::size_t(3));
        QCOMPARE(view.date(), std::optional<qint64>(now - 30));
        QTest::mouseClick(view.stepBackButton(), Qt::LeftButton);
        QCOMPARE(view.currentPosition(), std::optional<std::size_t>(2));
        QCOMPARE(view.date(), std::optional<qint64>(now - 10));
    }

    void capturesOutsideTheRangeAreNotCounted() {
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        SliderView view(fixture.store());
        view.setPickerRange(PickerRange::LastTenMinutes);
        fixture.capture(now - 3600); // a late save of an old capture
        QCOMPARE(view.captureCount(), std::size_t(0));
        QVERIFY(!view.hasUpdatedOnceWithSlicesExisting());
        fixture.capture(now - 400);
        fixture.capture(now - 500); // older than the last one: sorted in
        QCOMPARE(view.captureCount(), std::size_t(2));
        view.setSpeed(0);
        QCOMPARE(view.date(), std::optional<qint64>(now - 500));
    }

    void largeRangesLoadInTheBackground() {
        SliderView::setBackgroundLoadThresholdForTesting(0);
        auto restore =
            qScopeGuard([] { SliderView::setBackgroundLoadThresholdForTesting(50'000); });
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        for (int i = 0; i < 5; ++i)
            fixture.capture(now - 3000 + i * 100);
        fixture.capture(now - 86400);
        SliderView view(fixture.store());
        QSignalSpy loaded(&view, &SliderView::rangeLoaded);
        QVERIFY(view.isLoadingRange());
        QVERIFY(loaded.wait(waitMs));
        QCOMPARE(view.captureCount(), std::size_t(6));
        QVERIFY(!view.hasUpdatedOnceWithSlicesExisting()); // nothing selected by loading

        // A range change waits for its keys; captures recorded meanwhile are
        // counted once, whether the read saw them or not.
        view.setPickerRange(PickerRange::LastHour);
        QVERIFY(view.isLoadingRange());
        fixture.capture(now - 10);
        QTest::mouseClick(view.stepBackButton(), Qt::LeftButton); // nowhere to go yet
        QVERIFY(loaded.wait(waitMs));
        QCOMPARE(view.captureCount(), std::size_t(6));
        QCOMPARE(view.speed(), 100.0);
        QCOMPARE(view.date(), std::optional<qint64>(now - 10));

        // A slider move during a read is applied once the keys are there.
        view.setPickerRange(PickerRange::All);
        view.setSpeed(0);
        QVERIFY(loaded.wait(waitMs));
        QCOMPARE(view.captureCount(), std::size_t(7));
        QCOMPARE(view.date(), std::optional<qint64>(now - 86400));
    }

    // Deleting from the scrubber removes the file and the row, and the view
    // follows every deletion at once, also one made elsewhere and one that
    // lands while a range is read in the background.
    void deletionsLeaveTheScrubberAtOnce() {
        StoreFixture fixture;
        fixture.bookmarkWorkingFolder();
        const qint64 now = thursdayAfternoon();
        QList<QUrl> files;
        for (int i = 0; i < 3; ++i)
            files << fixture.capture(now - 300 + i * 100);
        SliderView view(fixture.store());
        QSignalSpy shown(&view, &SliderView::imageShown);
        QVERIFY(!view.deleteButton()->isEnabled());
        view.setSpeed(0);
        QVERIFY(shown.wait(waitMs));
        QCOMPARE(view.screenshotArea()->shownFile(), files[0]);
        QVERIFY(view.deleteButton()->isEnabled());

        QStringList asked;
        setDeletionConfirmerForTesting([&](const QString &question) {
            asked << question;
            return asked.size() > 1; // "no" the first time
        });
        auto restore = qScopeGuard([] { setDeletionConfirmerForTesting({}); });
        view.deleteButton()->click();
        QCOMPARE(view.captureCount(), std::size_t(3));
        QVERIFY(QFile::exists(files[0].toLocalFile()));

        view.deleteButton()->click();
        QCOMPARE(asked.size(), 2);
        QVERIFY(!QFile::exists(files[0].toLocalFile()));
        QCOMPARE(fixture.store().countSlices(std::nullopt), 2);
        QCOMPARE(view.captureCount(), std::size_t(2));
        // The deleted picture is gone from the screen before the next decodes.
        QVERIFY(view.screenshotArea()->shownFile() != files[0]);
        QCOMPARE(view.date(), std::optional<qint64>(now - 200));
        QVERIFY(shown.wait(waitMs));
        QCOMPARE(view.screenshotArea()->shownFile(), files[1]);

        SliderView::setBackgroundLoadThresholdForTesting(0);
        auto threshold =
            qScopeGuard([] { SliderView::setBackgroundLoadThresholdForTesting(50'000); });
        QSignalSpy loaded(&view, &SliderView::rangeLoaded);
        view.setPickerRange(PickerRange::LastHour);
        QVERIFY(view.isLoadingRange());
        QVERIFY(fixture.store().deleteSlices(SliceSelection::between(now - 250, now - 150)).ok());
        QVERIFY(loaded.wait(waitMs));
        QCOMPARE(view.captureCount(), std::size_t(1));

        QVERIFY(
            fixture.store().deleteSlices(SliceSelection::between(std::nullopt, std::nullopt)).ok());
        QCOMPARE(view.captureCount(), std::size_t(0));
        QCOMPARE(view.screenshotArea()->shownFile(), QUrl());
        QVERIFY(!view.date());
        QVERIFY(!view.deleteButton()->isEnabled());
        QCOMPARE(view.statusText(), QStringLiteral("Use slider to find screenshots..."));
        QVERIFY(QDir(fixture.captureFolder()).isEmpty());
    }

    void positionsAcrossManyHours() {
        // Five hours of captures every 4 s, bursts of equal timestamps on both
        // sides of hour boundaries, captures without a timestamp, and a few
        // recorded with the clock set back: positions cross many of the
        // store's hourly spans.
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        const qint64 hour = (now - 5 * 3600) / 3600 * 3600;
        std::vector<std::optional<qint64>> times;
        for (qint64 t = hour + 2; t < now - 60; t += 4)
            times.push_back(t);
        for (qint64 boundary : {hour + 3600, hour + 7200}) {
            for (int i = 0; i < 3; ++i) {
                times.push_back(boundary - 1);
                times.push_back(boundary);
            }
        }
        times.push_back(std::nullopt);
        times.push_back(std::nullopt);
        times.push_back(hour - 86400 * 400); // more than a year back
        seedTimestamps(fixture.store().storePath(), times);

        const qint64 hourBound = hour + 7200 + 1234; // inside an hour
        for (std::optional<qint64> since : {std::optional<qint64>(), std::optional(hourBound)}) {
            SliceIndex index;
            index.load(fixture.store(), since);
            const std::vector<qint64> expected = expectedOrder(fixture.store(), since);
            QCOMPARE(index.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                const auto slice = index.at(fixture.store(), i);
                QVERIFY2(
                    slice && slice->id == expected[i],
                    qPrintable(QStringLiteral("position %1 of %2").arg(i).arg(expected.size())));
            }
        }

        // The view steps across an hour's end one capture at a time.
        SliderView view(fixture.store());
        view.show();
        const std::vector<qint64> all = expectedOrder(fixture.store(), std::nullopt);
        const auto n = all.size();
        const std::size_t boundary = std::size_t(
            std::find_if(
                all.begin(), all.end(),
                [&](qint64 id) { return *fixture.store().slice(id)->timestamp == hour + 3600; }) -
            all.begin());
        view.setSpeed(double(boundary - 2) * 100.0 / double(n));
        for (std::size_t expected = boundary - 2; expected < boundary + 3; ++expected) {
            QCOMPARE(view.currentPosition(), std::optional<std::size_t>(expected));
            QCOMPARE(view.date(), fixture.store().slice(all[expected])->timestamp);
            QTest::mouseClick(view.stepForwardButton(), Qt::LeftButton);
        }
        view.setSpeed(100);
        QCOMPARE(view.currentPosition(), std::optional<std::size_t>(n - 1));
        QCOMPARE(view.date(), fixture.store().slice(all.back())->timestamp);

        // Live growth: a capture recorded with the clock set back lands in
        // an old hour and moves every later position by one.
        fixture.capture(hour + 3600 - 1);
        QCOMPARE(view.captureCount(), n + 1);
        const std::vector<qint64> grown = expectedOrder(fixture.store(), std::nullopt);
        for (std::size_t i : {std::size_t(0), boundary - 4, boundary - 1, boundary, n - 1, n}) {
            view.setSpeed(double(i) * 100.0 / double(n + 1));
            QCOMPARE(view.currentPosition(), std::optional<std::size_t>(i));
            QCOMPARE(view.date(), fixture.store().slice(grown[i])->timestamp);
        }
    }

    void imageStates() {
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        fixture.capture(now - 300, QSize(1920, 1080));
        fixture.captureWithoutFile(now - 200);
        (void)fixture.store().saveScreenshot(QUrl(), MediaTime{now - 100, 1}, std::nullopt);
        {
            // Not an image at all.
            QFile junk(fixture.captureFolder() + QStringLiteral("/junk.jpg"));
            QVERIFY(junk.open(QIODevice::WriteOnly));
            junk.write("this is not a picture");
        }
        (void)fixture.store().saveScreenshot(
            QUrl::fromLocalFile(fixture.captureFolder() + QStringLiteral("/junk.jpg")),
            MediaTime{now - 50, 1}, std::nullopt);
        fixture.bookmarkWorkingFolder();

        SliderView view(fixture.store());
        view.resize(800, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QSignalSpy shown(&view, &SliderView::imageShown);
        QSignalSpy failed(&view, &SliderView::imageFailed);
        ScreenshotArea *area = view.screenshotArea();

        view.setSpeed(0);
        QVERIFY(shown.wait(waitMs));
        QCOMPARE(area->state(), ScreenshotArea::State::loaded);
        QCOMPARE(area->text(), QString());
        // Decoded scaled down, never below what the area shows.
        QVERIFY(area->image().width() < 1920);
        QVERIFY(area->image().width() >= std::min(area->width(), 720));

        view.setSpeed(25); // the file is gone
        QVERIFY(failed.wait(waitMs));
        QCOMPARE(area->text(), QStringLiteral("Unable to load this image :/ Contact developer."));
        QCOMPARE(view.statusText(), QStringLiteral("Current Frame\n3 minutes ago"));

        view.setSpeed(50); // no file location at all
        QCOMPARE(area->text(), QStringLiteral("Loading image."));
        QCOMPARE(view.date(), std::optional<qint64>(now - 100));

        view.setSpeed(75); // bytes that are no picture
        QVERIFY(failed.wait(waitMs));
        QCOMPARE(area->state(), ScreenshotArea::State::failed);
    }

    void folderAccessIsClosedWhenTheImageIsShown() {
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        fixture.capture(now - 20);
        fixture.captureWithoutFile(now - 10);
        fixture.bookmarkWorkingFolder();
        const QUrl folder = QUrl::fromLocalFile(fixture.workingFolder());
        SliderView view(fixture.store());
        QSignalSpy shown(&view, &SliderView::imageShown);
        QSignalSpy failed(&view, &SliderView::imageFailed);
        view.show();

        view.setSpeed(0);
        QCOMPARE(view.currentBookmarkDir(), std::optional<QUrl>(folder));
        QCOMPARE(FolderAccess::openCount(folder), 1); // open while the file loads
        QVERIFY(shown.wait(waitMs));
        QCOMPARE(FolderAccess::openCount(folder), 0);

        // A failed load leaves the opening until the next image is shown.
        view.setSpeed(100 - 1e-3);
        QVERIFY(failed.wait(waitMs));
        QCOMPARE(FolderAccess::openCount(folder), 1);
        view.setSpeed(0);
        QVERIFY(shown.wait(waitMs));
        QCOMPARE(FolderAccess::openCount(folder), 0);
        QCOMPARE(view.currentBookmarkDir(), std::optional<QUrl>(folder));

        // Openings still held when the view goes away are closed with it.
        view.setSpeed(100 - 2e-3);
        QVERIFY(failed.wait(waitMs));
        QCOMPARE(FolderAccess::openCount(folder), 1);
    }

    void missingOrRefusedFolderStillLoads() {
        StoreFixture fixture;
        const QUrl file = fixture.capture(thursdayAfternoon() - 20);
        SliderView view(fixture.store());
        QSignalSpy shown(&view, &SliderView::imageShown);
        LogRecorder log;
        // No folder chosen yet: logged, and the file is still read.
        view.setSpeed(0);
        QVERIFY(log.contains(QStringLiteral("Unable to restore file access at this time...")));
        QVERIFY(!view.currentBookmarkDir());
        QVERIFY(shown.wait(waitMs));

        // A folder that refuses access is remembered all the same.
        fixture.bookmarkWorkingFolder();
        QFile::setPermissions(fixture.workingFolder(), QFile::ReadOwner | QFile::ExeOwner);
        log.clear();
        view.setSpeed(100);
        QFile::setPermissions(fixture.workingFolder(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (::geteuid() != 0) { // root is never refused
            QVERIFY(log.contains(QStringLiteral("Can't access security scoped resource")));
            QCOMPARE(view.currentBookmarkDir(),
                     std::optional<QUrl>(QUrl::fromLocalFile(fixture.workingFolder())));
        }
        QCOMPARE(view.imageURL(), std::optional<QUrl>(file));
    }

    void dragOffersTheShownFile() {
        StoreFixture fixture;
        const QUrl file = fixture.capture(thursdayAfternoon() - 20);
        fixture.bookmarkWorkingFolder();
        QList<QUrl> offered;
        bool hadPreview = false;
        int openDuringDrag = -1;
        SliderView::setDragPerformerForTesting(
            [&](QWidget *, QMimeData *data, const QPixmap &preview) {
                offered = data->urls();
                hadPreview = !preview.isNull();
                openDuringDrag = FolderAccess::openCount();
                delete data;
            });
        SliderView view(fixture.store());
        view.resize(800, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        // The newest capture shows before any choice, and leaves as it is.
        QTRY_COMPARE(view.screenshotArea()->shownFile(), file);
        view.startDrag();
        QCOMPARE(offered, QList<QUrl>{file});
        offered.clear();
        const qint64 draggedBefore = Analytics::count(events::draggedScreenshot);

        QSignalSpy shown(&view, &SliderView::imageShown);
        view.setSpeed(0);
        QVERIFY(shown.wait(waitMs));
        // A real drag gesture on the picture.
        ScreenshotArea *area = view.screenshotArea();
        const QPoint centre = area->rect().center();
        QTest::mousePress(area, Qt::LeftButton, {}, centre);
        QMouseEvent move(QEvent::MouseMove, QPointF(centre + QPoint(40, 0)),
                         area->mapToGlobal(QPointF(centre + QPoint(40, 0))), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(area, &move);
        QTest::mouseRelease(area, Qt::LeftButton, {}, centre + QPoint(40, 0));

        QCOMPARE(offered, QList<QUrl>{file});
        QVERIFY(offered.constFirst().isLocalFile());
        QVERIFY(hadPreview);
        QCOMPARE(openDuringDrag, 1);
        QCOMPARE(Analytics::count(events::draggedScreenshot), draggedBefore + 1);
    }

    // A capture compacted into an archive looks the same on screen, and
    // leaves as a JPEG named as it was captured (drag-out, Copy Image, Save
    // As…).
    // Compacts the fixture's captures (their text counted as read) into an
    // archive and points the read path at the fixture's index.
    static void compactAll(StoreFixture &fixture, qint64 before) {
        fixture.bookmarkWorkingFolder();
        const QString storePath = fixture.store().storePath();
        {
            sqlite3 *raw = nullptr;
            sqlite3_open(QFile::encodeName(storePath).constData(), &raw);
            sqlite::DatabaseHandle db(raw);
            QCOMPARE(sqlite::execute(db.get(), "UPDATE slice SET text_state = 1"), SQLITE_OK);
        }
        Compaction::Options options;
        options.before = before;
        options.idlePriority = false;
        QCOMPARE(Compaction::run(storePath, options).value().captures, 1);
        capturebytes::setStorePath(storePath);
    }

    void archivedCaptureIsShownAndLeavesAsAJpeg() {
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        const QUrl file = fixture.capture(now - 20, QSize(640, 360));
        const QColor colour = QImage(file.toLocalFile()).pixelColor(320, 180);
        auto forget = qScopeGuard([] {
            capturebytes::setStorePath({});
            capturebytes::forgetOpenArchives();
        });
        compactAll(fixture, now);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!QFile::exists(file.toLocalFile()));

        QList<QUrl> offered;
        SliderView::setDragPerformerForTesting([&](QWidget *, QMimeData *data, const QPixmap &) {
            offered = data->urls();
            delete data;
        });
        SliderView view(fixture.store());
        view.resize(800, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QSignalSpy shown(&view, &SliderView::imageShown);
        view.setSpeed(0);
        QVERIFY(shown.wait(waitMs));
        const QImage onScreen = view.screenshotArea()->image();
        QCOMPARE(onScreen.size(), QSize(640, 360));
        auto close = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6 &&
                   std::abs(a.blue() - b.blue()) <= 6;
        };
        QVERIFY(close(onScreen.pixelColor(320, 180), colour));
        // Fitted to a smaller area straight from the archive's picture.
        const QImage fitted = ImageLoader::decode(file.toLocalFile(), QSize(200, 200));
        QCOMPARE(fitted.size(), QSize(200, 112));
        QVERIFY(close(fitted.pixelColor(100, 56), colour));

        view.startDrag();
        QCOMPARE(offered.size(), 1);
        QCOMPARE(offered.front().fileName(), file.fileName());
        QVERIFY(offered.front().toLocalFile() != file.toLocalFile());
        QVERIFY(close(QImage(offered.front().toLocalFile()).pixelColor(320, 180), colour));

        QVERIFY(view.copyImage());
        QVERIFY(close(QGuiApplication::clipboard()->image().pixelColor(320, 180), colour));

        QTemporaryDir saveTo;
        const QString target = saveTo.filePath(QStringLiteral("kept.jpg"));
        SliderView::setSaveLocationChooserForTesting([&](QWidget *, const QString &suggested) {
            return QFileInfo(suggested).fileName() == file.fileName() ? target : QString();
        });
        auto unchoose = qScopeGuard([] { SliderView::setSaveLocationChooserForTesting({}); });
        QVERIFY(view.saveImageAs());
        QVERIFY(close(QImage(target).pixelColor(320, 180), colour));
    }

    // A damaged archive names itself on screen, where a missing or broken
    // plain file keeps the generic text.
    void damagedArchiveSaysSoOnScreen() {
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        const QUrl file = fixture.capture(now - 20, QSize(640, 360));
        auto forget = qScopeGuard([] {
            capturebytes::setStorePath({});
            capturebytes::forgetOpenArchives();
        });
        compactAll(fixture, now);
        if (QTest::currentTestFailed())
            return;
        const Result<std::optional<ArchivedFrame>> archived =
            capturebytes::archivedFrame(file.toLocalFile());
        QVERIFY(archived && archived->has_value());
        const QString archive = (*archived)->archive;
        {
            QFile damage(archive);
            QVERIFY(damage.open(QIODevice::ReadWrite));
            damage.seek(damage.size() / 2);
            damage.write(QByteArray(64, '\x5a'));
        }
        capturebytes::forgetOpenArchives();

        SliderView view(fixture.store());
        view.resize(800, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QSignalSpy failed(&view, &SliderView::imageFailed);
        view.setSpeed(0);
        QVERIFY(failed.wait(waitMs));
        const QString text = view.screenshotArea()->text();
        QVERIFY2(text.contains(QStringLiteral("damaged")) && text.contains(archive),
                 qPrintable(text));
    }

    void decodeScalesDownWithoutGoingBelowTheArea_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QSize>("pictureSize");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<QSize>("decoded");
        // TurboJPEG scales by n/8: the smallest step that still covers the area.
        QTest::newRow("full HD into a 716x450 area: 3/8")
            << "JPEG" << QSize(1920, 1080) << QSize(716, 450) << QSize(720, 405);
        QTest::newRow("4K into the same area: 1/4")
            << "JPEG" << QSize(3840, 2160) << QSize(716, 450) << QSize(960, 540);
        QTest::newRow("smaller than the area: as is")
            << "JPEG" << QSize(320, 180) << QSize(716, 450) << QSize(320, 180);
        QTest::newRow("no target: full size")
            << "JPEG" << QSize(1920, 1080) << QSize() << QSize(1920, 1080);
        QTest::newRow("a PNG is fitted by Qt")
            << "PNG" << QSize(1600, 900) << QSize(800, 600) << QSize(800, 450);
    }
    void decodeScalesDownWithoutGoingBelowTheArea() {
        QFETCH(QString, format);
        QFETCH(QSize, pictureSize);
        QFETCH(QSize, target);
        QFETCH(QSize, decoded);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("picture"));
        QImage picture(pictureSize, QImage::Format_RGB32);
        picture.fill(QColor(200, 40, 40));
        QVERIFY(picture.save(path, qPrintable(format)));
        const QImage image = ImageLoader::decode(path, target);
        QCOMPARE(image.size(), decoded);
        const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
        QVERIFY2(qAbs(centre.red() - 200) < 12 && qAbs(centre.green() - 40) < 12,
                 qPrintable(centre.name()));
    }

    void decodeOfBadFiles() {
        QTemporaryDir dir;
        const QString good = dir.filePath(QStringLiteral("good.jpg"));
        QImage picture(640, 360, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QVERIFY(picture.save(good, "JPEG"));
        QFile file(good);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        auto write = [&](const QString &name, const QByteArray &content) {
            QFile out(dir.filePath(name));
            out.open(QIODevice::WriteOnly);
            out.write(content);
            return out.fileName();
        };
        QVERIFY(ImageLoader::decode(dir.filePath(QStringLiteral("missing.jpg")), {}).isNull());
        QVERIFY(ImageLoader::decode(write("empty.jpg", {}), {}).isNull());
        QVERIFY(ImageLoader::decode(write("text.jpg", "not a picture"), {}).isNull());
        QVERIFY(ImageLoader::decode(write("header-only.jpg", bytes.left(20)), {}).isNull());
        QVERIFY(ImageLoader::decode(dir.path(), {}).isNull()); // a folder
        // A capture cut short by a crash still shows what was written.
        QCOMPARE(ImageLoader::decode(write("cut.jpg", bytes.left(bytes.size() * 2 / 3)), {}).size(),
                 QSize(640, 360));
    }

    void relativeTime_data() {
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<QString>("text");
        QTest::newRow("same second") << qint64(0) << "now";
        QTest::newRow("one second") << qint64(1) << "1 second ago";
        QTest::newRow("59 seconds") << qint64(59) << "59 seconds ago";
        QTest::newRow("one minute") << qint64(60) << "1 minute ago";
        QTest::newRow("two minutes") << qint64(150) << "2 minutes ago";
        QTest::newRow("hours") << qint64(5 * 3600 + 59) << "5 hours ago";
        QTest::newRow("a day") << qint64(86400) << "1 day ago";
        QTest::newRow("two weeks") << qint64(15 * 86400) << "2 weeks ago";
        QTest::newRow("months") << qint64(65 * 86400) << "2 months ago";
        QTest::newRow("years") << qint64(800 * 86400) << "2 years ago";
        QTest::newRow("clock set back") << qint64(-120) << "in 2 minutes";
        QTest::newRow("beyond 2038") << qint64(-(qint64(1) << 40)) << "in 34865 years";
    }
    void relativeTime() {
        QFETCH(qint64, elapsed);
        QFETCH(QString, text);
        const qint64 now = qint64(1) << 33; // after 2038 on purpose
        QCOMPARE(relativeTimeText(now - elapsed, now), text);
    }

    void relativeTimeStaysCurrent() {
        StoreFixture fixture;
        const qint64 now = thursdayAfternoon();
        fixture.capture(now - 30);
        SliderView view(fixture.store());
        view.show();
        view.setSpeed(0);
        QCOMPARE(view.statusText(), QStringLiteral("Current Frame\n30 seconds ago"));
        fixClock(now + 90);
        QTRY_COMPARE_WITH_TIMEOUT(view.statusText(), QStringLiteral("Current Frame\n2 minutes ago"),
                                  waitMs);
    }
};

QTEST_MAIN(SliderViewTest)
#include "tst_sliderview.moc"
