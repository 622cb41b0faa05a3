#include "PageFixtures.h"
#include "foundation/JpegWindowNote.h"
#include "textindex/PageLayout.h"
#include "textindex/PageReader.h"
#include "textindex/SerialTeams.h"
#include "textindex/TextQuery.h"

#include <QCryptographicHash>
#include <QGuiApplication>
#include <QTest>

#include <map>

using namespace kestrova;
using namespace kestrova::textindex;
using test::TextBlock;

Q_DECLARE_METATYPE(std::vector<kestrova::test::TextBlock>)
Q_DECLARE_METATYPE(std::vector<QRect>)
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

struct Page {
    QByteArray digest;
    GrayImage image;
};

Page pageOf(const std::vector<TextBlock> &blocks, QColor desktop = QColor("#e8e8e8")) {
    const QByteArray jpeg = test::jpegOf(test::renderPage(blocks, QSize(1280, 720), desktop));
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

QString boxText(const QRect &box) {
    return QStringLiteral("%1,%2 %3x%4")
        .arg(box.x())
        .arg(box.y())
        .arg(box.width())
        .arg(box.height());
}

// Gives every line a tag id, as the store would after saving the page.
PageState remember(const Page &page, qint64 second, PageReading reading) {
    static qint64 next = 1000;
    for (PageLine &line : reading.lines) {
        if (line.tagId == 0)
            line.tagId = next++;
    }
    return PageState{0,
                     second,
                     page.digest,
                     page.image,
                     std::move(reading.lines),
                     std::move(reading.unsettledSince),
                     {},
                     std::move(reading.earlier)};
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
            m_whole = reader.read(page.digest, page.image, 100, nullptr);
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

    // The engine's parallel regions run as plain calls on the reading
    // thread: none goes to the OpenMP runtime, which would cost a system
    // call each.
    void engineRunsItsParallelRegionsInline() {
        const auto before = SerialTeams::regionsRunInline();
        const Page page = pageOf(test::typicalScreen());
        PageReader reader(*m_recognizer);
        const PageReading reading = reader.read(page.digest, page.image, 100, nullptr);
        QVERIFY(lineWith(reading.lines, "harbour committee"));
        QVERIFY(SerialTeams::regionsRunInline() > before);
    }

    // Two windows of one colour edge to edge: no ground tells them apart,
    // so the window list noted with the capture must.
    void windowsNotedWithTheCaptureAreReadApart() {
        const std::vector<TextBlock> windows{
            {QRect(0, 0, 640, 400), QColor("#ffffff"), QColor("#000000"), "DejaVu Sans", 14,
             QStringList{"pay the gardener on", "keep the receipts"}},
            {QRect(640, 0, 640, 400), QColor("#ffffff"), QColor("#000000"), "DejaVu Sans", 14,
             QStringList{"marmalade recipe notes", "oranges and sugar"}}};
        QImage picture = test::renderPage(windows);
        const QByteArray plain = test::jpegOf(picture);
        QVERIFY(!JpegWindowNote::read(plain)); // nothing noted: unknown, not none

        const std::vector<QRect> rects{windows[1].area, windows[0].area};
        QByteArray noted = plain;
        const QByteArray note = JpegWindowNote::segment(rects);
        noted.resize(plain.size() + note.size());
        const auto size =
            JpegWindowNote::insert(reinterpret_cast<unsigned char *>(noted.data()),
                                   std::size_t(plain.size()), std::size_t(noted.size()), note);
        QCOMPARE(size, std::optional<std::size_t>(std::size_t(noted.size())));
        QCOMPARE(JpegWindowNote::read(noted), std::optional<std::vector<QRect>>(rects));
        QVERIFY(!JpegWindowNote::insert(reinterpret_cast<unsigned char *>(noted.data()),
                                        std::size_t(plain.size()), std::size_t(plain.size()),
                                        note)); // no room: left as it was
        auto image = decodeJpegGray(noted);
        QVERIFY(image.ok()); // still the same picture to every reader

        PageReader reader(*m_recognizer);
        PageReader::Context context;
        context.windows = *JpegWindowNote::read(noted);
        const PageReading reading = reader.read(QByteArray("noted"), *image, 100, nullptr, context);
        for (const auto &[phrase, window] :
             {std::pair{"pay the gardener on", windows[0].area},
              std::pair{"marmalade recipe notes", windows[1].area}}) {
            const PageLine *line = lineWith(reading.lines, phrase);
            QVERIFY2(line, qPrintable(describe(reading)));
            QVERIFY2(window.contains(line->line.box), qPrintable(describe(reading)));
        }
    }

    // A changed line waits one capture: once a capture shows it unchanged,
    // only its band is read, and the line counts as seen since it appeared.
    // Screens the reader must read whole, each phrase inside its own window
    // and no line running from one window into another.
    void layoutsAreReadWindowByWindow_data() {
        QTest::addColumn<QColor>("desktop");
        QTest::addColumn<std::vector<TextBlock>>("windows");
        QTest::addColumn<QStringList>("phrases"); // one per window, in order

        QTest::newRow("white window on a black desktop, first line at its top edge")
            << QColor("#000000")
            << std::vector<TextBlock>{{QRect(40, 40, 560, 300), QColor("#ffffff"),
                                       QColor("#000000"), "DejaVu Sans Mono", 13,
                                       QStringList{"the copper lantern glows over the harbour",
                                                   "$ ls -l"},
                                       12},
                                      {QRect(640, 40, 560, 300), QColor("#000000"),
                                       QColor("#e0e0e0"), "DejaVu Sans Mono", 13,
                                       QStringList{"tail -f /var/log/quarry.log"}}}
            << QStringList{"copper lantern glows over the harbour", "var log quarry log"};
        QTest::newRow("dark terminal on a light desktop")
            << QColor("#f4f4f4")
            << std::vector<TextBlock>{{QRect(100, 100, 700, 220), QColor("#1b1f27"),
                                       QColor("#b8c4d0"), "DejaVu Sans Mono", 14,
                                       QStringList{"make: *** [walrus] Error 2"}}}
            << QStringList{"make walrus error 2"};
        QTest::newRow("coloured bar in a light window")
            << QColor("#d8d8d8")
            << std::vector<TextBlock>{{QRect(0, 0, 1280, 34), QColor("#c0392b"), QColor("#ffffff"),
                                       "DejaVu Sans", 14,
                                       QStringList{"Battery low: plug in the charger"}, 22},
                                      {QRect(0, 34, 1280, 300), QColor("#ffffff"),
                                       QColor("#333333"), "DejaVu Serif", 15,
                                       QStringList{"Minutes of the orchard meeting"}}}
            << QStringList{"battery low plug in the charger", "minutes of the orchard meeting"};
        // Lines at the same height with a hair of desktop between them are
        // what the engine joins into one when it sees one page.
        QTest::newRow("two windows side by side, lines aligned")
            << QColor("#3c3c3c")
            << std::vector<TextBlock>{{QRect(0, 0, 638, 500), QColor("#fafafa"), QColor("#111111"),
                                       "DejaVu Sans", 14,
                                       QStringList{"could make variable names shorter",
                                                   "the parser keeps every token"}},
                                      {QRect(642, 0, 638, 500), QColor("#fafafa"),
                                       QColor("#111111"), "DejaVu Sans", 14,
                                       QStringList{"or vanish into the manual page",
                                                   "SYNOPSIS grep options pattern"}}}
            << QStringList{"could make variable names shorter", "or vanish into the manual page"};
        QTest::newRow("small font, 9 pt")
            << QColor("#2e3440")
            << std::vector<TextBlock>{{QRect(200, 200, 600, 200), QColor("#eceff4"),
                                       QColor("#2e3440"), "DejaVu Sans", 12,
                                       QStringList{"Reminder: dentist appointment on Tuesday"}}}
            << QStringList{"reminder dentist appointment on tuesday"};
    }
    void layoutsAreReadWindowByWindow() {
        QFETCH(QColor, desktop);
        QFETCH(std::vector<TextBlock>, windows);
        QFETCH(QStringList, phrases);
        const Page page = pageOf(windows, desktop);
        PageReader reader(*m_recognizer);
        const PageReading reading = reader.read(page.digest, page.image, 100, nullptr);
        for (qsizetype index = 0; index < phrases.size(); ++index) {
            const PageLine *line = lineWith(reading.lines, phrases[index]);
            QVERIFY2(line, qPrintable(phrases[index] + " not in:\n" + describe(reading)));
            QVERIFY2(windows[std::size_t(index)].area.contains(line->line.box),
                     qPrintable(phrases[index] + "\n" + describe(reading)));
        }
        for (const PageLine &line : reading.lines) {
            const auto spanned =
                std::count_if(windows.begin(), windows.end(),
                              [&](const TextBlock &w) { return w.area.intersects(line.line.box); });
            QVERIFY2(spanned <= 1, qPrintable("joined: " + line.line.text));
        }
    }

    void changedLineIsReadOnceSettledAndTheRestCarriedOver() {
        auto blocks = test::typicalScreen();
        const Page before = pageOf(blocks);
        PageReader reader(*m_recognizer);
        const PageState state =
            remember(before, 100, reader.read(before.digest, before.image, 100, nullptr));

        blocks[1].lines[2] = "warning: tape library offline since noon";
        const Page after = pageOf(blocks);
        const PageReading changing = reader.read(after.digest, after.image, 103, &state);
        QCOMPARE(changing.kind, PageReading::Kind::changes);
        QCOMPARE(changing.pixelsRead, qint64(0));
        QVERIFY(changing.unsettledTiles > 0);
        QCOMPARE(changing.lines.size(), state.lines.size()); // the old text, until it settles
        const PageState waiting = remember(after, 103, changing);

        // The next capture is the same file (an unchanged screen is a link).
        const PageReading reading = reader.read(after.digest, GrayImage{}, 106, &waiting);
        QCOMPARE(reading.unsettledTiles, 0);
        QVERIFY(reading.unsettledSince.empty());
        QCOMPARE(reading.readAreas.size(), size_t(1));
        QVERIFY(reading.readAreas[0].height() < 100);
        QVERIFY(reading.pixelsRead * 10 < qint64(after.image.width) * after.image.height);

        const PageLine *changed = lineWith(reading.lines, "tape library offline");
        QVERIFY2(changed, qPrintable(describe(reading)));
        QCOMPARE(changed->tagId, 0); // new text, a new tag
        QCOMPARE(changed->alsoSeenAt, std::optional<qint64>(103));
        QVERIFY(!lineWith(reading.lines, "disk almost full"));
        for (const QString kept : {"harbour committee", "segmentation fault", "Invoice number"}) {
            const PageLine *line = lineWith(reading.lines, kept);
            QVERIFY2(line, qPrintable(kept));
            QVERIFY2(line->tagId != 0, qPrintable(kept)); // carried with its tag
            QCOMPARE(line->tagId, lineWith(state.lines, kept)->tagId);
        }
    }

    // With the windows known, a change inside one window lays out that
    // window alone: the other windows' lines are carried with their tags, a
    // line erased in the changed window is dropped, and the changed line is
    // read as it would be with the whole screen laid out.
    void changeInOneWindowLaysOutThatWindowAlone() {
        auto blocks = test::typicalScreen();
        PageReader::Context context;
        for (const TextBlock &block : blocks)
            context.windows.push_back(block.area);
        context.windows.push_back(QRect(0, 0, 1280, 720)); // the desktop, a window beneath all
        const Page before = pageOf(blocks);
        PageReader reader(*m_recognizer);
        const PageReading first = reader.read(before.digest, before.image, 100, nullptr, context);
        QCOMPARE(first.pixelsLaidOut, qint64(1280) * 720);
        const PageState state = remember(before, 100, first);

        blocks[1].lines[2] = "warning: tape library offline since noon";
        blocks[1].lines[1].clear();
        const Page after = pageOf(blocks);
        context.last = true; // read now, not once settled
        const PageReading reading = reader.read(after.digest, after.image, 103, &state, context);
        const QRect terminal = blocks[1].area;
        QVERIFY2(reading.pixelsLaidOut > 0 &&
                     reading.pixelsLaidOut <= qint64(terminal.width()) * terminal.height(),
                 qPrintable(QString::number(reading.pixelsLaidOut)));
        const PageLine *changed = lineWith(reading.lines, "tape library offline since noon");
        QVERIFY2(changed, qPrintable(describe(reading)));
        QVERIFY(terminal.contains(changed->line.box));
        QVERIFY2(!lineWith(reading.lines, "segmentation fault"), qPrintable(describe(reading)));
        QVERIFY(!lineWith(reading.lines, "disk almost full"));
        for (const QString kept : {"harbour committee", "ferry timetable", "Invoice number"}) {
            const PageLine *line = lineWith(reading.lines, kept);
            QVERIFY2(line, qPrintable(kept));
            QCOMPARE(line->tagId, lineWith(state.lines, kept)->tagId);
        }

        // The same change read with nothing known of the windows, where the
        // whole screen is laid out, finds the same line.
        PageReader unaware(*m_recognizer);
        const PageState plain =
            remember(before, 100, unaware.read(before.digest, before.image, 100, nullptr));
        PageReader::Context now;
        now.last = true;
        const PageReading whole = unaware.read(after.digest, after.image, 103, &plain, now);
        QCOMPARE(whole.pixelsLaidOut, qint64(1280) * 720);
        const PageLine *same = lineWith(whole.lines, "tape library offline since noon");
        QVERIFY2(same, qPrintable(describe(whole)));
        QCOMPARE(same->line.text, changed->line.text);
        QCOMPARE(same->line.box, changed->line.box);
    }

    // A line remembered from before a window moved may reach beyond the page
    // it now lies on; reading that page again must still end.
    void lineReachingBeyondItsPageDoesNotHoldTheReader() {
        auto blocks = test::typicalScreen();
        const Page before = pageOf(blocks);
        PageState state{0, 100, before.digest, before.image, {}, {}, {}};
        // Centred in the terminal, reaching up into the desktop above it.
        state.lines.push_back(PageLine{RecognizedLine{QRect(30, 200, 560, 130), "old"}, 7, {}});
        blocks[1].lines[0] = "$ make install";
        const Page after = pageOf(blocks);
        PageReader reader(*m_recognizer);
        PageReader::Context context;
        context.last = true; // read now, not once settled
        const PageReading reading = reader.read(after.digest, after.image, 130, &state, context);
        QVERIFY2(lineWith(reading.lines, "make install"), qPrintable(describe(reading)));
    }

    // Typing one character per capture: the line is not read while it
    // changes, but at least every settle bound, and at once when it stops.
    void typedLineIsReadWhenItSettlesAndAtLeastEveryBound() {
        auto blocks = test::typicalScreen();
        const QString typed = QStringLiteral("$ grep -rn lighthouse keeper notes");
        blocks[1].lines[0] = "$";
        Page page = pageOf(blocks);
        PageReader reader(*m_recognizer);
        qint64 second = 200;
        PageState state =
            remember(page, second, reader.read(page.digest, page.image, second, nullptr));
        QList<qint64> readAt;
        for (int length = 7; length < typed.size() + 3; length += 3) {
            second += 3;
            blocks[1].lines[0] = typed.left(std::min<int>(length, typed.size()));
            page = pageOf(blocks);
            PageReading reading = reader.read(page.digest, page.image, second, &state);
            if (reading.pixelsRead > 0)
                readAt << second;
            QVERIFY(reading.before.empty()); // a line typed on replaces nothing
            state = remember(page, second, std::move(reading));
        }
        // 10 captures over 30 s of typing: read at most every 15 s.
        QVERIFY2(readAt.size() <= 2, qPrintable(QString::number(readAt.size())));
        QVERIFY(!readAt.isEmpty());
        QVERIFY(readAt.front() - 200 >= PageReader::settleBound);
        QVERIFY(!lineWith(state.lines, "lighthouse keeper notes"));

        // Typing stops: the next capture (same pixels) reads the whole line.
        second += 3;
        const PageReading settled = reader.read(page.digest, GrayImage{}, second, &state);
        const PageLine *line = lineWith(settled.lines, "grep -rn lighthouse keeper notes");
        QVERIFY2(line, qPrintable(describe(settled)));
        QCOMPARE(line->alsoSeenAt, std::optional<qint64>(second - 3));
        QVERIFY(settled.pixelsRead * 10 < qint64(page.image.width) * page.image.height);
    }

    // A page shown for one capture only, between two others (turned, then
    // turned again before a capture could show it unchanged), is read from
    // that capture's picture when the next page replaces it: its lines are
    // that page's, not the new one's, which waits to settle as before.
    void pageReplacedBeforeItSettledIsReadAsThePageBefore() {
        auto blocks = test::typicalScreen();
        auto turnedTo = [&](const QStringList &lines) {
            blocks[0].lines = lines;
            return pageOf(blocks);
        };
        const Page first = pageOf(blocks);
        PageReader reader(*m_recognizer);
        PageState state =
            remember(first, 100, reader.read(first.digest, first.image, 100, nullptr));

        const Page shown = turnedTo({"Ledger of every vessel that anchors overnight",
                                     "Pear trees planted along the north wall"});
        PageReading reading = reader.read(shown.digest, shown.image, 103, &state);
        QVERIFY(reading.unsettledTiles > 0);
        QVERIFY(reading.before.empty());
        state = remember(shown, 103, std::move(reading));

        const Page next = turnedTo(
            {"Schedules for the winter ferry service", "Maritime charts on show in the autumn"});
        reading = reader.read(next.digest, next.image, 106, &state);
        for (const QString phrase : {"vessel that anchors overnight", "pear trees planted"}) {
            const PageLine *line = lineWith(reading.before, phrase);
            QVERIFY2(line, qPrintable(phrase));
            QCOMPARE(line->tagId, 0);
            QVERIFY(blocks[0].area.contains(line->line.box));
            QVERIFY(!lineWith(reading.lines, phrase));
        }
        QVERIFY(!lineWith(reading.before, "segmentation fault")); // read before: not again
        QVERIFY(!lineWith(reading.lines, "winter ferry service"));
        QVERIFY(reading.unsettledTiles > 0);
        state = remember(next, 106, std::move(reading));

        // Shown unchanged, the new page is read as its own, and nothing is
        // read for the page before.
        const PageReading settled = reader.read(next.digest, GrayImage{}, 109, &state);
        QVERIFY2(lineWith(settled.lines, "winter ferry service"), qPrintable(describe(settled)));
        QVERIFY(settled.before.empty());
    }

    // A terminal printing a line every capture never settles; when it is
    // read at the bound, each line counts from the capture it appeared on,
    // not only from the one before the reading.
    void linesOfAChangingRegionCountFromWhenTheyAppeared() {
        auto blocks = test::typicalScreen();
        blocks[1].area.setHeight(420);
        blocks[1].lines = QStringList{"$ tail -f build.log"};
        // As tight as a terminal's lines: the JPEG's noise around each new
        // line reaches into the one above it.
        blocks[1].pixelSize = 13;
        blocks[1].lineStep = 15;
        const QStringList printed{
            "compiling the harbour ledger module",  "linking the lighthouse keeper service",
            "packaging the ferry timetable assets", "uploading the rowing club archive",
            "cleaning the orchard cache folder",    "done in forty seconds"};
        Page page = pageOf(blocks);
        PageReader reader(*m_recognizer);
        qint64 second = 300;
        PageState state =
            remember(page, second, reader.read(page.digest, page.image, second, nullptr));
        std::map<QString, qint64> appeared;
        std::optional<PageReading> read;
        for (const QString &line : printed) {
            second += 3;
            blocks[1].lines << line;
            appeared[line] = second;
            page = pageOf(blocks);
            PageReading reading = reader.read(page.digest, page.image, second, &state);
            if (reading.pixelsRead > 0)
                read = reading;
            state = remember(page, second, std::move(reading));
        }
        // Six captures of a changing terminal: read once, at the bound.
        QVERIFY(read);
        for (const QString &line : printed.mid(0, 4)) {
            const PageLine *found = lineWith(read->lines, line);
            QVERIFY2(found, qPrintable(line + "\n" + describe(*read)));
            QVERIFY2(found->alsoSeenAt == std::optional<qint64>(appeared[line]),
                     qPrintable(QStringLiteral("%1 appeared at %2, seen since %3\n")
                                    .arg(line)
                                    .arg(appeared[line])
                                    .arg(found->alsoSeenAt.value_or(-1)) +
                                describe(*read)));
        }
    }

    // Lines shown again (a window moved, a page scrolled back) are taken
    // from what was read before, found at their new place and indexed for
    // the new capture; a line whose pixels changed by one letter is read.
    void linesSeenAgainAreNotRecognisedAgain_data() {
        QTest::addColumn<QPoint>("moved");
        QTest::addColumn<QString>("changedTo"); // the terminal's second line, or empty
        QTest::newRow("moved by an odd offset") << QPoint(37, 23) << QString();
        QTest::newRow("in place, one letter changed")
            << QPoint(0, 0) << "error: segmentation fault in parser modulo";
        QTest::newRow("moved, one letter changed")
            << QPoint(-11, 45) << "error: segmentation fault in parsec module";
    }
    void linesSeenAgainAreNotRecognisedAgain() {
        QFETCH(QPoint, moved);
        QFETCH(QString, changedTo);
        auto blocks = test::typicalScreen();
        const Page before = pageOf(blocks);
        PageReader reader(*m_recognizer);
        const PageReading first = reader.read(before.digest, before.image, 100, nullptr);
        QCOMPARE(first.stripsRecalled, 0);
        const PageState state = remember(before, 100, first);

        for (TextBlock &block : blocks)
            block.area.translate(moved);
        if (!changedTo.isEmpty())
            blocks[1].lines[1] = changedTo;
        const Page after = pageOf(blocks);
        PageReader::Context context;
        context.last = true; // read now, not once settled
        const PageReading again = reader.read(after.digest, after.image, 103, &state, context);
        QVERIFY2(again.stripsRecalled > 0, qPrintable(describe(again)));
        // Moved, every strip is found again; one letter changed, that line
        // is read, and little else (an edge of a window may look new).
        QVERIFY2(changedTo.isEmpty() ? again.stripsRecognized == 0
                                     : again.stripsRecognized >= 1 && again.stripsRecognized <= 2,
                 qPrintable(QString::number(again.stripsRecognized) + "\n" + describe(again)));
        QStringList expected{"harbour committee", "renew the ferry timetable", "make deploy",
                             "disk almost full", "Invoice number 4471"};
        expected << (changedTo.isEmpty() ? QStringLiteral("segmentation fault in parser module")
                                         : changedTo.mid(7));
        for (const QString &phrase : expected) {
            const PageLine *line = lineWith(again.lines, phrase);
            QVERIFY2(line, qPrintable(phrase + " not in:\n" + describe(again)));
            const PageLine *was = lineWith(first.lines, phrase);
            if (was) // the same words, where they are now
                QVERIFY2(line->line.box == was->line.box.translated(moved),
                         qPrintable(phrase + "\n" + describe(again)));
            if (!moved.isNull())
                QCOMPARE(line->tagId, 0); // at a new place: indexed anew for this capture
        }
        if (!changedTo.isEmpty())
            QVERIFY2(!lineWith(again.lines, "segmentation fault in parser module"),
                     qPrintable(describe(again)));
    }

    void identicalCaptureIsNotReadAtAll() {
        const Page page = pageOf(test::typicalScreen());
        PageReader reader(*m_recognizer);
        const PageState state =
            remember(page, 100, reader.read(page.digest, page.image, 100, nullptr));
        const PageReading again = reader.read(page.digest, GrayImage{}, 103, &state);
        QCOMPARE(again.kind, PageReading::Kind::identical);
        QCOMPARE(again.pixelsRead, qint64(0));
        QCOMPARE(again.lines.size(), state.lines.size());
        QVERIFY(std::all_of(again.lines.begin(), again.lines.end(),
                            [](const PageLine &line) { return line.tagId != 0; }));
    }

    // The reader builds every layout in the memory of the one before: what
    // a layout leaves there (its windows, its grounds, pixels of a larger
    // picture) must not show in the next. Each layout of a sequence (windows
    // known, then a smaller picture without them, then the first again) is
    // the one fresh memory gives, pixel by pixel.
    void layoutBuiltInReusedMemoryIsTheFreshOne() {
        const Page screen = pageOf(test::typicalScreen());
        const std::vector<QRect> windows{QRect(0, 0, 640, 480), QRect(600, 0, 680, 720)};
        auto small = decodeJpegGray(test::jpegOf(
            test::renderPage({test::typicalScreen()[1]}, QSize(700, 500), QColor("#101010"))));
        QVERIFY(small.ok());
        const std::pair<const GrayImage *, std::vector<QRect>> sequence[] = {
            {&screen.image, windows}, {&*small, {}}, {&screen.image, {}}, {&screen.image, windows}};
        PageLayout::Workspace workspace;
        int step = 0;
        for (const auto &[image, rects] : sequence) {
            const QString where = QStringLiteral("step %1").arg(step++);
            PageLayout reused = PageLayout::of(*image, rects, workspace);
            const PageLayout fresh = PageLayout::of(*image, rects);
            QVERIFY2(reused.grounds().size() == fresh.grounds().size(), qPrintable(where));
            for (std::size_t g = 0; g < fresh.grounds().size(); ++g) {
                const PageLayout::Ground &a = reused.grounds()[g];
                const PageLayout::Ground &b = fresh.grounds()[g];
                QVERIFY2(a.box == b.box && a.shade == b.shade && a.pixels == b.pixels &&
                             a.page == b.page && a.window == b.window && a.inkSpan == b.inkSpan,
                         qPrintable(where));
            }
            QVERIFY2(reused.pages() == fresh.pages(), qPrintable(where));
            for (int page = 0; page < int(fresh.pages().size()); ++page)
                QVERIFY2(reused.hasText(page) == fresh.hasText(page), qPrintable(where));
            for (int y = 0; y < image->height; ++y)
                for (int x = 0; x < image->width; ++x)
                    if (reused.pageAt(QPoint(x, y)) != fresh.pageAt(QPoint(x, y)))
                        QFAIL(qPrintable(
                            QStringLiteral("%1: page at (%2, %3)").arg(where).arg(x).arg(y)));
            std::move(reused).recycle(workspace);
        }
    }

    // A layout of some windows only: each window of interest, with text in
    // the rectangles, comes out as in the layout of the whole screen (the
    // same page, pixel by pixel, with the same box); every other pixel is in
    // no page. A rectangle over a window's edge wants only the window whose
    // text it holds, not the flat desktop beside it.
    void layoutOfSomeWindowsIsTheirsInTheWholeOne_data() {
        QTest::addColumn<std::vector<QRect>>("interest");
        QTest::addColumn<std::vector<int>>("wanted"); // indexes into the windows
        QTest::newRow("a line in the terminal")
            << std::vector<QRect>{QRect(40, 300, 200, 20)} << std::vector<int>{1};
        QTest::newRow("a tile over the terminal's edge and the desktop")
            << std::vector<QRect>{QRect(0, 256, 64, 64)} << std::vector<int>{1};
        QTest::newRow("two windows")
            << std::vector<QRect>{QRect(40, 300, 200, 20), QRect(672, 20, 200, 60)}
            << std::vector<int>{1, 2};
        QTest::newRow("only flat desktop")
            << std::vector<QRect>{QRect(640, 600, 64, 64)} << std::vector<int>{};
    }
    void layoutOfSomeWindowsIsTheirsInTheWholeOne() {
        QFETCH(std::vector<QRect>, interest);
        QFETCH(std::vector<int>, wanted);
        const auto blocks = test::typicalScreen();
        std::vector<QRect> windows;
        for (const TextBlock &block : blocks)
            windows.push_back(block.area);
        windows.push_back(QRect(0, 0, 1280, 720));
        const Page page = pageOf(blocks);
        const PageLayout whole = PageLayout::of(page.image, windows);
        PageLayout::Workspace workspace;
        const PageLayout some = PageLayout::of(page.image, windows, workspace, &interest);
        qint64 expected = 0;
        for (int index : wanted)
            expected +=
                qint64(windows[std::size_t(index)].width()) * windows[std::size_t(index)].height();
        if (wanted.size() < 2) // two windows are laid out over the box around them
            QCOMPARE(some.pixelsLaidOut(), expected);
        for (int y = 0; y < page.image.height; ++y) {
            for (int x = 0; x < page.image.width; ++x) {
                const QPoint at(x, y);
                const bool inWanted = std::any_of(wanted.begin(), wanted.end(), [&](int index) {
                    return windows[std::size_t(index)].contains(at);
                });
                const int ours = some.pageAt(at);
                const int theirs = whole.pageAt(at);
                if (!inWanted) {
                    if (ours != -1)
                        QFAIL(qPrintable(QStringLiteral("(%1, %2) laid out").arg(x).arg(y)));
                    continue;
                }
                if ((ours < 0) != (theirs < 0) ||
                    (ours >= 0 &&
                     (some.pages()[std::size_t(ours)] != whole.pages()[std::size_t(theirs)] ||
                      some.hasText(ours) != whole.hasText(theirs))))
                    QFAIL(qPrintable(QStringLiteral("(%1, %2): page %3 instead of %4")
                                         .arg(x)
                                         .arg(y)
                                         .arg(ours < 0 ? QStringLiteral("none")
                                                       : boxText(some.pages()[std::size_t(ours)]))
                                         .arg(theirs < 0
                                                  ? QStringLiteral("none")
                                                  : boxText(whole.pages()[std::size_t(theirs)]))));
            }
        }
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
