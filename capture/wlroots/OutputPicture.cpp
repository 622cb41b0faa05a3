#include "OutputPicture.h"

#include <wayland-client-protocol.h>

#include <cstring>
#include <vector>

namespace kestrova::outputpicture {

void flipRows(uchar *pixels, int height, int stride) {
    std::vector<uchar> row(static_cast<std::size_t>(stride));
    for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
        uchar *upper = pixels + std::size_t(top) * stride;
        uchar *lower = pixels + std::size_t(bottom) * stride;
        std::memcpy(row.data(), upper, std::size_t(stride));
        std::memcpy(upper, lower, std::size_t(stride));
        std::memcpy(lower, row.data(), std::size_t(stride));
    }
}

Result<std::shared_ptr<SharedMemory>> upright(const uchar *pixels, int width, int height,
                                              int stride, std::int32_t transform, int *turnedWidth,
                                              int *turnedHeight) {
    const bool quarter = transform % 2 == 1;
    const int outWidth = quarter ? height : width;
    const int outHeight = quarter ? width : height;
    auto made = SharedMemory::make(std::size_t(outWidth) * outHeight * 4);
    if (!made)
        return made.failure();
    auto *out = reinterpret_cast<std::uint32_t *>((*made)->data());
    for (int y = 0; y < height; ++y) {
        const auto *row = reinterpret_cast<const std::uint32_t *>(pixels + std::size_t(y) * stride);
        for (int x = 0; x < width; ++x) {
            int tx = x;
            int ty = y;
            switch (transform) {
            case WL_OUTPUT_TRANSFORM_90:
                tx = height - 1 - y;
                ty = x;
                break;
            case WL_OUTPUT_TRANSFORM_180:
                tx = width - 1 - x;
                ty = height - 1 - y;
                break;
            case WL_OUTPUT_TRANSFORM_270:
                tx = y;
                ty = width - 1 - x;
                break;
            case WL_OUTPUT_TRANSFORM_FLIPPED:
                tx = width - 1 - x;
                break;
            case WL_OUTPUT_TRANSFORM_FLIPPED_90:
                tx = y;
                ty = x;
                break;
            case WL_OUTPUT_TRANSFORM_FLIPPED_180:
                ty = height - 1 - y;
                break;
            case WL_OUTPUT_TRANSFORM_FLIPPED_270:
                tx = height - 1 - y;
                ty = width - 1 - x;
                break;
            default:
                break;
            }
            out[std::size_t(ty) * outWidth + tx] = row[x];
        }
    }
    *turnedWidth = outWidth;
    *turnedHeight = outHeight;
    return std::move(made).value();
}

} // namespace kestrova::outputpicture
