#include "LogRecorder.h"
#include "foundation/Bookmark.h"
#include "foundation/NotificationCenter.h"
#include "views/DesktopOpener.h"
#include "views/GettingStartedView.h"
#include "views/MovieProgressView.h"
#include "views/TutorialView.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

#include <memory>

#include <optional>
#include <unistd.h>

using namespace kestrova;

using OptionalUrl = std::optional<QUrl>;
Q_DECLARE_METATYPE(OptionalUrl)

// The first-run folder chooser, the tutorial pager and the export progress
// sheet: what they show for their values and what their controls do.
class TestOnboardingViews : public QObject {
    Q_OBJECT
private slots:
    void init() {
        m_dir.emplace();
        m_preferences = std::make_unique<Preferences>(m_dir->filePath("config/Kestrova.conf"));
    }

    void cleanup() {
        m_preferences.reset();
        m_dir.reset();
    }

    // --- export progress sheet -------------------------------------------

    void progressSheetDisplayRules_data() {
        QTest::addColumn<float>("progress");
        QTest::addColumn<qint64>("index");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<OptionalUrl>("url");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("spinning");
        QTest::addColumn<int>("barValue");

        const QUrl movie = QUrl::fromLocalFile("/movies/daily-kestrova_1.mov");
        const int full = MovieProgressView::barSteps;
        QTest::newRow("start values: preparing")
            << 0.0f << qint64(0) << qint64(1) << OptionalUrl() << "Creating Timelapse"
            << "Preparing canvas for export (~1 minute)" << true << 0;
        QTest::newRow("index 0 of many: determinate")
            << 0.0f << qint64(0) << qint64(12) << OptionalUrl() << "Creating Timelapse"
            << "Index 0 of 12 exporting..." << false << 0;
        QTest::newRow("exporting")
            << 0.25f << qint64(5) << qint64(20) << OptionalUrl() << "Creating Timelapse"
            << "Index 5 of 20 exporting..." << false << full / 4;
        QTest::newRow("one screenshot: 1 of 1, full bar")
            << 1.0f << qint64(1) << qint64(1) << OptionalUrl() << "Creating Timelapse"
            << "Index 1 of 1 exporting..." << false << full;
        QTest::newRow("created keeps the last index")
            << 1.0f << qint64(20) << qint64(20) << OptionalUrl(movie) << "Timelapse Created 🎉"
            << "Index 20 of 20 exporting..." << false << full;
        QTest::newRow("created before any progress")
            << 0.0f << qint64(0) << qint64(1) << OptionalUrl(movie) << "Timelapse Created 🎉"
            << "Preparing canvas for export (~1 minute)" << true << 0;
        QTest::newRow("malformed total 0 keeps an empty bar")
            << std::numeric_limits<float>::infinity() << qint64(3) << qint64(0) << OptionalUrl()
            << "Creating Timelapse"
            << "Index 3 of 0 exporting..." << false << 0;
    }

    void progressSheetDisplayRules() {
        QFETCH(float, progress);
        QFETCH(qint64, index);
        QFETCH(qint64, total);
        QFETCH(OptionalUrl, url);
        QFETCH(QString, title);
        QFETCH(QString, status);
        QFETCH(bool, spinning);
        QFETCH(int, barValue);

        MovieProgressView view;
        view.setProgress(progress);
        view.setCurrentIndex(index);
        view.setTotalIndicies(total);
        view.setUrl(url);
        view.show();

        QCOMPARE(view.findChild<QLabel *>("title")->text(), title);
        QCOMPARE(view.findChild<QLabel *>("status")->text(), status);
        auto *bar = view.findChild<QProgressBar *>("progress");
        QCOMPARE(bar->maximum() == 0, spinning);
        if (!spinning)
            QCOMPARE(bar->value(), barValue);
        QCOMPARE(view.findChild<QPushButton *>("viewMovie")->isVisible(), url.has_value());
        QCOMPARE(view.size(), QSize(600, 400));
    }

    void viewMovieOpensTheMovieFile() {
        MovieProgressView view;
        QList<QUrl> opened;
        view.setUrlOpener([&](const QUrl &url) {
            opened << url;
            return true;
        });
        const QUrl movie = QUrl::fromLocalFile(m_dir->filePath("out/daily-kestrova_7.mov"));
        view.setUrl(movie);
        view.show();
        test::LogRecorder log;
        QTest::mouseClick(view.findChild<QPushButton *>("viewMovie"), Qt::LeftButton);
        QCOMPARE(log.lines(), QStringList{"Open Export URL"});
        QCOMPARE(opened, QList<QUrl>{movie});
    }

