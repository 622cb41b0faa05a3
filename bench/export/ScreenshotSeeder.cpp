// Makes a day of realistic captures for the export benchmark: real Qt windows
// full of text on the current X display, grabbed and written as JPEG files the
// way the capture engine writes them, and indexed in the store of
// $XDG_DATA_HOME. Between captures a person works as people do: types a few
// words, now and then scrolls or picks another item, and between bursts sits
// still for a while, so that runs of captures are identical (those are hard
// links to the previous file, as the recorder writes them).
//
// Usage: kestrova_bench_seed FOLDER DISTINCT_FRAMES TOTAL_SLICES DAY(YYYY-MM-DD)
// Slices beyond DISTINCT_FRAMES refer to the same files again, round robin.
//        kestrova_bench_seed --terminals FOLDER FRAMES DAY
// Two terminals side by side, one light and one navy, both scrolling output
// between every two captures: the hardest kind of screen for a movie, since
// every line moves.
//        kestrova_bench_seed --index FOLDER DAY
// Indexes the captures a recorder already wrote in FOLDER (in the order of
// their names, 3 s apart), so that a recorded session can be exported.
#include "foundation/MediaTime.h"
#include "foundation/TurboJpeg.h"
#include "store/PersistenceController.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTextCursor>
#include <QTimeZone>

#include <cstdio>
#include <random>

#include <unistd.h>

