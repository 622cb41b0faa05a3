#pragma once

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>

#include <vector>

namespace kestrova::test {

// A block of text drawn on a page: where, in which font and colours.
struct TextBlock {
    QRect area;
    QColor background;
    QColor ink;
    QString family;
    int pixelSize = 14;
    QStringList lines;
    int firstBaseline = 0; // from the block's top; 0: two font sizes down
    int lineStep = 0;      // from one baseline to the next; 0: two font sizes
};

// The three kinds of screen text the reader must cope with: a light editor
// in a proportional font, a dark terminal in a monospaced one, and light
// text on a coloured bar in a larger size.
inline std::vector<TextBlock> typicalScreen() {
    return {
        {QRect(20, 20, 600, 200),
         QColor("#ffffff"),
         QColor("#202020"),
         "DejaVu Sans",
         15,
         {"Quarterly report draft for the harbour committee",
          "Remember to renew the ferry timetable before Friday"}},
        {QRect(20, 260, 600, 200),
         QColor("#1e1e1e"),
         QColor("#d0d0d0"),
         "DejaVu Sans Mono",
         14,
         {"$ make deploy", "error: segmentation fault in parser module",
          "warning: disk almost full on volume backup"}},
        {QRect(660, 20, 580, 120),
         QColor("#2a5db0"),
         QColor("#ffffff"),
         "DejaVu Serif",
         20,
         {"Invoice number 4471 approved"}},
    };
}

inline QImage renderPage(const std::vector<TextBlock> &blocks, QSize size = QSize(1280, 720),
                         QColor desktop = QColor("#e8e8e8")) {
    QImage page(size, QImage::Format_RGB32);
    page.fill(desktop);
    QPainter painter(&page);
    for (const TextBlock &block : blocks) {
        painter.fillRect(block.area, block.background);
        QFont font(block.family);
        font.setPixelSize(block.pixelSize);
        painter.setFont(font);
        painter.setPen(block.ink);
        const int step = block.lineStep > 0 ? block.lineStep : block.pixelSize * 2;
        int y = block.area.top() + (block.firstBaseline > 0 ? block.firstBaseline : step);
        for (const QString &line : block.lines) {
            painter.drawText(block.area.left() + 12, y, line);
            y += step;
        }
    }
    return page;
}

inline QByteArray jpegOf(const QImage &image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 75);
    return bytes;
}

} // namespace kestrova::test
