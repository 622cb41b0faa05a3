// Plays a person's desktop session on the current X display, for the archive
// benchmark to record with `kestrova record`: typing into a dark terminal,
// reading a manual page by page in a light viewer, a photo, window switches,
// quiet spells, and an editor in a light and then a dark theme. One step of
// the script per TICK_MS milliseconds; each step does what a person does
// between two captures 3 s apart. The same session every run.
//
// Usage: kestrova_bench_session STEPS TICK_MS MANUAL_TEXT_FILE
#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace {

// A landscape-like photo: sky gradient, hills of layered noise, texture.
QImage makePhoto(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    std::mt19937 random(42);
    std::vector<double> heights(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x)
        heights[std::size_t(x)] = 0.55 + 0.12 * std::sin(x * 0.004) + 0.05 * std::sin(x * 0.019) +
                                  0.02 * std::sin(x * 0.071);
    std::uniform_int_distribution<int> grain(-9, 9);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const double v = double(y) / height;
            int r, g, b;
            if (v < heights[std::size_t(x)]) {
                r = int(90 + 100 * v);
                g = int(150 + 80 * v);
                b = int(230 - 20 * v);
                // Clouds.
                const double c = std::sin(x * 0.013 + y * 0.02) * std::sin(x * 0.007 - y * 0.031);
                if (c > 0.4) {
                    const int w = int((c - 0.4) * 300);
                    r += w, g += w, b += w / 2;
                }
            } else {
                const double d = v - heights[std::size_t(x)];
                r = int(40 + 60 * d + 20 * std::sin(x * 0.05 + y * 0.11));
                g = int(100 + 50 * std::sin(x * 0.021 + y * 0.013) - 80 * d);
                b = int(30 + 20 * d);
            }
            const int n = grain(random);
            row[x] = qRgb(std::clamp(r + n, 0, 255), std::clamp(g + n, 0, 255),
                          std::clamp(b + n, 0, 255));
        }
    }
    return image;
}

