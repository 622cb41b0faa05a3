#pragma once

#include <turbojpeg.h>

#include <memory>

namespace kestrova {

// Owns a TurboJPEG compressor or decompressor handle. Handles are not
// thread-safe: each thread (or each task) uses its own.
struct TurboJpegDeleter {
    void operator()(void *handle) const {
        if (handle != nullptr)
            tjDestroy(handle);
    }
};
using TurboJpegHandle = std::unique_ptr<void, TurboJpegDeleter>;

inline TurboJpegHandle makeJpegCompressor() {
    return TurboJpegHandle(tjInitCompress());
}

inline TurboJpegHandle makeJpegDecompressor() {
    return TurboJpegHandle(tjInitDecompress());
}

// Owns a buffer allocated by TurboJPEG (e.g. the output of tjCompress2).
struct TurboJpegBufferDeleter {
    void operator()(unsigned char *buffer) const { tjFree(buffer); }
};
using TurboJpegBuffer = std::unique_ptr<unsigned char, TurboJpegBufferDeleter>;

} // namespace kestrova
