#pragma once

#include "capture/Frame.h"

#include <cstdint>

namespace kestrova {

// A 128-bit fingerprint of what a frame shows: its size, pixel layout and
// visible pixels (the padding at the end of each row left out). Two frames
// with equal digests show the same pixels; computing one reads the frame once
// at memory speed, a small fraction of what encoding it costs.
struct FrameDigest {
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    static FrameDigest of(const Frame &frame);
    bool operator==(const FrameDigest &) const = default;
};

} // namespace kestrova
