// A scripted desktop session for the text reader benchmark: light and dark
// themes, windows side by side, text at window edges, 9 to 14 pt fonts, a
// page with pictures, scrolling, typing and quiet spells, on whatever X
// server DISPLAY names. Every phrase it shows is written to the log given as
// its argument ("<second>\t<phrase>") when it first appears, so the
// benchmark can tell how soon it became searchable.
#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <vector>

namespace {

QFile *markerLog = nullptr;

void mark(const QString &phrase) {
    QTextStream out(markerLog);
    out << QDateTime::currentSecsSinceEpoch() << '\t' << phrase << '\n';
    out.flush();
}

QPlainTextEdit *pane(const QRect &where, const QString &style, const QString &family,
                     int pixelSize) {
    auto *edit = new QPlainTextEdit;
    edit->setWindowFlag(Qt::FramelessWindowHint);
    edit->setFrameShape(QFrame::NoFrame);
    edit->setStyleSheet(style);
    QFont font(family);
    font.setPixelSize(pixelSize);
    edit->setFont(font);
    edit->setGeometry(where);
    edit->setReadOnly(true);
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit->show();
    return edit;
}

// A made-up photo: soft blobs of colour with grain, as pictures on a page.
QPixmap photo(QSize size, quint32 seed) {
    QImage image(size, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, QColor::fromHsv(int(random.bounded(360)), 90, 230));
    sky.setColorAt(1, QColor::fromHsv(int(random.bounded(360)), 140, 90));
    painter.fillRect(image.rect(), sky);
    for (int i = 0; i < 40; ++i) {
        painter.setBrush(
            QColor::fromHsv(int(random.bounded(360)), 120, int(random.bounded(255)), 120));
        painter.setPen(Qt::NoPen);
        const int r = int(random.bounded(10, 80));
        painter.drawEllipse(
            QPoint(int(random.bounded(size.width())), int(random.bounded(size.height()))), r, r);
    }
    painter.end();
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); x += 2) {
            const QColor c = image.pixelColor(x, y);
            const int grain = int(random.bounded(21)) - 10;
            image.setPixelColor(x, y,
                                QColor(qBound(0, c.red() + grain, 255),
                                       qBound(0, c.green() + grain, 255),
                                       qBound(0, c.blue() + grain, 255)));
        }
    return QPixmap::fromImage(image);
}

const QStringList prose = {
    "The harbour master keeps a ledger of every vessel that anchors overnight",
    "Fresh bread arrives from the bakery on the corner before seven each morning",
    "Volunteers repaired the footbridge after the spring floods washed it away",
    "Our quarterly review covers staffing, maintenance and the new ferry route",
    "Please return borrowed lanterns to the lighthouse keeper by Sunday evening",
    "The orchard committee voted to plant forty pear trees along the north wall",
    "A storm warning remains in effect for the coastal villages until Thursday",
    "Minutes of the meeting were circulated to all members of the rowing club",
    "The museum will open a new exhibition of maritime charts in the autumn",
    "Schedules for the winter ferry service are posted at the harbour office",
    "Remember to water the greenhouse seedlings twice a day during the heatwave",
    "The library extends its opening hours on weekdays throughout the exam season",
};

