#include "ViewsFixture.h"
#include "capture/Surface.h"
#include "textindex/TextIndexStore.h"
#include "views/SearchView.h"
#include "views/SliderView.h"
#include "views/TextSearchField.h"
#include "views/TextSearchResultsView.h"

#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace kestrova;
using namespace kestrova::test;
using namespace kestrova::textindex;

namespace {

// A capture with text drawn where its tags say it is.
void textCapture(StoreFixture &fixture, qint64 second, const QString &application,
                 const QStringList &lines) {
    QImage image(1280, 720, QImage::Format_RGB32);
    image.fill(QColor("#f4f4f4"));
    QPainter painter(&image);
    QFont font("DejaVu Sans");
    font.setPixelSize(28);
    painter.setFont(font);
    painter.setPen(QColor("#202020"));
    std::vector<PageLine> page;
    int y = 80;
    for (const QString &line : lines) {
        painter.drawText(60, y, line);
        page.push_back(PageLine{RecognizedLine{QRect(58, y - 26, 700, 34), line}, 0});
        y += 60;
    }
    painter.end();
    const QString path = fixture.captureFolder() + QStringLiteral("/%1_screen_1.jpg").arg(second);
    image.save(path, "JPEG");
    (void)fixture.store().saveScreenshot(QUrl::fromLocalFile(path), MediaTime{second, 1},
                                         RunningApplication{application});
    const qint64 id =
        fixture.store().slices(std::nullopt, PersistenceController::Order::newestFirst).front().id;
    auto text = TextIndexStore::open(fixture.store().storePath());
    QVERIFY(text.ok());
    QVERIFY(text->recordReading(UnreadSlice{id, second, std::nullopt}, page).ok());
}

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

} // namespace

class TestTextSearchViews : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(m_fixture.isValid());
        Preferences::standard().setValue(prefkeys::hasViewedTutorial, true);
        textCapture(m_fixture, 1700000000, "Terminal",
                    {"error: checksum mismatch in archive", "retrying in 5 seconds"});
        textCapture(m_fixture, 1700000060, "Mail",
                    {"Re: harbour ferry timetable", "See you at the harbour"});
        textCapture(m_fixture, 1700000120, "Terminal", {"checksum verified", "harbour.tar.gz"});
        // One capture the indexer has not read yet.
        m_fixture.capture(1700000180);
        m_fixture.capture(1700000240);
    }

    void typingShowsMatchesAsYouType() {
        Window window(m_fixture);
        window.view.resize(1100, 760);
        window.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window.view));
        TextSearchField *field = window.view.textSearchField();
        QVERIFY(field);

        QTest::keyClick(&window.view, Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(field->lineEdit()->hasFocus());
        QTest::keyClicks(field->lineEdit(), "harb");
        TextSearchResultsView *results = window.view.textSearchResults();
        QVERIFY(results);
        QTRY_COMPARE(results->list()->count(), 2);
        QVERIFY(results->isVisible());
        // Newest first; the typed words highlighted in the matching line.
        QCOMPARE(results->results().hits[0].timestamp, std::optional<qint64>(1700000120));
        QCOMPARE(results->results().hits[1].application, QStringLiteral("Mail"));
        auto *row = results->list()->itemWidget(results->list()->item(1));
        const QList<QLabel *> labels = row->findChildren<QLabel *>();
        QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel *label) {
            return label->text().contains("<b style=\"background:#ffe36e\">harbour</b>");
        }));
        QVERIFY2(results->status()->text().contains("2 older captures are not indexed yet"),
                 qPrintable(results->status()->text()));
        QTRY_VERIFY(!results->list()
                         ->itemWidget(results->list()->item(0))
                         ->findChild<QLabel *>("thumbnail")
                         ->pixmap()
                         .isNull());

        // Both matching lines of the mail are boxed on the capture.
        results->choose(1);
        QVERIFY(results->preview()->hasImage());
        QCOMPARE(results->preview()->boxes().size(), size_t(2));
        const auto &boxes = results->preview()->boxes();
        QVERIFY(std::find(boxes.begin(), boxes.end(), QRect(58, 80 - 26, 700, 34)) != boxes.end());
        QVERIFY(std::find(boxes.begin(), boxes.end(), QRect(58, 140 - 26, 700, 34)) != boxes.end());
        window.view.grab().save(artifactsDir() + "/textsearch-window.png");

        // Filters: one application (the applications seen are offered, any
        // case), then best match.
        QCompleter *offered = results->applicationFilter()->completer();
        QVERIFY(offered);
        QTRY_COMPARE(offered->model()->rowCount(), 2);
        offered->setCompletionPrefix(QStringLiteral("te"));
        QCOMPARE(offered->currentCompletion(), QStringLiteral("Terminal"));
        results->applicationFilter()->setText("terminal");
        QTRY_COMPARE(results->list()->count(), 1);
        results->applicationFilter()->clear();
        QTRY_COMPARE(results->list()->count(), 2);

        // Query syntax is text: a lone quote and a star find nothing and fail nothing.
        field->lineEdit()->setText("\" *");
        QTRY_VERIFY(results->status()->text().startsWith("Type words"));
        field->lineEdit()->setText("checksum mis");
        QTRY_COMPARE(results->list()->count(), 1);

        // Emptying the field brings the mode's view back.
        field->clear();
        QVERIFY(!results->isVisible());
    }

    void aResultOpensTheScrubberAtItsMoment() {
        Window window(m_fixture);
        window.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window.view));
        window.view.textSearchField()->lineEdit()->setText("ferry");
        TextSearchResultsView *results = window.view.textSearchResults();
        QTRY_COMPARE(results->list()->count(), 1);
        results->choose(0);
        auto *open = results->findChild<QPushButton *>();
        QVERIFY(open && open->isEnabled());
        open->click();
        QCOMPARE(window.view.mode(), ViewMode::alltime);
        QVERIFY(!results->isVisible());
        QVERIFY(window.view.textSearchField()->text().isEmpty());
        auto *slider = qobject_cast<SliderView *>(window.view.centralWidget());
        QVERIFY(slider);
        // Second of five captures: the slider sits inside its step.
        QTRY_COMPARE(slider->date(), std::optional<qint64>(1700000060));
    }

    // Picking another mode ends the search: nothing of it stays over or
    // beside the new view, nor comes back with the scrubber.
    void anotherModeEndsTheSearch() {
        Window window(m_fixture);
        window.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window.view));
        window.view.textSearchField()->lineEdit()->setText("ferry");
        TextSearchResultsView *results = window.view.textSearchResults();
        QTRY_COMPARE(results->list()->count(), 1);
        window.view.setMode(ViewMode::settings);
        QVERIFY(!results->isVisible());
        QVERIFY(window.view.textSearchField()->text().isEmpty());
        window.view.setMode(ViewMode::alltime);
        QVERIFY(!results->isVisible());
        QVERIFY(qobject_cast<SliderView *>(window.view.centralWidget()));
    }

    void progressShowsWhileOlderCapturesWait() {
        TextSearchField field;
        field.setUnreadCount(1204);
        QVERIFY(!field.progressLabel()->isHidden());
        QCOMPARE(field.progressLabel()->text(), QStringLiteral("Indexing 1,204 older captures…"));
        field.setUnreadCount(1);
        QVERIFY(field.progressLabel()->isHidden());
    }

private:
    StoreFixture m_fixture;
};

QTEST_MAIN(TestTextSearchViews)
#include "tst_textsearchviews.moc"
