#include "capture/DesktopLayout.h"

#include <QStringList>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kestrova::desktoplayout {

namespace {

// Byte offsets of blue, green and red in one pixel of `layout`.
struct ChannelOffsets {
    int blue, green, red;
};

ChannelOffsets offsetsOf(PixelLayout layout) {
    switch (layout) {
    case PixelLayout::bgrx:
        return {0, 1, 2};
    case PixelLayout::rgbx:
        return {2, 1, 0};
    case PixelLayout::xrgb:
        return {3, 2, 1};
    case PixelLayout::xbgr:
        return {1, 2, 3};
    }
    return {0, 1, 2};
}

// The parts of `area` (at the origin) that none of `covered` holds, as
// rectangles: the area is cut into bands at every rectangle's top and
// bottom, and each band into the runs between the rectangles crossing it.
std::vector<QRect> gapsIn(const QSize &area, const std::vector<QRect> &covered) {
    std::vector<int> cuts{0, area.height()};
    for (const QRect &rect : covered) {
        cuts.push_back(std::clamp(rect.top(), 0, area.height()));
        cuts.push_back(std::clamp(rect.bottom() + 1, 0, area.height()));
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    std::vector<QRect> gaps;
    for (std::size_t band = 0; band + 1 < cuts.size(); ++band) {
        const int top = cuts[band];
        const int height = cuts[band + 1] - top;
        std::vector<std::pair<int, int>> runs; // [left, right) of what is covered
        for (const QRect &rect : covered)
            if (rect.top() <= top && rect.bottom() >= top)
                runs.emplace_back(std::max(rect.left(), 0),
                                  std::min(rect.right() + 1, area.width()));
        std::sort(runs.begin(), runs.end());
        int x = 0;
        for (const auto &[left, right] : runs) {
            if (left > x)
                gaps.emplace_back(x, top, left - x, height);
            x = std::max(x, right);
        }
        if (x < area.width())
            gaps.emplace_back(x, top, area.width() - x, height);
    }
    return gaps;
}

// The gap colour is a grey, the same byte in every channel, so it is
// written alike whatever the frame's byte order (as WindowMask paints).
void paintGaps(uchar *pixels, int strideBytes, const std::vector<QRect> &gaps) {
    for (const QRect &rect : gaps)
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            std::memset(pixels + std::size_t(y) * std::size_t(strideBytes) +
                            std::size_t(rect.x()) * 4,
                        gapByte, std::size_t(rect.width()) * 4);
}

// Copies `source` into the bgrx picture at `target` (its top-left corner),
// converting the byte order where the source has another.
void place(const Frame &source, uchar *pixels, int strideBytes, const QPoint &target) {
    const std::size_t rowBytes = std::size_t(source.width) * 4;
    const ChannelOffsets from = offsetsOf(source.layout);
    for (int y = 0; y < source.height; ++y) {
        const uchar *in = source.pixels + std::size_t(y) * std::size_t(source.strideBytes);
        uchar *out = pixels + std::size_t(target.y() + y) * std::size_t(strideBytes) +
                     std::size_t(target.x()) * 4;
        if (source.layout == PixelLayout::bgrx) {
            std::memcpy(out, in, rowBytes);
            continue;
        }
        for (int x = 0; x < source.width; ++x, in += 4, out += 4) {
            out[0] = in[from.blue];
            out[1] = in[from.green];
            out[2] = in[from.red];
            out[3] = 0xff;
        }
    }
}

} // namespace

Display desktopOf(const std::vector<Display> &displays) {
    if (displays.size() == 1)
        return displays.front();
    QRect bounds;
    for (const Display &display : displays)
        bounds |= display.geometry;
    return Display{QStringLiteral("desktop"), bounds};
}

void fillGaps(Frame &frame, const QRect &area, const std::vector<Display> &displays) {
    std::vector<QRect> covered;
    for (const Display &display : displays)
        covered.push_back(display.geometry.translated(-area.topLeft()));
    // A grab's own buffer (shared memory or a reply nobody else reads).
    paintGaps(const_cast<uchar *>(frame.pixels), frame.strideBytes,
              gapsIn(QSize(frame.width, frame.height), covered));
}

std::optional<Frame> compose(const std::vector<Display> &displays, const ImageOf &imageOf) {
    if (displays.empty())
        return std::nullopt;
    if (displays.size() == 1)
        return imageOf(displays.front());
    const QRect bounds = desktopOf(displays).geometry;

    // Read first, so a display that cannot be read costs no large buffer.
    std::vector<Frame> images;
    images.reserve(displays.size());
    for (const Display &display : displays) {
        std::optional<Frame> image = imageOf(display);
        if (!image || !image->isValid())
            return std::nullopt;
        images.push_back(std::move(*image));
    }

    const int strideBytes = bounds.width() * 4;
    auto buffer = std::shared_ptr<uchar[]>(
        new uchar[std::size_t(strideBytes) * std::size_t(bounds.height())]);
    uchar *pixels = buffer.get();

    std::vector<QRect> covered;
    Frame desktop;
    desktop.width = bounds.width();
    desktop.height = bounds.height();
    desktop.strideBytes = strideBytes;
    desktop.layout = PixelLayout::bgrx;
    desktop.windowsKnown = true;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const Frame &image = images[i];
        // The display's own rectangle, in the picture; an image of another
        // size than listed (the display changed under the grab) is cut to it.
        const QRect slot = displays[i].geometry.translated(-bounds.topLeft());
        Frame fitted = image;
        fitted.width = std::min(image.width, slot.width());
        fitted.height = std::min(image.height, slot.height());
        place(fitted, pixels, strideBytes, slot.topLeft());
        covered.emplace_back(slot.topLeft(), QSize(fitted.width, fitted.height));
        desktop.windowsKnown = desktop.windowsKnown && image.windowsKnown;
        for (const VisibleWindow &window : image.windows) {
            VisibleWindow moved = window;
            moved.rect =
                window.rect.translated(slot.topLeft())
                    .intersected(QRect(slot.topLeft(), QSize(fitted.width, fitted.height)));
            if (!moved.rect.isEmpty())
                desktop.windows.push_back(std::move(moved));
        }
    }
    paintGaps(pixels, strideBytes, gapsIn(bounds.size(), covered));
    if (!desktop.windowsKnown)
        desktop.windows.clear();
    desktop.pixels = pixels;
    desktop.owner = std::move(buffer);
    // No serial: the images' serials each name one display's grab only, and
    // the picture as a whole is compared by its digest instead.
    return desktop;
}

QString describe(const std::vector<Display> &displays) {
    QStringList parts;
    for (const Display &display : displays)
        parts << QStringLiteral("%1 %2x%3 at %4,%5")
                     .arg(display.name.isEmpty() ? QStringLiteral("display") : display.name)
                     .arg(display.geometry.width())
                     .arg(display.geometry.height())
                     .arg(display.geometry.x())
                     .arg(display.geometry.y());
    return parts.join(QStringLiteral("; "));
}

} // namespace kestrova::desktoplayout
