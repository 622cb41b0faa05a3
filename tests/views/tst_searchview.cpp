#include "ViewsFixture.h"
#include "capture/RecordingGate.h"

#include "BuildConfig.h"
#include "LogRecorder.h"
#include "capture/CaptureSource.h"
#include "capture/DisplayChoice.h"
#include "capture/Surface.h"
#include "foundation/NotificationCenter.h"
#include "views/DailyView.h"
#include "views/DisplayChoiceBox.h"
#include "views/DisplayModePicker.h"
#include "views/FolderPicker.h"
#include "views/ScreenshotArea.h"
#include "views/SearchView.h"
#include "views/SettingsView.h"
#include "views/SliderView.h"
#include "views/SymbolIcon.h"
#include "views/TutorialView.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLayout>
#include <QLinearGradient>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QUrlQuery>
#include <QtTest>

using namespace kestrova;
using namespace kestrova::test;

namespace {

qint64 thursdayAfternoon() {
    return localSeconds(2023, 11, 16, 15, 0);
}

// Receives the addresses handed to the desktop.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    explicit OpenedUrls(const QStringList &schemes)
        : m_schemes(schemes) {
        for (const QString &scheme : m_schemes)
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~OpenedUrls() override {
        for (const QString &scheme : m_schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QList<QUrl> urls;

public slots:
    void open(const QUrl &url) { urls.append(url); }

private:
    QStringList m_schemes;
};

// The window with an engine that records nothing.
struct Window {
    explicit Window(StoreFixture &fixture)
        : surface(SurfaceDependencies{std::make_shared<NullCaptureSource>(),
                                      nullptr,
                                      &fixture.store(),
                                      &Preferences::standard(),
                                      {}})
        , view(surface, fixture.store()) {}
    ~Window() { surface.stop(); }
    Surface surface;
    SearchView view;
};

// A made-up desktop, so saved screenshots of the views look like real use.
QUrl writeDesktopPicture(StoreFixture &fixture, qint64 seconds, int variant) {
    QImage image(1920, 1080, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 1920, 1080);
    sky.setColorAt(0, QColor::fromHsv(210 + variant * 12, 120, 200));
    sky.setColorAt(1, QColor::fromHsv(260 + variant * 12, 90, 120));
    painter.fillRect(image.rect(), sky);
    painter.fillRect(QRect(0, 0, 1920, 36), QColor(30, 30, 30));
    const QRect window(180 + variant * 60, 140 + variant * 30, 1100, 700);
    painter.setBrush(QColor(250, 250, 250));
    painter.setPen(QPen(QColor(0, 0, 0, 60), 2));
    painter.drawRoundedRect(window, 12, 12);
    painter.fillRect(QRect(window.left(), window.top(), window.width(), 56), QColor(235, 235, 235));
    painter.setPen(QColor(60, 60, 60));
    QFont font = painter.font();
    font.setPixelSize(30);
    painter.setFont(font);
    painter.drawText(window.adjusted(24, 10, 0, 0),
                     QStringLiteral("Notes — draft %1").arg(variant));
    font.setPixelSize(24);
    painter.setFont(font);
    for (int line = 0; line < 12; ++line) {
        painter.fillRect(QRect(window.left() + 40, window.top() + 100 + line * 46,
                               700 - (line * 97 + variant * 31) % 300, 16),
                         QColor(200, 200, 205));
    }
    painter.end();
    const QString path = fixture.captureFolder() + QStringLiteral("/%1_screen_1.jpg").arg(seconds);
    image.save(path, "JPEG");
    return QUrl::fromLocalFile(path);
}

} // namespace

class SearchViewTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { isolateUserFolders(); }

    void init() {
        fixClock(thursdayAfternoon());
        Preferences::standard().clear();
    }

    void startingMode_data() {
        QTest::addColumn<QVariant>("hasViewedTutorial"); // invalid: never written
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("modeChangeLines");
        QTest::newRow("first launch")
            << QVariant() << int(ViewMode::tutorial) << "Kestrova — Tutorial" << 1;
        QTest::newRow("tutorial not viewed")
            << QVariant(false) << int(ViewMode::tutorial) << "Kestrova — Tutorial" << 1;
        QTest::newRow("tutorial viewed")
            << QVariant(true) << int(ViewMode::alltime) << "Kestrova — Scrubber" << 0;
    }
    void startingMode() {
        QFETCH(QVariant, hasViewedTutorial);
        QFETCH(int, mode);
        QFETCH(QString, title);
        QFETCH(int, modeChangeLines);
        if (hasViewedTutorial.isValid())
            Preferences::standard().setValue(prefkeys::hasViewedTutorial, hasViewedTutorial);
        StoreFixture fixture;
        Window window(fixture);
        QCOMPARE(window.view.mode(), ViewMode::alltime); // before the first appearance
        LogRecorder log;
        QSignalSpy appeared(&window.view, &SearchView::appeared);
        ViewMode modeWhenAppeared = ViewMode::settings;
        connect(&window.view, &SearchView::appeared, this,
                [&] { modeWhenAppeared = window.view.mode(); });
        window.view.show();
        QCOMPARE(appeared.count(), 1);
        QCOMPARE(modeWhenAppeared, ViewMode(mode));
        QCOMPARE(window.view.mode(), ViewMode(mode));
        QCOMPARE(window.view.windowTitle(), title);
        QCOMPARE(window.view.modePicker()->mode(), ViewMode(mode));
        QCOMPARE(log.count(QStringLiteral("Doing nothing here")), modeChangeLines);
        QWidget *content = window.view.centralWidget();
        if (ViewMode(mode) == ViewMode::tutorial)
            QVERIFY(qobject_cast<TutorialView *>(content));
        else
            QVERIFY(qobject_cast<SliderView *>(content));
    }

    void everyAppearanceAppliesTheRule() {
        StoreFixture fixture;
        Window window(fixture);
        QSignalSpy appeared(&window.view, &SearchView::appeared);
        window.view.show();
        QCOMPARE(window.view.mode(), ViewMode::tutorial);
        Preferences::standard().setValue(prefkeys::hasViewedTutorial, true);
        window.view.hide();
        window.view.show();
        QCOMPARE(appeared.count(), 2);
        QCOMPARE(window.view.mode(), ViewMode::alltime);
        QCOMPARE(window.view.windowTitle(), QStringLiteral("Kestrova — Scrubber"));
    }

    void pickerShowsEveryMode() {
        StoreFixture fixture;
        Window window(fixture);
        DisplayModePicker *picker = window.view.modePicker();
        QCOMPARE(picker->accessibleName(), QStringLiteral("Display Mode"));
        QStringList titles;
        QStringList tips;
        for (QToolButton *segment : picker->segments()) {
            titles << segment->text();
            tips << segment->toolTip();
            QVERIFY(segment->isCheckable());
            QVERIFY(!segment->icon().isNull());
        }
        QCOMPARE(titles, (QStringList{"Tutorial", "Daily", "Slider", "Settings"}));
        QCOMPARE(tips, (QStringList{"Learn how to use Kestrova!", "Use to Export Timelapses",
                                    "Search through screenshots", "Change screenshot frequency"}));
        QCOMPARE(window.view.recordingSwitch()->toolTip(),
                 QStringLiteral("Tap to start/stop snapshot recording"));
        QCOMPARE(window.view.recordingSwitch()->text(), QStringLiteral("Toggle Surface"));
        QCOMPARE(window.view.contactButton()->text(),
                 QStringLiteral("Have questions? We're here to help"));
    }

    void everySymbolHasABundledIcon_data() {
        QTest::addColumn<QString>("symbol");
        for (const QString &symbol : SymbolIcon::knownSymbols())
            QTest::newRow(qPrintable(symbol)) << symbol;
    }
    void everySymbolHasABundledIcon() {
        // Where no icon theme is installed the bundled drawing must render.
        QFETCH(QString, symbol);
        const QIcon bundled(SymbolIcon::bundledPath(symbol));
        const QImage pixels = bundled.pixmap(QSize(22, 22)).toImage();
        QVERIFY(!pixels.isNull());
        bool drawn = false;
        for (int y = 0; y < pixels.height() && !drawn; ++y) {
            for (int x = 0; x < pixels.width() && !drawn; ++x)
                drawn = qAlpha(pixels.pixel(x, y)) > 0;
        }
        QVERIFY2(drawn, qPrintable(SymbolIcon::bundledPath(symbol)));
        QVERIFY(!SymbolIcon::icon(symbol).isNull());
        QVERIFY(SymbolIcon::icon(QStringLiteral("no.such.symbol")).isNull());
    }

    void modeChanges_data() {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("recordingAfter");
        QTest::newRow("daily stops recording")
            << true << int(ViewMode::days) << "Kestrova — Daily" << false;
        QTest::newRow("daily stops also when off")
            << false << int(ViewMode::days) << "Kestrova — Daily" << false;
        QTest::newRow("settings leaves recording on")
            << true << int(ViewMode::settings) << "Kestrova — Settings" << true;
        QTest::newRow("tutorial leaves recording on")
            << true << int(ViewMode::tutorial) << "Kestrova — Tutorial" << true;
    }
    void modeChanges() {
        QFETCH(bool, recording);
        QFETCH(int, mode);
        QFETCH(QString, title);
        QFETCH(bool, recordingAfter);
        Preferences::standard().setValue(prefkeys::hasViewedTutorial, true);
        StoreFixture fixture;
        Window window(fixture);
        window.view.show();
        if (recording)
            window.surface.start(3);
        LogRecorder log;
        QTest::mouseClick(window.view.modePicker()->segment(ViewMode(mode)), Qt::LeftButton);
        QCOMPARE(window.view.mode(), ViewMode(mode));
        QCOMPARE(window.view.windowTitle(), title);
        QCOMPARE(window.surface.isOn(), recordingAfter);
        QCOMPARE(window.view.recordingSwitch()->property("symbol").toString(),
                 recordingAfter ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"));
        const bool entersDays = ViewMode(mode) == ViewMode::days;
        QCOMPARE(log.count(QStringLiteral("Stopping tessaly.")), entersDays ? 1 : 0);
        QCOMPARE(log.count(QStringLiteral("Doing nothing here")), entersDays ? 0 : 1);
    }

    void everySwitchBuildsAFreshView() {
        Preferences::standard().setValue(prefkeys::hasViewedTutorial, true);
        StoreFixture fixture;
        fixture.capture(thursdayAfternoon() - 60);
        fixture.capture(thursdayAfternoon() - 30);
        Window window(fixture);
        window.view.show();
        QPointer<SliderView> first = qobject_cast<SliderView *>(window.view.centralWidget());
        QVERIFY(first);
        first->setPickerRange(PickerRange::Day);
        first->setSpeed(0);
        window.view.setMode(ViewMode::settings);
        QVERIFY(qobject_cast<SettingsView *>(window.view.centralWidget()));
        QTRY_VERIFY(!first); // the scrubber's state went with it
        window.view.setMode(ViewMode::alltime);
        auto *second = qobject_cast<SliderView *>(window.view.centralWidget());
        QVERIFY(second);
        QCOMPARE(second->pickerRange(), PickerRange::All);
        QCOMPARE(second->speed(), 100.0);
        QVERIFY(!second->date());
        window.view.setMode(ViewMode::days);
        // The new list has narrowed to today by the time the switch returns.
        auto *list = qobject_cast<DailyView *>(window.view.centralWidget());
        QVERIFY(list);
        QCOMPARE(list->sections().size(), std::size_t(1));
        QCOMPARE(list->sections().front().count, qint64(2));
        // Picking the mode already shown rebuilds nothing.
        QWidget *daily = window.view.centralWidget();
        window.view.setMode(ViewMode::days);
        QCOMPARE(window.view.centralWidget(), daily);
    }

    void recordingSwitch() {
        StoreFixture fixture;
        fixture.bookmarkWorkingFolder();
        Window window(fixture);
        window.view.show();
        QToolButton *toggle = window.view.recordingSwitch();
        QCOMPARE(toggle->property("symbol").toString(), QStringLiteral("play.fill"));
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(window.surface.isOn());
        QCOMPARE(window.surface.screenshotFrequency(), 3.0);
        QCOMPARE(toggle->property("symbol").toString(), QStringLiteral("pause.fill"));
        // Another control changes the interval; off and on again is 3 seconds.
        window.surface.stop();
        window.surface.start(10);
        QCOMPARE(toggle->property("symbol").toString(), QStringLiteral("pause.fill"));
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(!window.surface.isOn());
        QCOMPARE(toggle->property("symbol").toString(), QStringLiteral("play.fill"));
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(window.surface.isOn());
        QCOMPARE(window.surface.screenshotFrequency(), 3.0);
    }

    void contactButtonComposesMail() {
        StoreFixture fixture;
        Window window(fixture);
        OpenedUrls opened({QStringLiteral("mailto")});
        QTest::mouseClick(window.view.contactButton(), Qt::LeftButton);
        QCOMPARE(opened.urls.size(), 1);
        const QUrl url = opened.urls.constFirst();
        QCOMPARE(url.scheme(), QStringLiteral("mailto"));
        QCOMPARE(url.path(), QString::fromUtf8(build::supportEmail));
        const QUrlQuery query(url);
        QCOMPARE(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded),
                 QStringLiteral("Kestrova: Question, Feedback, etc 🙌"));
        QCOMPARE(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded),
                 QStringLiteral("REPLACE WITH YOUR QUESTION :)"));
        // What a mail program receives is plain ASCII, nothing left to guess.
        const QByteArray encoded = url.toEncoded();
        QVERIFY(!encoded.contains(' '));
        QVERIFY(encoded.startsWith("mailto:"));
    }

