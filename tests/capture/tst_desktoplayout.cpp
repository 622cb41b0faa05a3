#include "capture/DesktopLayout.h"

#include <QTest>

#include <cstring>
#include <map>

using namespace kestrova;

namespace {

struct Colour {
    uchar red, green, blue;
    bool operator==(const Colour &) const = default;
};

const Colour gap{desktoplayout::gapByte, desktoplayout::gapByte, desktoplayout::gapByte};

// A frame of one colour in `layout`, with padding at the end of each row so
// a copy that ignores the stride shows.
Frame solidFrame(QSize size, Colour colour, PixelLayout layout) {
    const int stride = size.width() * 4 + 12;
    auto buffer = std::shared_ptr<uchar[]>(new uchar[std::size_t(stride) * size.height()]);
    std::memset(buffer.get(), 0x77, std::size_t(stride) * size.height());
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            uchar *p = buffer.get() + y * stride + x * 4;
            switch (layout) {
            case PixelLayout::bgrx:
                p[0] = colour.blue, p[1] = colour.green, p[2] = colour.red;
                break;
            case PixelLayout::rgbx:
                p[0] = colour.red, p[1] = colour.green, p[2] = colour.blue;
                break;
            case PixelLayout::xrgb:
                p[1] = colour.red, p[2] = colour.green, p[3] = colour.blue;
                break;
            case PixelLayout::xbgr:
                p[1] = colour.blue, p[2] = colour.green, p[3] = colour.red;
                break;
            }
        }
    }
    Frame frame;
    frame.width = size.width();
    frame.height = size.height();
    frame.strideBytes = stride;
    frame.layout = layout;
    frame.pixels = buffer.get();
    frame.owner = buffer;
    return frame;
}

Colour pixelAt(const Frame &frame, QPoint point) {
    const uchar *p = frame.pixels + point.y() * frame.strideBytes + point.x() * 4;
    return {p[2], p[1], p[0]}; // composed pictures are bgrx
}

const Colour red{220, 30, 30}, green{30, 200, 60}, blue{40, 50, 230};

} // namespace

Q_DECLARE_METATYPE(PixelLayout)

class TestDesktopLayout : public QObject {
    Q_OBJECT
private slots:
    // Each display's picture lands where the display is, in its own colours
    // whatever its byte order; between and beside them, the gap colour.
    void displaysArePlacedAsLaidOut_data() {
        QTest::addColumn<PixelLayout>("layout");
        QTest::newRow("bgrx") << PixelLayout::bgrx;
        QTest::newRow("rgbx") << PixelLayout::rgbx;
        QTest::newRow("xrgb") << PixelLayout::xrgb;
        QTest::newRow("xbgr") << PixelLayout::xbgr;
    }
    void displaysArePlacedAsLaidOut() {
        QFETCH(PixelLayout, layout);
        // A tall monitor, a short one to its right, and a third below and to
        // the right of both, the whole away from the origin as portal
        // positions may be.
        const std::vector<Display> displays{{"a", QRect(-100, 50, 40, 60)},
                                            {"b", QRect(-60, 50, 30, 20)},
                                            {"c", QRect(-30, 110, 20, 10)}};
        const std::map<QString, Colour> colours{{"a", red}, {"b", green}, {"c", blue}};
        const auto desktop = desktoplayout::compose(displays, [&](const Display &display) {
            return std::optional(
                solidFrame(display.geometry.size(), colours.at(display.name), layout));
        });
        QVERIFY(desktop);
        QCOMPARE(QSize(desktop->width, desktop->height), QSize(90, 70));
        QCOMPARE(desktop->layout, PixelLayout::bgrx);
        const std::vector<std::pair<QPoint, Colour>> expected{
            {{0, 0}, red},    {{39, 59}, red},  {{40, 0}, green}, {{69, 19}, green},
            {{70, 60}, blue}, {{89, 69}, blue}, {{40, 20}, gap},  {{89, 0}, gap},
            {{0, 69}, gap},   {{69, 59}, gap},  {{75, 30}, gap},
        };
        for (const auto &[point, colour] : expected)
            QVERIFY2(pixelAt(*desktop, point) == colour,
                     qPrintable(QStringLiteral("at %1,%2").arg(point.x()).arg(point.y())));
    }