    // The finished sheet says where the movie went and offers its folder;
    // when no program takes the movie or the folder it says so.
    void finishedSheetTellsWhereAndWhenNothingOpens() {
        MovieProgressView view;
        bool programFound = true;
        QList<std::pair<DesktopOpener::Action, QUrl>> asked;
        DesktopOpener::setHandlerForTesting([&](DesktopOpener::Action action, const QUrl &url) {
            asked.append({action, url});
            return programFound;
        });
        view.setUrlOpener({});
        view.show();
        QVERIFY(!view.showInFolderButton()->isVisible());
        QVERIFY(view.locationText().isEmpty());

        const QString folder = m_dir->filePath("out");
        const QUrl movie = QUrl::fromLocalFile(folder + "/daily-kestrova_7.mov");
        view.setUrl(movie);
        QCOMPARE(view.locationText(),
                 QStringLiteral("Saved as “daily-kestrova_7.mov”\nin %1").arg(folder));
        QVERIFY(view.findChild<QLabel *>("location")->isVisible());
        QVERIFY(view.showInFolderButton()->isVisible());
        QTest::mouseClick(view.showInFolderButton(), Qt::LeftButton);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().first, DesktopOpener::Action::showInFolder);
        QCOMPARE(asked.first().second, movie);
        QVERIFY(view.problemText().isEmpty());

        programFound = false;
        QTest::mouseClick(view.showInFolderButton(), Qt::LeftButton);
        QCOMPARE(
            view.problemText(),
            QStringLiteral("No program could show the folder. The movie is in %1.").arg(folder));
        QVERIFY(view.findChild<QLabel *>("problem")->isVisible());
        view.setUrlOpener([](const QUrl &) { return false; });
        QTest::mouseClick(view.viewMovieButton(), Qt::LeftButton);
        QVERIFY(view.problemText().startsWith("No program could open the movie."));

