#pragma once

#include "export/ExportFolder.h"

extern "C" {
#include <libavformat/avio.h>
}

#include <memory>

namespace kestrova {

// FFmpeg's reading and writing on a file descriptor we opened ourselves, so
// that FFmpeg never opens a path by name. Owns the descriptor and the I/O
// context; a format context using it must be freed first, and must carry
// AVFMT_FLAG_CUSTOM_IO so that it leaves the context to this object.
// Reads and writes at positions of its own, so a duplicated descriptor's shared
// offset does not matter.
class DescriptorIo {
public:
    enum class Mode { read, write };

    // Null when out of memory.
    static std::unique_ptr<DescriptorIo> make(UniqueFd file, Mode mode);
    ~DescriptorIo();
    DescriptorIo(const DescriptorIo &) = delete;
    DescriptorIo &operator=(const DescriptorIo &) = delete;

    AVIOContext *context() const { return m_context; }
    int fd() const { return m_file.get(); }
    // Writes out what FFmpeg still buffers and closes the descriptor; the
    // first error met while writing, or 0.
    int finish();

private:
    DescriptorIo() = default;
    static int readPacket(void *opaque, uint8_t *buffer, int size);
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    static int writePacket(void *opaque, const uint8_t *buffer, int size);
#else
    static int writePacket(void *opaque, uint8_t *buffer, int size);
#endif
    static int64_t seek(void *opaque, int64_t offset, int whence);

    UniqueFd m_file;
    AVIOContext *m_context = nullptr;
    int64_t m_position = 0;
};

} // namespace kestrova
