#include "export/YuvConversion.h"

#include <algorithm>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace kestrova::yuv {

namespace {

uint8_t clampByte(int value) {
    return uint8_t(std::clamp(value, 0, 255));
}

int luma(const uint8_t *p) {
    return ((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16;
}

int blueDifference(int r, int g, int b) {
    return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
}

int redDifference(int r, int g, int b) {
    return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
}

} // namespace

void fromRgbx(const uint8_t *pixels, int strideBytes, AVFrame *frame) {
    for (int y = 0; y < frame->height; ++y) {
        const uint8_t *row = pixels + std::ptrdiff_t(y) * strideBytes;
        uint8_t *out = frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0];
        for (int x = 0; x < frame->width; ++x)
            out[x] = uint8_t(luma(row + 4 * x));
    }
    for (int y = 0; y < frame->height / 2; ++y) {
        const uint8_t *top = pixels + std::ptrdiff_t(2 * y) * strideBytes;
        const uint8_t *bottom = top + strideBytes;
        uint8_t *cb = frame->data[1] + std::ptrdiff_t(y) * frame->linesize[1];
        uint8_t *cr = frame->data[2] + std::ptrdiff_t(y) * frame->linesize[2];
        for (int x = 0; x < frame->width / 2; ++x) {
            // The average colour of the 2 x 2 block the chroma sample covers.
            const uint8_t *a = top + 8 * x;
            const uint8_t *b = bottom + 8 * x;
            const int r = (a[0] + a[4] + b[0] + b[4] + 2) / 4;
            const int g = (a[1] + a[5] + b[1] + b[5] + 2) / 4;
            const int bl = (a[2] + a[6] + b[2] + b[6] + 2) / 4;
            cb[x] = clampByte(blueDifference(r, g, bl));
            cr[x] = clampByte(redDifference(r, g, bl));
        }
    }
}

bool toRgbx(const AVFrame *frame, uint8_t *pixels, int strideBytes) {
    if (frame->format != AV_PIX_FMT_YUV420P)
        return false;
    for (int y = 0; y < frame->height; ++y) {
        const uint8_t *ys = frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0];
        const uint8_t *us = frame->data[1] + std::ptrdiff_t(y / 2) * frame->linesize[1];
        const uint8_t *vs = frame->data[2] + std::ptrdiff_t(y / 2) * frame->linesize[2];
        uint8_t *out = pixels + std::ptrdiff_t(y) * strideBytes;
        for (int x = 0; x < frame->width; ++x) {
            const int c = 298 * (ys[x] - 16);
            const int d = us[x / 2] - 128;
            const int e = vs[x / 2] - 128;
            out[4 * x] = clampByte((c + 409 * e + 128) >> 8);
            out[4 * x + 1] = clampByte((c - 100 * d - 208 * e + 128) >> 8);
            out[4 * x + 2] = clampByte((c + 516 * d + 128) >> 8);
            out[4 * x + 3] = 255;
        }
    }
    return true;
}

} // namespace kestrova::yuv