namespace {

QString sourceText() {
    QString text;
    QDirIterator it(QStringLiteral(KESTROVA_SOURCE_DIR),
                    {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext() && text.size() < 400000) {
        QFile file(it.next());
        if (file.fileName().contains(QLatin1String("/build")))
            continue;
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

bool writeJpeg(const QImage &image, const QString &path) {
    const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
    kestrova::TurboJpegHandle compressor = kestrova::makeJpegCompressor();
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    if (tjCompress2(compressor.get(), pixels.constBits(), pixels.width(),
                    int(pixels.bytesPerLine()), pixels.height(), TJPF_BGRX, &buffer, &size,
                    TJSAMP_420, 75, 0) != 0)
        return false;
    kestrova::TurboJpegBuffer owned(buffer);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char *>(buffer), qint64(size)) == qint64(size);
}

// Indexes TOTAL slices of the day, 3 s apart from 08:00, referring to FILES
// round robin.
int indexDay(const QStringList &files, int total, QDate day) {
    auto opened = kestrova::PersistenceController::openShared();
    if (!opened) {
        std::fprintf(stderr, "store: %s\n", qPrintable(opened.failure().message));
        return 1;
    }
    auto &store = **opened;
    const qint64 dayStart = QDateTime(day, QTime(8, 0)).toSecsSinceEpoch();
    for (int i = 0; i < total; ++i) {
        (void)store.saveScreenshot(QUrl::fromLocalFile(files.at(i % files.size())),
                                   kestrova::MediaTime{dayStart + i * 3, 1}, std::nullopt);
    }
    return 0;
}

QPlainTextEdit *terminal(QWidget *parent, const QString &style) {
    auto *edit = new QPlainTextEdit(parent);
    edit->setStyleSheet(style);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(14);
    edit->setFont(font);
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setReadOnly(true);
    return edit;
}

int seedTerminals(const QString &folder, int frames, QDate day) {
    QSplitter window;
    QPlainTextEdit *light =
        terminal(&window, QStringLiteral("background: #ffffff; color: #1c1c1c;"));
    QPlainTextEdit *navy =
        terminal(&window, QStringLiteral("background: #14213d; color: #dfe6f0;"));
    window.setSizes({960, 960});
    window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    window.show();
    const QStringList lines =
        sourceText().split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(0, 20000);
    std::mt19937 random(20261218);
    int next = 0;
    auto print = [&](QPlainTextEdit *edit, int count, bool log) {
        for (int k = 0; k < count; ++k) {
            const QString line = lines.at(next++ % lines.size()).trimmed();
            edit->appendPlainText(
                log ? QStringLiteral("[%1] %2").arg(10000 + next).arg(line)
                    : QStringLiteral("$ grep -n build %1:%2").arg(next).arg(line));
        }
        edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
    };
    print(light, 80, false);
    print(navy, 80, true);
    QStringList files;
    for (int i = 0; i < frames; ++i) {
        // Both scroll between every two captures, by a few lines each.
        print(light, 1 + int(random() % 6), false);
        print(navy, 1 + int(random() % 6), true);
        QApplication::processEvents();
        const QString path =
            QStringLiteral("%1/%2.jpg").arg(folder).arg(i, 6, 10, QLatin1Char('0'));
        if (!writeJpeg(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            return 1;
        }
        files.append(path);
    }
    return indexDay(files, frames, day);
}

int indexFolder(const QString &folder, QDate day) {
    const QDir dir(folder);
    QStringList files;
    for (const QString &name : dir.entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name))
        files.append(dir.filePath(name));
    if (files.isEmpty()) {
        std::fprintf(stderr, "no captures in %s\n", qPrintable(folder));
        return 1;
    }
    return indexDay(files, int(files.size()), day);
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == QLatin1String("--terminals") && argc == 5) {
        QDir().mkpath(QString::fromLocal8Bit(argv[2]));
        return seedTerminals(QString::fromLocal8Bit(argv[2]), QString::fromLatin1(argv[3]).toInt(),
                             QDate::fromString(QString::fromLatin1(argv[4]), Qt::ISODate));
    }
    if (mode == QLatin1String("--index") && argc == 4)
        return indexFolder(QString::fromLocal8Bit(argv[2]),
                           QDate::fromString(QString::fromLatin1(argv[3]), Qt::ISODate));
    if (argc != 5) {
        std::fputs("usage: kestrova_bench_seed FOLDER DISTINCT_FRAMES TOTAL_SLICES YYYY-MM-DD\n"
                   "       kestrova_bench_seed --terminals FOLDER FRAMES YYYY-MM-DD\n"
                   "       kestrova_bench_seed --index FOLDER YYYY-MM-DD\n",
                   stderr);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int distinct = QString::fromLatin1(argv[2]).toInt();
    const int total = QString::fromLatin1(argv[3]).toInt();
    const QDate day = QDate::fromString(QString::fromLatin1(argv[4]), Qt::ISODate);
    QDir().mkpath(folder);

    QSplitter window;
    auto *editor = new QPlainTextEdit(&window);
    auto *list = new QListWidget(&window);
    editor->setPlainText(sourceText());
    editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    for (int i = 0; i < 400; ++i)
        list->addItem(QStringLiteral("Capture %1 - window title of an application").arg(i));
    window.setSizes({1400, 520});
    window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    window.show();
    QApplication::processEvents();

    // The same day every run: the benchmark's figures stay comparable.
    std::mt19937 random(20260115);
    auto chance = [&random](int percent) {
        return int(random() % 100) < percent;
    };
    const QStringList words = sourceText().left(20000).split(
        QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    editor->moveCursor(QTextCursor::Start);
    for (int i = 0; i < 40; ++i)
        editor->moveCursor(QTextCursor::Down);
    int quietLeft = 0;

    QStringList files;
    for (int i = 0; i < distinct; ++i) {
        bool changed = true;
        if (i > 0 && quietLeft > 0) {
            --quietLeft;
            changed = false;
        } else if (i > 0 && chance(8)) {
            // Reading, thinking, away for a moment: nothing moves.
            quietLeft = 2 + int(random() % 12);
            changed = false;
        } else if (chance(6)) {
            editor->verticalScrollBar()->setValue(editor->verticalScrollBar()->value() +
                                                  int(random() % 30) - 10);
        } else if (chance(5)) {
            list->setCurrentRow(int(random() % uint32_t(list->count())));
        } else {
            // A few words typed since the last capture, a new line now and then.
            const int count = 1 + int(random() % 4);
            for (int w = 0; w < count; ++w)
                editor->insertPlainText(words.at(int(random() % uint32_t(words.size()))) +
                                        QLatin1Char(' '));
            if (chance(25))
                editor->insertPlainText(QStringLiteral("\n    "));
        }
        const QString path =
            QStringLiteral("%1/%2.jpg").arg(folder).arg(i, 6, 10, QLatin1Char('0'));
        if (!changed) {
            if (::link(QFile::encodeName(files.last()).constData(),
                       QFile::encodeName(path).constData()) != 0) {
                std::fprintf(stderr, "could not link %s\n", qPrintable(path));
                return 1;
            }
            files.append(path);
            continue;
        }
        QApplication::processEvents();
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        if (!writeJpeg(shot, path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            return 1;
        }
        files.append(path);
    }

    return indexDay(files, total, day);
}
