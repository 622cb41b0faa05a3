#pragma once

#include "capture/Frame.h"
#include "foundation/TurboJpeg.h"

#include <QString>

#include <cstddef>
#include <variant>

namespace kestrova {

// An encoded JPEG held in TurboJPEG's own buffer.
struct JpegBytes {
    TurboJpegBuffer data;
    std::size_t size = 0;
};

struct EncodeFailure {
    QString description;
};

// Encodes frames straight from their pixels. Thread-safe: every thread uses
// its own compressor, created on its first encode and kept for the next.
class JpegEncoder {
public:
    static constexpr int quality = 75;

    static std::variant<JpegBytes, EncodeFailure> encode(const Frame &frame);
};

} // namespace kestrova