    // The windows each display listed move with it into the desktop; where
    // one display could not list its windows, none are known.
    void windowsMoveWithTheirDisplay() {
        const std::vector<Display> displays{{"a", QRect(0, 0, 40, 40)},
                                            {"b", QRect(40, 0, 40, 40)}};
        for (const bool secondKnows : {true, false}) {
            const auto desktop = desktoplayout::compose(displays, [&](const Display &display) {
                Frame frame = solidFrame(display.geometry.size(), red, PixelLayout::bgrx);
                frame.windowsKnown = display.name == QLatin1String("a") || secondKnows;
                if (frame.windowsKnown)
                    frame.windows.push_back(
                        VisibleWindow{QRect(5, 5, 10, 10), display.name, {}, {}, 0, false});
                return std::optional(frame);
            });
            QVERIFY(desktop);
            QCOMPARE(desktop->windowsKnown, secondKnows);
            if (secondKnows) {
                QCOMPARE(desktop->windows.size(), std::size_t(2));
                QCOMPARE(desktop->windows[0].rect, QRect(5, 5, 10, 10));
                QCOMPARE(desktop->windows[1].rect, QRect(45, 5, 10, 10));
            } else {
                QVERIFY(desktop->windows.empty());
            }
        }
    }

    // A display whose picture cannot be read fails the whole picture rather
    // than leaving a monitor blank; a picture larger than its display (it
    // changed size under the grab) is cut to the display's place.
    void unreadableOrResizedDisplays() {
        const std::vector<Display> displays{{"a", QRect(0, 0, 20, 20)},
                                            {"b", QRect(20, 0, 20, 20)}};
        QVERIFY(
            !desktoplayout::compose(displays, [](const Display &display) -> std::optional<Frame> {
                if (display.name == QLatin1String("b"))
                    return std::nullopt;
                return solidFrame(QSize(20, 20), red, PixelLayout::bgrx);
            }));
        const auto cut = desktoplayout::compose(displays, [](const Display &display) {
            return std::optional(
                solidFrame(display.name == QLatin1String("a") ? QSize(30, 30) : QSize(20, 10),
                           display.name == QLatin1String("a") ? red : green, PixelLayout::bgrx));
        });
        QVERIFY(cut);
        QCOMPARE(QSize(cut->width, cut->height), QSize(40, 20));
        QVERIFY(pixelAt(*cut, {19, 19}) == red);
        QVERIFY(pixelAt(*cut, {20, 0}) == green);
        QVERIFY(pixelAt(*cut, {25, 15}) == gap);
    }

    // Painting the gaps of a grab of the whole rectangle leaves the monitors'
    // pixels alone, in the frame's own byte order.
    void gapsOfAWholeGrabArePainted() {
        for (const PixelLayout layout : {PixelLayout::bgrx, PixelLayout::xrgb}) {
            Frame frame = solidFrame(QSize(60, 40), blue, layout);
            const std::vector<Display> displays{{"a", QRect(100, 100, 30, 40)},
                                                {"b", QRect(130, 100, 30, 20)}};
            desktoplayout::fillGaps(frame, QRect(100, 100, 60, 40), displays);
            const auto at = [&](int x, int y) {
                const uchar *p = frame.pixels + y * frame.strideBytes + x * 4;
                return layout == PixelLayout::bgrx ? Colour{p[2], p[1], p[0]}
                                                   : Colour{p[1], p[2], p[3]};
            };
            QVERIFY(at(10, 39) == blue);
            QVERIFY(at(59, 19) == blue);
            QVERIFY(at(30, 20) == gap);
            QVERIFY(at(59, 39) == gap);
        }
    }
};

QTEST_GUILESS_MAIN(TestDesktopLayout)
#include "tst_desktoplayout.moc"