QString proseLine(int index, const QString &tag) {
    return prose[index % prose.size()] + QStringLiteral(" ") + tag;
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QFile log(QString::fromLocal8Bit(argv[1]));
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
        return 2;
    markerLog = &log;
    const double pace = argc > 2 ? QString::fromLocal8Bit(argv[2]).toDouble() : 1.0;

    QWidget desktop;
    desktop.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint);
    desktop.setGeometry(0, 0, 1920, 1080);
    desktop.show();

    std::vector<std::unique_ptr<QWidget>> windows;
    auto clear = [&] {
        windows.clear();
    };
    auto setDesktop = [&](const QString &colour) {
        desktop.setStyleSheet(QStringLiteral("background: %1;").arg(colour));
    };
    int serial = 0;
    // Letters only: the engine mistakes digits for letters ("1" for "l")
    // far more often than letters for others, and a misread marker would
    // count as text never found.
    auto tag = [&] {
        QString letters;
        for (int n = ++serial; n > 0; n /= 26)
            letters.prepend(QChar('a' + n % 26));
        return QStringLiteral("mark%1word").arg(letters);
    };

    struct Step {
        int at; // seconds from the start
        std::function<void()> run;
    };
    std::vector<Step> steps;
    int t = 0;
    std::vector<std::unique_ptr<QTimer>> tickers;

    // 1. Light desktop, an editor and a manual page side by side, lines
    // aligned and starting at the windows' top edges; typing in the editor.
    steps.push_back({t, [&] {
                         clear();
                         setDesktop("#dcdcdc");
                         auto *editor =
                             pane(QRect(0, 0, 958, 1080), "background: #ffffff; color: #1a1a1a;",
                                  "DejaVu Sans Mono", 15);
                         auto *manual =
                             pane(QRect(962, 0, 958, 1080), "background: #ffffff; color: #202020;",
                                  "DejaVu Serif", 16);
                         QStringList left, right;
                         for (int i = 0; i < 30; ++i) {
                             left << proseLine(i, tag());
                             right << proseLine(i + 5, tag());
                         }
                         editor->setPlainText(left.join('\n'));
                         manual->setPlainText(right.join('\n'));
                         for (const QString &line : left + right)
                             mark(line);
                         windows.emplace_back(editor);
                         windows.emplace_back(manual);
                         // Typing: a character every 150 ms, a line at a time.
                         auto typing = std::make_unique<QTimer>();
                         auto typed = std::make_shared<QString>(proseLine(3, tag()));
                         auto position = std::make_shared<int>(0);
                         QObject::connect(typing.get(), &QTimer::timeout, editor, [=] {
                             if (*position == 0)
                                 editor->appendPlainText(QString());
                             if (*position >= typed->size())
                                 return;
                             editor->moveCursor(QTextCursor::End);
                             editor->insertPlainText(typed->mid((*position)++, 1));
                             if (*position == typed->size())
                                 mark(*typed);
                         });
                         typing->start(int(150 * pace));
                         tickers.push_back(std::move(typing));
                     }});
    t += 45;
    // 2. A dark terminal on the light desktop, scrolling a line a second,
    // then quiet.
    steps.push_back({t, [&] {
                         tickers.clear();
                         clear();
                         setDesktop("#eeeeee");
                         auto *terminal =
                             pane(QRect(200, 120, 1200, 760),
                                  "background: #1e1e1e; color: #d0d0d0;", "DejaVu Sans Mono", 13);
                         windows.emplace_back(terminal);
                         auto scrolling = std::make_unique<QTimer>();
                         auto count = std::make_shared<int>(0);
                         QObject::connect(scrolling.get(), &QTimer::timeout, terminal, [=, &tag] {
                             if ((*count)++ >= 30)
                                 return;
                             const QString line = QStringLiteral("$ ") + proseLine(*count, tag());
                             terminal->appendPlainText(line);
                             mark(line);
                         });
                         scrolling->start(int(1000 * pace));
                         tickers.push_back(std::move(scrolling));
                     }});
    t += 60;
    // 3. A browser-like page: a coloured bar, headings, 9 to 14 pt text and
    // pictures, scrolled a screen every 6 s.
    steps.push_back(
        {t, [&] {
             tickers.clear();
             clear();
             setDesktop("#2b2b2b");
             auto *page = new QWidget;
             page->setWindowFlag(Qt::FramelessWindowHint);
             page->setGeometry(0, 0, 1920, 1080);
             page->setStyleSheet("background: #ffffff;");
             auto *bar = new QLabel(page);
             bar->setGeometry(0, 0, 1920, 40);
             bar->setStyleSheet("background: #1565c0; color: #ffffff; padding-left: 12px;");
             QFont barFont("DejaVu Sans");
             barFont.setPixelSize(16);
             bar->setFont(barFont);
             const QString barText =
                 QStringLiteral("Coastal Gazette  News  Weather  Ferries ") + tag();
             bar->setText(barText);
             mark(barText);
             auto *content = new QWidget(page);
             content->setGeometry(0, 40, 1920, 4000);
             int y = 20;
             const int sizes[] = {12, 13, 15, 16, 19};
             auto blocks = std::make_shared<std::vector<std::pair<int, QStringList>>>();
             auto markVisible = [blocks](int offset) {
                 for (auto &[top, lines] : *blocks) {
                     if (top >= offset && top + 280 <= offset + 1040 && !lines.isEmpty()) {
                         for (const QString &line : lines)
                             mark(line);
                         lines.clear();
                     }
                 }
             };
             for (int block = 0; block < 12; ++block) {
                 auto *picture = new QLabel(content);
                 picture->setPixmap(photo(QSize(420, 260), quint32(block + 7)));
                 picture->setGeometry(block % 2 ? 1440 : 40, y, 420, 260);
                 auto *text = new QLabel(content);
                 QFont font(block % 3 ? "DejaVu Sans" : "DejaVu Serif");
                 font.setPixelSize(sizes[block % 5]);
                 text->setFont(font);
                 text->setStyleSheet("color: #222222;");
                 QStringList lines;
                 for (int i = 0; i < 6; ++i)
                     lines << proseLine(block + i, tag());
                 // Marked once on screen: the page is taller.
                 blocks->push_back({y, lines});
                 text->setText(lines.join('\n'));
                 text->setGeometry(block % 2 ? 40 : 500, y, 1380, 280);
                 y += 320;
             }
             page->show();
             windows.emplace_back(page);
             markVisible(0);
             auto scrolling = std::make_unique<QTimer>();
             auto offset = std::make_shared<int>(0);
             QObject::connect(scrolling.get(), &QTimer::timeout, content, [=] {
                 if (*offset >= 2000)
                     return;
                 *offset += 1000;
                 content->move(0, 40 - *offset);
                 markVisible(*offset);
             });
             scrolling->start(int(6000 * pace));
             tickers.push_back(std::move(scrolling));
         }});
    t += 45;
    // 4. A black desktop: a default white terminal whose first line touches
    // its top edge, and a dark one beside it. Then a quiet spell.
    steps.push_back({t, [&] {
                         tickers.clear();
                         clear();
                         setDesktop("#000000");
                         auto *light =
                             pane(QRect(60, 60, 860, 520), "background: #ffffff; color: #000000;",
                                  "DejaVu Sans Mono", 14);
                         auto *dark =
                             pane(QRect(980, 60, 860, 520), "background: #000000; color: #e5e5e5;",
                                  "DejaVu Sans Mono", 14);
                         light->document()->setDocumentMargin(1);
                         const QString first =
                             QStringLiteral("the copper lantern glows over the harbour ") + tag();
                         QStringList left{first}, right;
                         for (int i = 0; i < 12; ++i) {
                             left << proseLine(i + 2, tag());
                             right << proseLine(i + 4, tag());
                         }
                         light->setPlainText(left.join('\n'));
                         dark->setPlainText(right.join('\n'));
                         for (const QString &line : left + right)
                             mark(line);
                         windows.emplace_back(light);
                         windows.emplace_back(dark);
                     }});
    t += 75;
    steps.push_back({t, [&] {
                         app.quit();
                     }});

    for (const Step &step : steps)
        QTimer::singleShot(int(step.at * 1000 * pace), &app, step.run);
    return app.exec();
}
