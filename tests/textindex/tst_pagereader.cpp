#include "PageFixtures.h"
#include "textindex/PageReader.h"
#include "textindex/TextQuery.h"

#include <QCryptographicHash>
#include <QGuiApplication>
#include <QTest>

using namespace kestrova;
using namespace kestrova::textindex;
using test::TextBlock;

namespace {

struct Page {
    QByteArray digest;
    GrayImage image;
};

Page pageOf(const std::vector<TextBlock> &blocks) {
    const QByteArray jpeg = test::jpegOf(test::renderPage(blocks));
    auto image = decodeJpegGray(jpeg);
    if (!image)
        qFatal("rendered page does not decode: %s", qPrintable(image.failure().describe()));
    return Page{QCryptographicHash::hash(jpeg, QCryptographicHash::Sha1), std::move(*image)};
}

const PageLine *lineWith(const std::vector<PageLine> &lines, const QString &phrase) {
    const QStringList wanted = indexWords(phrase);
    for (const PageLine &line : lines) {
        const QString words = indexWords(line.line.text).join(QLatin1Char(' '));
        if (words.contains(wanted.join(QLatin1Char(' '))))
            return &line;
    }
    return nullptr;
}

QString describe(const PageReading &reading) {
    QStringList text;
    for (const QRect &area : reading.readAreas)
        text << QStringLiteral("area %1,%2 %3x%4")
                    .arg(area.x())
                    .arg(area.y())
                    .arg(area.width())
                    .arg(area.height());
    for (const PageLine &line : reading.lines)
        text << QStringLiteral("[%1 @%2,%3] %4")
                    .arg(line.tagId)
                    .arg(line.line.box.x())
                    .arg(line.line.box.y())
                    .arg(line.line.text);
    return text.join(QLatin1Char('\n'));
}

// Gives every line a tag id, as the store would after saving the page.
PageState remember(const Page &page, PageReading reading) {
    qint64 next = 1000;
    for (PageLine &line : reading.lines) {
        if (line.tagId == 0)
            line.tagId = next++;
    }
    return PageState{0, page.digest, page.image, std::move(reading.lines)};
}

} // namespace

class TestPageReader : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        auto recognizer = TextRecognizer::create();
        QVERIFY2(recognizer.ok(),
                 recognizer.ok() ? "" : qPrintable(recognizer.failure().describe()));
        m_recognizer = std::move(*recognizer);
    }

    void plantedPhrasesAreFoundWhereTheyWereDrawn_data() {
        QTest::addColumn<QString>("phrase");
        QTest::addColumn<QRect>("block");
        const auto blocks = test::typicalScreen();
        QTest::newRow("light, proportional") << "harbour committee" << blocks[0].area;
        QTest::newRow("dark terminal, monospaced")
            << "segmentation fault in parser" << blocks[1].area;
        QTest::newRow("dark terminal, second line") << "disk almost full" << blocks[1].area;
        QTest::newRow("coloured bar, serif, large") << "Invoice number 4471" << blocks[2].area;
    }
    void plantedPhrasesAreFoundWhereTheyWereDrawn() {
        QFETCH(QString, phrase);
        QFETCH(QRect, block);
        if (!m_whole) {
            const Page page = pageOf(test::typicalScreen());
            PageReader reader(*m_recognizer);
            m_whole = reader.read(page.digest, page.image, nullptr);
        }
        QCOMPARE(m_whole->kind, PageReading::Kind::whole);
        const PageLine *line = lineWith(m_whole->lines, phrase);
        if (!line) {
            QStringList seen;
            for (const PageLine &each : m_whole->lines)
                seen << each.line.text;
            QFAIL(qPrintable("not found; the page read: " + seen.join(" | ")));
        }
        QVERIFY2(block.contains(line->line.box), qPrintable(QStringLiteral("box %1,%2 %3x%4")
                                                                .arg(line->line.box.x())
                                                                .arg(line->line.box.y())
                                                                .arg(line->line.box.width())
                                                                .arg(line->line.box.height())));
    }

    void changedLineIsReadAgainAndTheRestCarriedOver() {
        auto blocks = test::typicalScreen();
        const Page before = pageOf(blocks);
        PageReader reader(*m_recognizer);
        const PageState state = remember(before, reader.read(before.digest, before.image, nullptr));

        blocks[1].lines[2] = "warning: tape library offline since noon";
        const Page after = pageOf(blocks);
        const PageReading reading = reader.read(after.digest, after.image, &state);

        QCOMPARE(reading.kind, PageReading::Kind::changes);
        QCOMPARE(reading.readAreas.size(), size_t(1));
        QVERIFY(reading.readAreas[0].height() < 100);
        QVERIFY(reading.pixelsRead * 10 < qint64(after.image.width) * after.image.height);

        const PageLine *changed = lineWith(reading.lines, "tape library offline");
        QVERIFY2(changed, qPrintable(describe(reading)));
        QCOMPARE(changed->tagId, 0); // new text, a new tag
        QVERIFY(!lineWith(reading.lines, "disk almost full"));
        for (const QString kept : {"harbour committee", "segmentation fault", "Invoice number"}) {
            const PageLine *line = lineWith(reading.lines, kept);
            QVERIFY2(line, qPrintable(kept));
            QVERIFY2(line->tagId != 0, qPrintable(kept)); // carried with its tag
            QCOMPARE(line->tagId, lineWith(state.lines, kept)->tagId);
        }
    }

    void identicalCaptureIsNotReadAtAll() {
        const Page page = pageOf(test::typicalScreen());
        PageReader reader(*m_recognizer);
        const PageState state = remember(page, reader.read(page.digest, page.image, nullptr));
        const PageReading again = reader.read(page.digest, GrayImage{}, &state);
        QCOMPARE(again.kind, PageReading::Kind::identical);
        QCOMPARE(again.pixelsRead, qint64(0));
        QCOMPARE(again.lines.size(), state.lines.size());
        QVERIFY(std::all_of(again.lines.begin(), again.lines.end(),
                            [](const PageLine &line) { return line.tagId != 0; }));
    }

    void damagedPicturesAreRefused_data() {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray jpeg = test::jpegOf(test::renderPage(test::typicalScreen()));
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not a JPEG") << QByteArray("PNG? no, a text file\n").repeated(100);
        QTest::newRow("truncated") << jpeg.left(jpeg.size() / 2);
    }
    void damagedPicturesAreRefused() {
        QFETCH(QByteArray, bytes);
        auto image = decodeJpegGray(bytes);
        QVERIFY(!image.ok());
        QVERIFY(!image.failure().message.isEmpty());
    }

private:
    std::unique_ptr<TextRecognizer> m_recognizer;
    std::optional<PageReading> m_whole;
};

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    TestPageReader test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_pagereader.moc"
