#include "XvfbServer.h"
#include "capture/JpegEncoder.h"
#include "capture/xcb/XcbCaptureSource.h"
#include "store/PersistenceController.h"
#include "textindex/TextIndexer.h"
#include "textindex/TextSearch.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace kestrova;
using namespace kestrova::textindex;

namespace {

constexpr int readTimeoutMs = 240000;

QWidget *textPane(QWidget *parent, const QString &style, const QString &family, int pixelSize,
                  const QString &text) {
    auto *pane = new QPlainTextEdit(text, parent);
    pane->setReadOnly(true);
    pane->setFrameShape(QFrame::NoFrame);
    pane->setStyleSheet(style);
    QFont font(family);
    font.setPixelSize(pixelSize);
    pane->setFont(font);
    return pane;
}

} // namespace

// Real windows on a private X server, captured the way the recorder captures
// them, read by the real engine and found by the real index.
class TestTextCapture : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        m_storePath = m_dir.filePath("Tessaly.sqlite");
        auto opened = PersistenceController::open(m_storePath, 100);
        QVERIFY(opened.ok());
        m_store = std::move(opened.value());

        m_window.setWindowFlag(Qt::FramelessWindowHint);
        m_window.setGeometry(0, 0, 1280, 800);
        m_window.setStyleSheet("background: #ececec;");
        auto *layout = new QVBoxLayout(&m_window);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(16);
        m_editor = textPane(&m_window, "background: white; color: #222;", "DejaVu Serif", 17,
                            "Dear Ines,\nthe ferry timetable changes on the fourth of March.\n"
                            "Kind regards, Tomas");
        m_terminal = static_cast<QPlainTextEdit *>(
            textPane(&m_window, "background: #101010; color: #c8c8c8;", "DejaVu Sans Mono", 13,
                     "$ ./run-checks\nerror: checksum mismatch in archive seven\n$ "));
        m_banner = new QLabel("Meeting moved to room Kestrel at three", &m_window);
        m_banner->setStyleSheet("background: #b0306a; color: #fff3c4; padding: 12px;");
        QFont bannerFont("DejaVu Sans");
        bannerFont.setPixelSize(22);
        bannerFont.setBold(true);
        m_banner->setFont(bannerFont);
        layout->addWidget(m_editor, 3);
        layout->addWidget(m_terminal, 3);
        layout->addWidget(m_banner, 1);
        m_window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&m_window));
    }

    void capturedWindowsAreFoundWithTheirBoxes() {
        const qint64 first = grab(1700000000);
        m_terminal->appendPlainText("backup finished without warnings");
        QApplication::processEvents();
        const qint64 second = grab(1700000003);

        TextIndexer indexer(m_storePath);
        QSignalSpy indexed(&indexer, &TextIndexer::sliceIndexed);
        indexer.start();
        QTRY_COMPARE_WITH_TIMEOUT(indexed.size(), 2, readTimeoutMs);
        const auto older = indexed.at(1).at(0).value<IndexedSlice>();
        QCOMPARE(older.sliceId, first);
        QCOMPARE(older.kind, PageReading::Kind::changes); // read against the newer capture

        auto search = TextSearch::open(m_storePath);
        QVERIFY(search.ok());
        struct Planted {
            const char *words;
            QWidget *widget;
            qint64 slice;
        };
        for (const Planted &planted : {Planted{"ferry timetable", m_editor, second},
                                       Planted{"checksum mismatch", m_terminal, second},
                                       Planted{"room Kestrel", m_banner, second},
                                       Planted{"backup finished without", m_terminal, second}}) {
            auto results = search->search(TextQuery::fromUserText(planted.words, false), {});
            QVERIFY(results.ok());
            QVERIFY2(results->hits.size() == 1,
                     qPrintable(planted.words + QStringLiteral(" not in:\n") + tags()));
            const SearchHit &hit = results->hits[0];
            QCOMPARE(hit.sliceId, planted.slice);
            QVERIFY(hit.lines.front().box);
            const QRect where(planted.widget->mapTo(&m_window, QPoint(0, 0)),
                              planted.widget->size());
            QVERIFY2(where.contains(*hit.lines.front().box), planted.words);
        }
        // The first capture lacks the new line; its other text is the same tags.
        auto backup = search->search(TextQuery::fromUserText("backup finished", false),
                                     SearchFilter{std::nullopt, 1700000000});
        QVERIFY(backup.ok());
        QVERIFY(backup->hits.empty());
    }

private:
    QString tags() {
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(m_storePath).constData(), &raw);
        sqlite::DatabaseHandle db(raw);
        sqlite::Statement all(db.get(), "SELECT slice_id, rect, text FROM tag ORDER BY id");
        QStringList rows;
        while (all.step() == SQLITE_ROW)
            rows << QStringLiteral("%1 [%2] %3").arg(all.int64(0)).arg(all.text(1), all.text(2));
        return rows.join('\n');
    }
    qint64 grab(qint64 second) {
        XcbCaptureSource source;
        auto displays = source.activeDisplays();
        if (!std::holds_alternative<std::vector<kestrova::Display>>(displays))
            qFatal("no display list");
        auto frame = source.image(std::get<std::vector<kestrova::Display>>(displays).front());
        if (!frame)
            qFatal("no image");
        auto encoded = JpegEncoder::forCurrentThread().encode(*frame);
        if (!std::holds_alternative<JpegView>(encoded))
            qFatal("not encoded");
        const JpegView jpeg = std::get<JpegView>(encoded);
        const QString path = m_dir.filePath(QStringLiteral("%1_screen_1.jpg").arg(second));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write");
        file.write(reinterpret_cast<const char *>(jpeg.data), qint64(jpeg.size));
        file.close();
        if (const char *artifacts = getenv("KESTROVA_ARTIFACTS_DIR"))
            QFile::copy(path, QStringLiteral("%1/textcapture-%2.jpg").arg(artifacts).arg(second));
        (void)m_store->saveScreenshot(QUrl::fromLocalFile(path), MediaTime{second, 1},
                                      RunningApplication{QStringLiteral("Notes")});
        return m_store->slices(std::nullopt, PersistenceController::Order::newestFirst).front().id;
    }

    QTemporaryDir m_dir;
    QString m_storePath;
    std::unique_ptr<PersistenceController> m_store;
    QWidget m_window;
    QWidget *m_editor = nullptr;
    QPlainTextEdit *m_terminal = nullptr;
    QLabel *m_banner = nullptr;
};

int main(int argc, char **argv) {
    // A server of our own: windows of tests running beside this one must not
    // cover the text being captured.
    test::XvfbServer xvfb;
    if (!xvfb.isRunning())
        qFatal("Xvfb did not start");
    qputenv("DISPLAY", xvfb.display().toLocal8Bit());
    QApplication app(argc, argv);
    TestTextCapture test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_textcapture.moc"
