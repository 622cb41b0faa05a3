// Draws the three tutorial pictures and the raster app icon into a folder.
// The pictures show Kestrova's own window in a simplified form, annotated.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

constexpr int pictureWidthPx = 1280;
constexpr int pictureHeightPx = 800;

const QColor windowBackground(246, 246, 248);
const QColor toolbarBackground(232, 233, 237);
const QColor accent(47, 98, 200);
const QColor callout(255, 196, 0);
const QColor ink(40, 42, 48);

QFont font(int pixelSize, bool bold = false) {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    return f;
}

// The main window: title bar, toolbar with the mode picker and the
// recording switch, and an empty content area. Answers the content rect.
QRect drawWindow(QPainter &p, const QRect &frame, int selectedSegment, bool recording) {
    p.setPen(QPen(QColor(180, 182, 190), 2));
    p.setBrush(windowBackground);
    p.drawRoundedRect(frame, 12, 12);

    const QRect titleBar(frame.left(), frame.top(), frame.width(), 44);
    p.setPen(ink);
    p.setFont(font(18, true));
    p.drawText(titleBar, Qt::AlignCenter, QStringLiteral("Kestrova"));
    for (int i = 0; i < 3; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(200, 202, 210));
        p.drawEllipse(QPoint(frame.right() - 30 - i * 28, titleBar.center().y()), 8, 8);
    }

    const QRect toolbar(frame.left() + 2, titleBar.bottom(), frame.width() - 4, 56);
    p.fillRect(toolbar, toolbarBackground);
    const QStringList segments = {QStringLiteral("Tutorial"), QStringLiteral("Daily"),
                                  QStringLiteral("Slider"), QStringLiteral("Settings")};
    const int segmentWidth = 110;
    const QRect picker(toolbar.left() + 24, toolbar.top() + 12, segmentWidth * 4, 32);
    p.setPen(QPen(QColor(170, 172, 180), 1.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(picker, 8, 8);
    p.setFont(font(16));
    for (int i = 0; i < segments.size(); ++i) {
        const QRect segment(picker.left() + i * segmentWidth, picker.top(), segmentWidth,
                            picker.height());
        if (i == selectedSegment) {
            p.setPen(Qt::NoPen);
            p.setBrush(accent);
            p.drawRoundedRect(segment.adjusted(2, 2, -2, -2), 6, 6);
            p.setPen(Qt::white);
        } else {
            p.setPen(ink);
        }
        p.drawText(segment, Qt::AlignCenter, segments[i]);
    }

    // The recording switch: a pause sign while recording, a play sign otherwise.
    const QPoint switchCenter(picker.right() + 50, picker.center().y());
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    if (recording) {
        p.drawRect(switchCenter.x() - 8, switchCenter.y() - 10, 6, 20);
        p.drawRect(switchCenter.x() + 2, switchCenter.y() - 10, 6, 20);
    } else {
        QPainterPath play;
        play.moveTo(switchCenter.x() - 7, switchCenter.y() - 11);
        play.lineTo(switchCenter.x() + 11, switchCenter.y());
        play.lineTo(switchCenter.x() - 7, switchCenter.y() + 11);
        play.closeSubpath();
        p.drawPath(play);
    }
    return QRect(frame.left() + 2, toolbar.bottom() + 1, frame.width() - 4,
                 frame.bottom() - toolbar.bottom() - 2);
}

QPoint recordingSwitchCenter(const QRect &frame) {
    return QPoint(frame.left() + 24 + 440 + 50, frame.top() + 44 + 28);
}

// Rings `target` and points at it from a dark bubble holding `text`.
void drawCallout(QPainter &p, const QRect &target, const QRect &bubble, const QString &text) {
    p.setPen(QPen(callout, 6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const QRect ring = target.adjusted(-10, -10, 10, 10);
    p.drawRoundedRect(ring, ring.height() / 2.0, ring.height() / 2.0);
    p.drawLine(QPoint(bubble.center().x(), bubble.top()), QPoint(ring.center().x(), ring.bottom()));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 42, 48, 235));
    p.drawRoundedRect(bubble, 14, 14);
    p.setPen(Qt::white);
    p.setFont(font(24, true));
    p.drawText(bubble.adjusted(20, 10, -20, -10), Qt::AlignCenter | Qt::TextWordWrap, text);
}

// A few screenshot thumbnails, as the scrubber and the day list show them.
void drawCaptures(QPainter &p, const QRect &area) {
    for (int i = 0; i < 4; ++i) {
        const QRect shot(area.left() + i * (area.width() / 4) + 10, area.top() + 10,
                         area.width() / 4 - 20, area.height() - 20);
        QLinearGradient sky(shot.topLeft(), shot.bottomLeft());
        sky.setColorAt(0, QColor(156, 192, 255));
        sky.setColorAt(1, QColor(90, 140, 230));
        p.setPen(Qt::NoPen);
        p.setBrush(sky);
        p.drawRoundedRect(shot, 8, 8);
        p.setBrush(QColor(255, 255, 255, 200));
        p.drawRect(shot.left() + 12, shot.top() + 14 + i * 6, shot.width() / 2, 12);
        p.drawRect(shot.left() + 12, shot.top() + 34 + i * 6, shot.width() / 3, 12);
    }
}

QImage newPicture() {
    QImage image(pictureWidthPx, pictureHeightPx, QImage::Format_RGB32);
    QLinearGradient background(0, 0, 0, pictureHeightPx);
    background.setColorAt(0, QColor(61, 123, 224));
    background.setColorAt(1, QColor(28, 63, 158));
    QPainter p(&image);
    p.fillRect(image.rect(), background);
    return image;
}

QImage welcome() {
    QImage image = newPicture();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect frame(140, 200, 1000, 560);
    const QRect content = drawWindow(p, frame, 2, true);
    drawCaptures(p, QRect(content.left() + 40, content.top() + 60, content.width() - 80, 220));
    p.setPen(ink);
    p.setFont(font(22));
    p.drawText(QRect(content.left(), content.top() + 300, content.width(), 120),
               Qt::AlignCenter | Qt::TextWordWrap,
               QStringLiteral("Scrub back through your day, or drag a capture out as a file."));
    p.setPen(Qt::white);
    p.setFont(font(56, true));
    p.drawText(QRect(0, 40, pictureWidthPx, 80), Qt::AlignCenter,
               QStringLiteral("Welcome to Kestrova"));
    p.setFont(font(26));
    p.drawText(QRect(80, 116, pictureWidthPx - 160, 70), Qt::AlignCenter | Qt::TextWordWrap,
               QStringLiteral("A screenshot every few seconds, a timelapse of your day."));
    return image;
}

QImage saveScreen() {
    QImage image = newPicture();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect frame(140, 200, 1000, 560);
    const QRect content = drawWindow(p, frame, 0, false);
    // The first-run sheet with its folder button.
    const QRect sheet(content.center().x() - 260, content.top(), 520, 300);
    p.setPen(QPen(QColor(170, 172, 180), 2));
    p.setBrush(Qt::white);
    p.drawRoundedRect(sheet, 14, 14);
    p.setPen(ink);
    p.setFont(font(22));
    p.drawText(QRect(sheet.left(), sheet.top() + 70, sheet.width(), 40), Qt::AlignCenter,
               QStringLiteral("Kestrova saves your screenshots to a folder"));
    const QRect button(sheet.center().x() - 90, sheet.top() + 140, 180, 44);
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawRoundedRect(button, 10, 10);
    p.setPen(Qt::white);
    p.setFont(font(20, true));
    p.drawText(button, Qt::AlignCenter, QStringLiteral("Pick Location"));
    drawCallout(p, button, QRect(button.center().x() - 300, sheet.bottom() + 30, 600, 100),
                QStringLiteral("Pick a folder once. Every capture is saved there as a JPEG."));
    p.setPen(Qt::white);
    p.setFont(font(56, true));
    p.drawText(QRect(0, 40, pictureWidthPx, 80), Qt::AlignCenter,
               QStringLiteral("Choose where to save"));
    p.setFont(font(26));
    p.drawText(QRect(80, 116, pictureWidthPx - 160, 70), Qt::AlignCenter | Qt::TextWordWrap,
               QStringLiteral("Your screenshots stay on this computer, in a folder you pick."));
    return image;
}

QImage pressPlay() {
    QImage image = newPicture();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect frame(140, 200, 1000, 560);
    const QRect content = drawWindow(p, frame, 1, false);
    // The day list with its export button.
    const QRect row(content.left() + 60, content.top() + 220, content.width() - 120, 70);
    p.setPen(QPen(QColor(200, 202, 210), 1.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(row, 10, 10);
    p.setPen(ink);
    p.setFont(font(22));
    p.drawText(row.adjusted(24, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("Today — 1,240 captures"));
    const QRect exportButton(row.right() - 200, row.top() + 14, 180, 42);
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawRoundedRect(exportButton, 10, 10);
    p.setPen(Qt::white);
    p.setFont(font(18, true));
    p.drawText(exportButton, Qt::AlignCenter, QStringLiteral("Export Timelapse"));

    const QPoint play = recordingSwitchCenter(frame);
    drawCallout(p, QRect(play - QPoint(20, 20), QSize(40, 40)),
                QRect(play.x() - 120, play.y() + 70, 520, 110),
                QStringLiteral("Press Play to record. Press it again to pause."));
    p.setPen(Qt::white);
    p.setFont(font(56, true));
    p.drawText(QRect(0, 40, pictureWidthPx, 80), Qt::AlignCenter, QStringLiteral("Press Play"));
    p.setFont(font(26));
    p.drawText(QRect(80, 116, pictureWidthPx - 160, 70), Qt::AlignCenter | Qt::TextWordWrap,
               QStringLiteral("Then turn any day into a movie from the Daily list."));
    return image;
}

bool save(const QImage &image, const QString &path) {
    if (image.save(path))
        return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

} // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RESOURCES_FOLDER\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    bool ok = save(welcome(), folder.filePath(QStringLiteral("tutorial/Welcome.png")));
    ok = save(saveScreen(), folder.filePath(QStringLiteral("tutorial/Save Screen.png"))) && ok;
    ok = save(pressPlay(), folder.filePath(QStringLiteral("tutorial/Press Play.png"))) && ok;

    // Rendered through Qt's SVG image plugin at the drawing's own 256 px size.
    const QImage icon(folder.filePath(QStringLiteral("desktop/kestrova.svg")));
    ok = !icon.isNull() &&
         save(icon, folder.filePath(QStringLiteral("desktop/kestrova-256.png"))) && ok;
    return ok ? 0 : 1;
}