        // The next export starts clean.
        view.setUrl(std::nullopt);
        QVERIFY(!view.showInFolderButton()->isVisible());
        QVERIFY(!view.findChild<QLabel *>("problem")->isVisible());
        DesktopOpener::setHandlerForTesting({});
    }

    void closeButtonAsksToHideTheSheet() {
        MovieProgressView view;
        view.show();
        QSignalSpy showing(&view, &MovieProgressView::isShowingChanged);
        test::LogRecorder log;
        QTest::mouseClick(view.findChild<QPushButton *>("close"), Qt::LeftButton);
        QCOMPARE(showing.size(), 1);
        QCOMPARE(showing.first().first().toBool(), false);
        QCOMPARE(log.lines(), QStringList{"TODO cancel export!!"});
    }

    // --- tutorial ----------------------------------------------------------

    void tutorialMarksItselfViewedWhenShown() {
        TutorialView view(*m_preferences);
        QVERIFY(!m_preferences->storedValue(prefkeys::hasViewedTutorial).isValid());
        view.show();
        QCOMPARE(m_preferences->storedValue(prefkeys::hasViewedTutorial).toBool(), true);
        QCOMPARE(view.currentName(), QStringLiteral("Welcome"));
        QCOMPARE(view.speed(), 0.0);
    }

    void tutorialPicturesAreShipped() {
        for (const QString &name : TutorialView::defaultImageNames()) {
            QPixmap picture(TutorialView::picturePath(name));
            QVERIFY2(!picture.isNull(), qPrintable(name));
            QVERIFY(picture.width() >= 640);
        }
        QCOMPARE(TutorialView::defaultImageNames(),
                 QStringList({"Welcome", "Save Screen", "Press Play"}));
    }

    void tutorialArrows_data() {
        QTest::addColumn<QString>("presses"); // R: next, L: previous
        QTest::addColumn<double>("speed");
        QTest::addColumn<QString>("name");

        QTest::newRow("right once") << "R" << 100.0 / 3 << "Save Screen";
        QTest::newRow("right twice") << "RR" << 200.0 / 3 << "Press Play";
        QTest::newRow("right three times") << "RRR" << 100.0 << "Press Play";
        QTest::newRow("right past the end") << "RRRR" << 100.0 << "Press Play";
        QTest::newRow("left from the end") << "RRRL" << 200.0 / 3 << "Press Play";
        QTest::newRow("left twice from the end") << "RRRLL" << 100.0 / 3 << "Save Screen";
        QTest::newRow("left at the start") << "L" << 0.0 << "Welcome";
        QTest::newRow("right then left") << "RL" << 0.0 << "Welcome";
    }

    void tutorialArrows() {
        QFETCH(QString, presses);
        QFETCH(double, speed);
        QFETCH(QString, name);

        TutorialView view(*m_preferences);
        view.show();
        for (QChar press : presses)
            QTest::mouseClick(view.findChild<QPushButton *>(press == 'R' ? "next" : "previous"),
                              Qt::LeftButton);
        QCOMPARE(view.speed(), speed);
        QCOMPARE(view.currentName(), name);
        // The slider follows the arrows.
        QCOMPARE(view.findChild<QSlider *>("slider")->value(),
                 qRound(speed * TutorialView::sliderStepsPerPercent));
    }

    void tutorialSlider_data() {
        QTest::addColumn<double>("percent");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("index");

        QTest::newRow("just below a third") << 33.33 << "Welcome" << 0;
        QTest::newRow("a third") << 33.34 << "Save Screen" << 1;
        QTest::newRow("middle") << 50.0 << "Save Screen" << 1;
        QTest::newRow("just below two thirds") << 66.66 << "Save Screen" << 1;
        QTest::newRow("two thirds") << 66.67 << "Press Play" << 2;
        QTest::newRow("right end") << 100.0 << "Press Play" << 2;
    }

    void tutorialSlider() {
        QFETCH(double, percent);
        QFETCH(QString, name);
        QFETCH(int, index);

        TutorialView view(*m_preferences);
        view.show();
        auto *slider = view.findChild<QSlider *>("slider");
        test::LogRecorder log;
        slider->setValue(qRound(percent * TutorialView::sliderStepsPerPercent));
        QCOMPARE(view.speed(), percent);
        QCOMPARE(view.currentName(), name);
        QCOMPARE(log.lines(), QStringList({"Count of objects is: 3",
                                           QStringLiteral("Nearest index is: %1").arg(index)}));
    }

    void tutorialSliderDragIsReported() {
        TutorialView view(*m_preferences);
        view.resize(800, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *slider = view.findChild<QSlider *>("slider");
        test::LogRecorder log;
        const QPoint start(4, slider->height() / 2);
        QTest::mousePress(slider, Qt::LeftButton, {}, start);
        QTest::mouseMove(slider, QPoint(slider->width() / 2, slider->height() / 2));
        QTest::mouseRelease(slider, Qt::LeftButton, {},
                            QPoint(slider->width() / 2, slider->height() / 2));
        QCOMPARE(log.count("IS EDITING"), 2);
        QCOMPARE(view.currentName(), QStringLiteral("Save Screen"));
    }

    // --- first-run folder chooser ---------------------------------------

    void folderChooserHintUntilTheButtonIsPressed() {
        QStringList asked;
        GettingStartedView view(*m_preferences, [&](QWidget *, const QString &message) {
            asked << message;
            return std::nullopt;
        });
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(view.hintPopover() != nullptr);
        QVERIFY(view.hintPopover()->isVisible());
        QCOMPARE(view.hintPopover()->findChild<QLabel *>("hintText")->text(),
                 QStringLiteral("Click to get started"));
        QCOMPARE(view.findChild<QLabel *>("message")->text(),
                 QStringLiteral("Kestrova saves your screenshots to a folder"));

        int updates = 0;
        ScopedObserver observer(notifications::updatedFolderLocation,
                                [&](const Notification &) { ++updates; });
        test::LogRecorder log;
        QTest::mouseClick(view.findChild<QPushButton *>("pickLocation"), Qt::LeftButton);
        QCOMPARE(asked, QStringList{"Pick the folder where Kestrova saves your screenshots."});
        QCOMPARE(log.lines(),
                 QStringList({"Url selected: nil",
                              "Not updating location to save screenshots because saveURl is nil"}));
        // Cancelled: the hint is gone for good, nothing else is stored.
        QTRY_VERIFY(view.hintPopover() == nullptr);
        QCOMPARE(m_preferences->storedValue(prefkeys::pickedFolder).toBool(), false);
        QVERIFY(!m_preferences->storedValue(prefkeys::showGettingStarted).isValid());
        QVERIFY(!m_preferences->storedValue(prefkeys::workingDirectoryBookmark).isValid());
        QCOMPARE(updates, 0);

        view.hide();
        view.show();
        QVERIFY(view.hintPopover() == nullptr);
    }

    void clickElsewhereRetiresTheHint() {
        GettingStartedView view(*m_preferences,
                                [](QWidget *, const QString &) { return std::nullopt; });
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(view.hintPopover() != nullptr);
        QTest::mouseClick(view.findChild<QLabel *>("message"), Qt::LeftButton);
        QTRY_VERIFY(view.hintPopover() == nullptr);
        QCOMPARE(m_preferences->storedValue(prefkeys::pickedFolder).toBool(), false);
    }

    void choosingAFolderEndsOnboarding() {
        const QString folder = m_dir->filePath("Screenshots");
        QVERIFY(QDir().mkpath(folder));
        const QUrl url = QUrl::fromLocalFile(folder);
        GettingStartedView view(*m_preferences,
                                [&](QWidget *, const QString &) { return OptionalUrl(url); });
        view.show();
        int updates = 0;
        QByteArray storedWhenPosted;
        ScopedObserver observer(notifications::updatedFolderLocation, [&](const Notification &n) {
            ++updates;
            storedWhenPosted =
                m_preferences->storedValue(prefkeys::workingDirectoryBookmark).toByteArray();
            QVERIFY(!n.hasObject());
        });
        test::LogRecorder log;
        view.pickLocation();

        QCOMPARE(log.lines(), QStringList({"Url selected: Optional(" + url.toString() + ")",
                                           "Bookmarking url: Optional(" + url.toString() + ")",
                                           "Updating screen storage url:\n" + url.toString()}));
        QCOMPARE(updates, 1);
        // Stored synchronously, before the announcement.
        const auto resolved = Bookmark::resolve(storedWhenPosted);
        QVERIFY(std::holds_alternative<Bookmark::Resolved>(resolved));
        QCOMPARE(std::get<Bookmark::Resolved>(resolved).folder, url);
        QCOMPARE(m_preferences->storedValue(prefkeys::showGettingStarted).toBool(), false);
    }

    // The sheet offers a folder at once: made private when it is not there
    // yet, it ends onboarding as a chosen one does.
    void offeredFolderStartsAtOnce() {
        const QString pictures = m_dir->filePath("home/Pictures");
        GettingStartedView view(*m_preferences,
                                [](QWidget *, const QString &) { return OptionalUrl(); });
        view.setOfferedFolderForTesting(pictures);
        auto *start = view.findChild<QPushButton *>("startInOfferedFolder");
        QVERIFY(start && start->isDefault());
        QVERIFY(!view.findChild<QLabel *>("intro")->text().isEmpty());
        QTest::mouseClick(start, Qt::LeftButton);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(pictures).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
        const auto resolved = Bookmark::resolve(
            m_preferences->storedValue(prefkeys::workingDirectoryBookmark).toByteArray());
        QVERIFY(std::holds_alternative<Bookmark::Resolved>(resolved));
        QCOMPARE(std::get<Bookmark::Resolved>(resolved).folder, QUrl::fromLocalFile(pictures));
        QCOMPARE(m_preferences->storedValue(prefkeys::showGettingStarted).toBool(), false);
    }

    void unusableFolderIsRefusedWithAMessage_data() {
        QTest::addColumn<QString>("folderName");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("logPrefix");
        QTest::newRow("folder gone") << "never-created" << false << "Error from bookmarking: ";
        QTest::newRow("read-only folder") << "locked" << true << "Folder is read-only: ";
    }

    void unusableFolderIsRefusedWithAMessage() {
        QFETCH(QString, folderName);
        QFETCH(bool, readOnly);
        QFETCH(QString, logPrefix);
        if (readOnly && ::geteuid() == 0)
            QSKIP("root writes to read-only folders");

        const QByteArray previous = QByteArrayLiteral("earlier bookmark");
        m_preferences->setValue(prefkeys::workingDirectoryBookmark, previous);
        const QString path = m_dir->filePath(folderName);
        if (readOnly) {
            QVERIFY(QDir().mkpath(path));
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        const QUrl url = QUrl::fromLocalFile(path);
        GettingStartedView view(*m_preferences,
                                [&](QWidget *, const QString &) { return OptionalUrl(url); });
        view.show();
        int updates = 0;
        ScopedObserver observer(notifications::updatedFolderLocation,
                                [&](const Notification &) { ++updates; });
        test::LogRecorder log;
        view.pickLocation();

        QCOMPARE(log.startingWith(logPrefix).size(), 1);
        QVERIFY(view.findChild<QLabel *>("problem")->isVisible());
        QVERIFY(view.findChild<QLabel *>("problem")->text().contains("Pick another folder."));
        // Nothing is stored, onboarding goes on, recording is not started.
        QCOMPARE(m_preferences->storedValue(prefkeys::workingDirectoryBookmark).toByteArray(),
                 previous);
        QVERIFY(!m_preferences->storedValue(prefkeys::showGettingStarted).isValid());
        QCOMPARE(updates, 0);
        if (readOnly)
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
    }

private:
    std::optional<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
};

QTEST_MAIN(TestOnboardingViews)
#include "tst_onboardingviews.moc"
