#pragma once

#include "capture/VisibleWindow.h"

#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrova {

// The byte order of one 32-bit pixel in memory, as the JPEG encoder reads it
// without any conversion. The fourth byte is ignored.
enum class PixelLayout { bgrx, rgbx, xrgb, xbgr };

// The pixels of one grabbed display, kept where the grab put them (a shared
// memory segment or a reply buffer). `owner` keeps that storage alive and
// hands it back when the frame goes away, so a Frame is cheap to move and is
// never copied pixel by pixel.
struct Frame {
    int width = 0;
    int height = 0;
    int strideBytes = 0;
    PixelLayout layout = PixelLayout::bgrx;
    const uchar *pixels = nullptr;
    std::shared_ptr<void> owner;
    // Names the grab for CaptureSource::unchangedSince (see
    // nextFrameSerial); 0 when the source does not track changes.
    std::uint64_t serial = 0;
    // The windows on screen at that grab, top-most first, read under the
    // same server grab as the pixels: what masking and per-window reading
    // work from must be what the pixels show, not what came a moment later.
    std::vector<VisibleWindow> windows;
    // False where the source cannot list windows (the portal); then
    // `windows` is empty and says nothing.
    bool windowsKnown = false;

    bool isValid() const {
        return pixels != nullptr && width > 0 && height > 0 && strideBytes >= width * 4;
    }
};

// A serial no other grab of this process had, never 0: so that a grab of a
// display server, stream or session that has since gone can never pass for
// one of its successor's. Any thread.
inline std::uint64_t nextFrameSerial() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

} // namespace kestrova