QPalette themed(bool dark) {
    QPalette palette;
    if (dark) {
        palette.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
        palette.setColor(QPalette::Base, QColor(0x1e, 0x1f, 0x22));
        palette.setColor(QPalette::Text, QColor(0xd4, 0xd4, 0xd4));
        palette.setColor(QPalette::WindowText, QColor(0xd4, 0xd4, 0xd4));
    } else {
        palette.setColor(QPalette::Window, QColor(0xef, 0xef, 0xef));
        palette.setColor(QPalette::Base, Qt::white);
        palette.setColor(QPalette::Text, QColor(0x20, 0x20, 0x20));
        palette.setColor(QPalette::WindowText, QColor(0x20, 0x20, 0x20));
    }
    return palette;
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (argc != 4) {
        std::fputs("usage: kestrova_bench_session STEPS TICK_MS MANUAL_TEXT_FILE\n", stderr);
        return 2;
    }
    const int steps = QString::fromLatin1(argv[1]).toInt();
    const int tickMs = QString::fromLatin1(argv[2]).toInt();
    QFile manualFile(QString::fromLocal8Bit(argv[3]));
    if (!manualFile.open(QIODevice::ReadOnly))
        return 1;
    const QString manualText = QString::fromUtf8(manualFile.readAll());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();

    QFont mono(QStringLiteral("Monospace"));
    mono.setStyleHint(QFont::TypeWriter);
    mono.setPointSize(11);

    QLabel desktop;
    {
        QImage wallpaper(screen.size(), QImage::Format_RGB32);
        QPainter painter(&wallpaper);
        QLinearGradient gradient(0, 0, screen.width(), screen.height());
        gradient.setColorAt(0, QColor(0x2e, 0x4a, 0x6b));
        gradient.setColorAt(1, QColor(0x12, 0x23, 0x38));
        painter.fillRect(wallpaper.rect(), gradient);
        desktop.setPixmap(QPixmap::fromImage(wallpaper));
    }
    desktop.setGeometry(screen);
    desktop.show();

    QPlainTextEdit terminal;
    terminal.setFont(mono);
    terminal.setPalette(themed(true));
    terminal.setGeometry(60, 40, 1100, 700);
    terminal.setPlainText(QStringLiteral("ana@laptop:~/src$ "));

    QPlainTextEdit manual;
    manual.setFont(mono);
    manual.setReadOnly(true);
    manual.setPalette(themed(false));
    manual.setPlainText(manualText);
    manual.setGeometry(300, 0, 1300, 1080);

    QLabel photo;
    photo.setPixmap(QPixmap::fromImage(makePhoto(1600, 1000)));
    photo.setGeometry(160, 40, 1600, 1000);

    QPlainTextEdit editor;
    QFont sans(QStringLiteral("Sans"));
    sans.setPointSize(11);
    editor.setFont(sans);
    editor.setPalette(themed(false));
    editor.setGeometry(0, 0, screen.width(), screen.height());
    editor.setPlainText(manualText.left(3000));

    for (QWidget *window : {static_cast<QWidget *>(&terminal), static_cast<QWidget *>(&manual),
                            static_cast<QWidget *>(&photo), static_cast<QWidget *>(&editor)})
        window->show();
    terminal.raise();

    std::mt19937 random(20260115);
    const QStringList commands{QStringLiteral("git status"),
                               QStringLiteral("make -j2 && ./run-tests"),
                               QStringLiteral("grep -rn 'archive' src/ | head"),
                               QStringLiteral("ls -l --color=never"),
                               QStringLiteral("vim notes/plan.txt"),
                               QStringLiteral("ssh build01 uptime")};
    const QStringList manualLines = manualText.split(u'\n');
    auto typeInto = [&](QPlainTextEdit &edit, int characters) {
        edit.moveCursor(QTextCursor::End);
        const QString &line = manualLines.at(int(random() % uint32_t(manualLines.size())));
        edit.insertPlainText(line.left(characters));
        if (random() % 3 == 0)
            edit.insertPlainText(QStringLiteral("\n"));
        edit.ensureCursorVisible();
    };

    // The script: (steps, what happens at each step).
    using Step = std::function<void(int)>;
    std::vector<std::pair<int, Step>> script;
    auto quiet = [](int) {
    };
    script.push_back(
        {14, [&](int i) {
             terminal.raise();
             terminal.moveCursor(QTextCursor::End);
             if (i % 3 == 2) {
                 terminal.insertPlainText(commands.at(int(random() % uint32_t(commands.size()))) +
                                          QStringLiteral("\n"));
                 for (int l = 0; l < int(random() % 8); ++l)
                     terminal.insertPlainText(
                         manualLines.at(int(random() % uint32_t(manualLines.size()))).left(90) +
                         QStringLiteral("\n"));
                 terminal.insertPlainText(QStringLiteral("ana@laptop:~/src$ "));
             } else {
                 typeInto(terminal, 12);
             }
             terminal.ensureCursorVisible();
         }});
    script.push_back({10, quiet});
    script.push_back({24, [&](int i) {
                          manual.raise();
                          // Reads a page in about three captures, then turns it.
                          if (i % 3 == 2)
                              manual.verticalScrollBar()->setValue(
                                  manual.verticalScrollBar()->value() +
                                  manual.verticalScrollBar()->pageStep());
                      }});
    script.push_back({8, [&](int) {
                          photo.raise();
                      }});
    script.push_back({10, [&](int i) {
                          (i % 4 < 2 ? static_cast<QWidget &>(terminal) : manual).raise();
                          if (i % 2 == 1)
                              typeInto(terminal, 8);
                      }});
    script.push_back({20, [&](int i) {
                          editor.setPalette(themed(false));
                          editor.raise();
                          if (i % 5 != 4)
                              typeInto(editor, 20);
                      }});
    script.push_back({12, quiet});
    script.push_back({20, [&](int i) {
                          editor.setPalette(themed(true));
                          editor.raise();
                          if (i % 4 == 0)
                              editor.verticalScrollBar()->setValue(
                                  editor.verticalScrollBar()->value() + 7);
                          else
                              typeInto(editor, 16);
                      }});
    script.push_back({6, [&](int) {
                          photo.raise();
                      }});

    int step = 0;
    std::size_t part = 0;
    int inPart = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (step++ >= steps) {
            app.quit();
            return;
        }
        script[part].second(inPart);
        if (++inPart >= script[part].first) {
            inPart = 0;
            part = (part + 1) % script.size();
        }
    });
    timer.start(tickMs);
    return app.exec();
}
