#include "XcbPixelFormat.h"

#include <bit>

namespace kestrova {

namespace {

struct Channel {
    int shift = 0;
    int bits = 0;

    explicit Channel(std::uint32_t mask) {
        if (mask == 0)
            return;
        shift = std::countr_zero(mask);
        bits = std::popcount(mask);
    }

    std::uint8_t to8Bits(std::uint32_t pixel) const {
        if (bits == 0)
            return 0;
        const std::uint32_t value = (pixel >> shift) & ((1u << bits) - 1u);
        if (bits >= 8)
            return std::uint8_t(value >> (bits - 8));
        // Spread short channels over the full range: 5-bit 31 becomes 255.
        return std::uint8_t((value * 255u + ((1u << bits) - 1u) / 2u) / ((1u << bits) - 1u));
    }
};

} // namespace

int XcbPixelFormat::strideBytes(int width) const {
    const int pad = scanlinePadBits > 0 ? scanlinePadBits : 32;
    const long bits = long(width) * bitsPerPixel;
    return int(((bits + pad - 1) / pad) * pad / 8);
}

std::optional<PixelLayout> XcbPixelFormat::directLayout() const {
    if (bitsPerPixel != 32)
        return std::nullopt;
    if (redMask == 0xff0000u && greenMask == 0xff00u && blueMask == 0xffu)
        return mostSignificantByteFirst ? PixelLayout::xrgb : PixelLayout::bgrx;
    if (redMask == 0xffu && greenMask == 0xff00u && blueMask == 0xff0000u)
        return mostSignificantByteFirst ? PixelLayout::xbgr : PixelLayout::rgbx;
    return std::nullopt;
}

bool XcbPixelFormat::convertToBgrx(const std::uint8_t *source, int sourceStrideBytes,
                                   std::uint8_t *target, int targetStrideBytes, int width,
                                   int height) const {
    if (bitsPerPixel != 32 && bitsPerPixel != 16)
        return false;
    const Channel red(redMask);
    const Channel green(greenMask);
    const Channel blue(blueMask);
    const int bytesPerPixel = bitsPerPixel / 8;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t *in = source + std::ptrdiff_t(y) * sourceStrideBytes;
        std::uint8_t *out = target + std::ptrdiff_t(y) * targetStrideBytes;
        for (int x = 0; x < width; ++x, in += bytesPerPixel, out += 4) {
            std::uint32_t pixel = 0;
            // Read the whole pixel before writing: the buffers may be one.
            if (mostSignificantByteFirst) {
                for (int i = 0; i < bytesPerPixel; ++i)
                    pixel = (pixel << 8) | in[i];
            } else {
                for (int i = bytesPerPixel - 1; i >= 0; --i)
                    pixel = (pixel << 8) | in[i];
            }
            out[0] = blue.to8Bits(pixel);
            out[1] = green.to8Bits(pixel);
            out[2] = red.to8Bits(pixel);
            out[3] = 0xff;
        }
    }
    return true;
}

std::optional<XcbPixelFormat> xcbPixelFormat(const xcb_setup_t *setup, const xcb_screen_t *screen,
                                             std::uint8_t depth, xcb_visualid_t visual) {
    XcbPixelFormat format;
    format.depth = depth;
    format.mostSignificantByteFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

    bool foundPixmapFormat = false;
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
         xcb_format_next(&formats)) {
        if (formats.data->depth == depth) {
            format.bitsPerPixel = formats.data->bits_per_pixel;
            format.scanlinePadBits = formats.data->scanline_pad;
            foundPixmapFormat = true;
            break;
        }
    }
    if (!foundPixmapFormat)
        return std::nullopt;

    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0;
         xcb_depth_next(&depths)) {
        if (depths.data->depth != depth)
            continue;
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
             xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id != visual)
                continue;
            if (visuals.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
                visuals.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)
                return std::nullopt;
            format.redMask = visuals.data->red_mask;
            format.greenMask = visuals.data->green_mask;
            format.blueMask = visuals.data->blue_mask;
            return format;
        }
    }
    return std::nullopt;
}

} // namespace kestrova
