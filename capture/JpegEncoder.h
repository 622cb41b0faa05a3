#pragma once

#include "capture/Frame.h"
#include "foundation/TurboJpeg.h"

#include <QString>

#include <cstddef>
#include <variant>

namespace kestrova {

// An encoded JPEG inside its encoder's output buffer: valid until the next
// encode() on the same encoder.
struct JpegView {
    const unsigned char *data = nullptr;
    std::size_t size = 0;
};

struct EncodeFailure {
    QString description;
};

// Encodes frames straight from their pixels into an output buffer that is
// kept from one encode to the next: a screen-sized buffer made anew for every
// capture would leave the allocator holding megabytes it cannot give back.
// Not thread-safe; every thread uses its own (forCurrentThread()).
class JpegEncoder {
public:
    static constexpr int quality = 75;

    static JpegEncoder &forCurrentThread();

    // `extraSegment`, when given, is put into the file first (a comment
    // segment naming the capture's owner).
    std::variant<JpegView, EncodeFailure> encode(const Frame &frame,
                                                 const QByteArray &extraSegment = {});

private:
    TurboJpegHandle m_compressor;
    TurboJpegBuffer m_buffer;
    unsigned long m_capacity = 0;
};

} // namespace kestrova