    // However narrow the window and whatever the toolbar shows (a pause,
    // the indexing count), the contact button stays on the toolbar: its
    // words give way to its icon rather than going into a "»" menu.
    void toolbarKeepsEveryButtonAtAnyWidth() {
        StoreFixture fixture;
        Window window(fixture);
        window.view.resize(1400, 700);
        window.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window.view));
        QToolButton *contact = window.view.contactButton();
        QTRY_COMPARE(contact->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        window.surface.gate().pauseUntil(QDateTime::currentSecsSinceEpoch() + 3600);
        // Narrower than the toolbar with the words, by less than the words.
        const int needed = contact->parentWidget()->layout()->sizeHint().width();
        window.view.resize(needed - 40, 700);
        QTRY_COMPARE(contact->toolButtonStyle(), Qt::ToolButtonIconOnly);
        QTRY_VERIFY(contact->isVisible());
        QVERIFY(!contact->toolTip().isEmpty());
        window.view.resize(1400, 700);
        QTRY_COMPARE(contact->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        QVERIFY(contact->isVisible());
        window.surface.gate().resume();
    }

    void movieCreatedNotification_data() {
        QTest::addColumn<int>("kind"); // 0: file URL, 1: text, 2: web address, 3: none
        QTest::addColumn<bool>("logged");
        QTest::newRow("file location") << 0 << false;
        QTest::newRow("text") << 1 << true;
        QTest::newRow("web address") << 2 << true;
        QTest::newRow("no object") << 3 << true;
    }
    void movieCreatedNotification() {
        QFETCH(int, kind);
        QFETCH(bool, logged);
        StoreFixture fixture;
        Window window(fixture);
        window.view.show();
        const ViewMode before = window.view.mode();
        LogRecorder log;
        auto &center = NotificationCenter::defaultCenter();
        const QString name = notifications::urlForMovieCreated;
        if (kind == 0)
            center.post(name, QUrl::fromLocalFile(QStringLiteral("/tmp/daily-kestrova_1.mov")));
        else if (kind == 1)
            center.post(name, QStringLiteral("/tmp/movie.mov"));
        else if (kind == 2)
            center.post(name, QUrl(QStringLiteral("https://example.com/movie.mov")));
        else
            center.post(name);
        QCOMPARE(log.startingWith(
                        QStringLiteral("Unable to convert notification object to url: notif -> "))
                     .size(),
                 logged ? 1 : 0);
        QCOMPARE(window.view.mode(), before);
    }

    void settingsFollowTheEngine() {
        StoreFixture fixture;
        Surface surface(SurfaceDependencies{std::make_shared<NullCaptureSource>(),
                                            nullptr,
                                            &fixture.store(),
                                            &Preferences::standard(),
                                            {}});
        SettingsView view(surface);
        view.show();
        QCOMPARE(view.currentRateLabel()->text(),
                 QStringLiteral("Current Rate: 1 Frame every 0.000000 Seconds"));
        QCOMPARE(view.changeRateButton()->text(), QStringLiteral("Change Rate"));
        QStringList items;
        for (QAction *action : view.rateMenu()->actions())
            items << action->text();
        QCOMPARE(items, (QStringList{"1 Frame every 10 Seconds", "1 Frame every 5 Seconds",
                                     "1 Frame every 4 Seconds", "1 Frame every 3 Seconds",
                                     "1 Frame every 2 Seconds", "1 Frame every 1 Seconds"}));

        // Off, then the 10-second item: on at 10, stop line before start line.
        LogRecorder log;
        view.rateMenu()->actions().at(0)->trigger();
        QVERIFY(surface.isOn());
        QCOMPARE(surface.screenshotFrequency(), 10.0);
        QCOMPARE(view.currentRateLabel()->text(),
                 QStringLiteral("Current Rate: 1 Frame every 10.000000 Seconds"));
        QCOMPARE(log.lines().filter(QRegularExpression("^(Stopping|Starting) [Tt]essaly")),
                 (QStringList{"Stopping tessaly.", "Starting Tessaly"}));

        // Started elsewhere: the line follows.
        surface.stop();
        surface.start(3);
        QCOMPARE(view.currentRateLabel()->text(),
                 QStringLiteral("Current Rate: 1 Frame every 3.000000 Seconds"));
        // The same interval again restarts the timer: no "already on" warning.
        log.clear();
        view.rateMenu()->actions().at(3)->trigger();
        QVERIFY(!log.contains(QStringLiteral("Warning: We expect surface not to be started yet")));
        QCOMPARE(surface.screenshotFrequency(), 3.0);
        surface.stop();
    }

    // "Record:" offers the first display or all of them; a choice is saved
    // at once (the first display as no key at all, as for a new user) and a
    // change made elsewhere shows.
    void settingsChooseWhichDisplaysAreRecorded() {
        StoreFixture fixture;
        Preferences &preferences = Preferences::standard();
        preferences.remove(prefkeys::recordDisplays);
        Surface surface(SurfaceDependencies{
            std::make_shared<NullCaptureSource>(), nullptr, &fixture.store(), &preferences, {}});
        SettingsView view(surface);
        DisplayChoiceBox *box = view.displayChoice();
        QVERIFY(box);
        QStringList items;
        for (int i = 0; i < box->count(); ++i)
            items << box->itemText(i);
        QCOMPARE(items, (QStringList{"First display", "All displays"}));
        QCOMPARE(box->currentText(), QStringLiteral("First display"));

        box->activated(1);
        QCOMPARE(preferences.storedValue(prefkeys::recordDisplays).toString(),
                 QStringLiteral("all"));
        QCOMPARE(storedDisplayChoice(preferences), DisplayChoice::all);
        box->activated(0);
        QVERIFY(!preferences.storedValue(prefkeys::recordDisplays).isValid());

        preferences.setValue(prefkeys::recordDisplays, QStringLiteral("all"));
        QCOMPARE(box->currentText(), QStringLiteral("All displays"));
        // A value this version does not know records the first display.
        preferences.setValue(prefkeys::recordDisplays, QStringLiteral("left-most"));
        QCOMPARE(box->currentText(), QStringLiteral("First display"));
        QCOMPARE(storedDisplayChoice(preferences), DisplayChoice::first);
        preferences.remove(prefkeys::recordDisplays);
    }

    void settingsLinksOpenTheWebSite() {
        StoreFixture fixture;
        Surface surface(SurfaceDependencies{std::make_shared<NullCaptureSource>(),
                                            nullptr,
                                            &fixture.store(),
                                            &Preferences::standard(),
                                            {}});
        SettingsView view(surface);
        OpenedUrls opened({QStringLiteral("https"), QStringLiteral("http")});
        QCOMPARE(view.termsLink()->text().contains(QStringLiteral("View Our Terms of Service")),
                 true);
        QCOMPARE(view.privacyLink()->text().contains(QStringLiteral("View Our Privacy Policy")),
                 true);
        // What a click on each link hands over.
        for (QLabel *link : {view.termsLink(), view.privacyLink()}) {
            const QString html = link->text();
            const int start = html.indexOf(QStringLiteral("href=\"")) + 6;
            emit link->linkActivated(
                html.mid(start, html.indexOf(QLatin1Char('"'), start) - start));
        }
        const QString site = QString::fromUtf8(build::website);
        QCOMPARE(opened.urls, (QList<QUrl>{QUrl(site + QStringLiteral("/terms-of-use")),
                                           QUrl(site + QStringLiteral("/privacy-policy"))}));
    }

    void screenshotsOfEveryView() {
        // Rendered with sample captures and saved for a person to look at.
        Preferences::standard().setValue(prefkeys::hasViewedTutorial, true);
        StoreFixture fixture;
        fixture.bookmarkWorkingFolder();
        const qint64 now = thursdayAfternoon();
        for (int i = 0; i < 6; ++i) {
            const qint64 seconds = now - 600 + i * 90;
            const QUrl url = writeDesktopPicture(fixture, seconds, i);
            (void)fixture.store().saveScreenshot(url, MediaTime{seconds, 1}, std::nullopt);
        }
        (void)fixture.store().saveScreenshot(
            QUrl::fromLocalFile(fixture.captureFolder() + QStringLiteral("/y.jpg")),
            MediaTime{now - 86400, 1}, std::nullopt);
        Window window(fixture);
        window.view.resize(1100, 820);
        window.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window.view));
        const QString dir = artifactsDir();
        auto save = [&](const QString &name) {
            // Let layouts settle and deferred deletes run before the grab.
            for (int round = 0; round < 3; ++round) {
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
            }
            const QImage image = window.view.grab().toImage();
            QVERIFY(!image.isNull());
            QVERIFY(image.save(dir + QStringLiteral("/views-%1.png").arg(name)));
        };

        auto *slider = qobject_cast<SliderView *>(window.view.centralWidget());
        QVERIFY(slider);
        save(QStringLiteral("slider-initial"));
        QSignalSpy shown(slider, &SliderView::imageShown);
        slider->setSpeed(60);
        QVERIFY(shown.wait(5000));
        save(QStringLiteral("slider"));

        window.view.setMode(ViewMode::days);
        save(QStringLiteral("daily"));
        window.view.setMode(ViewMode::settings);
        save(QStringLiteral("settings"));
        window.view.setMode(ViewMode::tutorial);
        save(QStringLiteral("tutorial"));
    }
};

QTEST_MAIN(SearchViewTest)
#include "tst_searchview.moc"
