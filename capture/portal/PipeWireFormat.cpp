#include "PipeWireFormat.h"

#include <spa/param/video/raw.h>

#include <cstring>

namespace kestrova {

const std::vector<std::uint32_t> &acceptedVideoFormats() {
    static const std::vector<std::uint32_t> formats = {
        SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
        SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_xBGR,
    };
    return formats;
}

std::optional<PixelLayout> pixelLayoutFor(std::uint32_t spaVideoFormat) {
    switch (spaVideoFormat) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
        return PixelLayout::bgrx;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
        return PixelLayout::rgbx;
    case SPA_VIDEO_FORMAT_xRGB:
        return PixelLayout::xrgb;
    case SPA_VIDEO_FORMAT_xBGR:
        return PixelLayout::xbgr;
    default:
        return std::nullopt;
    }
}

QString videoFormatName(std::uint32_t spaVideoFormat) {
    switch (spaVideoFormat) {
    case SPA_VIDEO_FORMAT_BGRx:
        return QStringLiteral("BGRx");
    case SPA_VIDEO_FORMAT_BGRA:
        return QStringLiteral("BGRA");
    case SPA_VIDEO_FORMAT_RGBx:
        return QStringLiteral("RGBx");
    case SPA_VIDEO_FORMAT_RGBA:
        return QStringLiteral("RGBA");
    case SPA_VIDEO_FORMAT_xRGB:
        return QStringLiteral("xRGB");
    case SPA_VIDEO_FORMAT_xBGR:
        return QStringLiteral("xBGR");
    default:
        return QStringLiteral("format %1").arg(spaVideoFormat);
    }
}

std::optional<Frame> viewPicture(const std::uint8_t *buffer, const BufferGeometry &geometry,
                                 PixelLayout layout, std::shared_ptr<void> owner) {
    if (buffer == nullptr || geometry.width <= 0 || geometry.height <= 0)
        return std::nullopt;
    const std::size_t stride = geometry.strideBytes > 0 ? std::size_t(geometry.strideBytes)
                                                        : std::size_t(geometry.width) * 4;
    if (stride < std::size_t(geometry.width) * 4)
        return std::nullopt;
    // A crop outside the picture is a compositor's mistake; the whole
    // picture is still right.
    const QRect whole(0, 0, geometry.width, geometry.height);
    QRect area = geometry.crop.isEmpty() ? whole : geometry.crop.intersected(whole);
    if (area.isEmpty())
        area = whole;

    const std::size_t lastRowEnd =
        geometry.offset + std::size_t(area.bottom()) * stride + std::size_t(area.right() + 1) * 4;
    if (lastRowEnd > geometry.available)
        return std::nullopt;
    const std::uint8_t *first =
        buffer + geometry.offset + std::size_t(area.top()) * stride + std::size_t(area.left()) * 4;
    return Frame{area.width(), area.height(), int(stride), layout, first, std::move(owner)};
}

std::optional<Frame> copyPicture(const std::uint8_t *buffer, const BufferGeometry &geometry,
                                 PixelLayout layout) {
    const std::optional<Frame> view = viewPicture(buffer, geometry, layout, nullptr);
    if (!view)
        return std::nullopt;
    const std::size_t rowBytes = std::size_t(view->width) * 4;
    auto pixels = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[rowBytes * view->height]);
    for (int row = 0; row < view->height; ++row)
        std::memcpy(pixels.get() + rowBytes * row,
                    view->pixels + std::size_t(view->strideBytes) * row, rowBytes);
    return Frame{view->width, view->height, int(rowBytes), layout, pixels.get(), pixels};
}

} // namespace kestrova
