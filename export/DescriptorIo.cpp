#include "export/DescriptorIo.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {
constexpr int bufferSize = 256 * 1024;
}

std::unique_ptr<DescriptorIo> DescriptorIo::make(UniqueFd file, Mode mode) {
    std::unique_ptr<DescriptorIo> io(new DescriptorIo);
    io->m_file = std::move(file);
    auto *buffer = static_cast<unsigned char *>(av_malloc(bufferSize));
    if (buffer == nullptr)
        return nullptr;
    io->m_context = avio_alloc_context(buffer, bufferSize, mode == Mode::write ? 1 : 0, io.get(),
                                       mode == Mode::read ? &readPacket : nullptr,
                                       mode == Mode::write ? &writePacket : nullptr, &seek);
    if (io->m_context == nullptr) {
        av_free(buffer);
        return nullptr;
    }
    return io;
}

DescriptorIo::~DescriptorIo() {
    if (m_context != nullptr) {
        av_freep(&m_context->buffer);
        avio_context_free(&m_context);
    }
}

int DescriptorIo::finish() {
    if (m_context != nullptr && m_context->write_flag)
        avio_flush(m_context);
    int status = m_context != nullptr ? m_context->error : 0;
    if (m_file.isValid()) {
        // Where the file system reports a failed write only at close (network
        // shares), it must still count.
        if (::close(m_file.get()) != 0 && status >= 0)
            status = AVERROR(errno);
        (void)m_file.release();
    }
    return status;
}

int DescriptorIo::readPacket(void *opaque, uint8_t *buffer, int size) {
    auto *io = static_cast<DescriptorIo *>(opaque);
    for (;;) {
        const ssize_t got = ::pread(io->m_file.get(), buffer, std::size_t(size), io->m_position);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return AVERROR(errno);
        if (got == 0)
            return AVERROR_EOF;
        io->m_position += got;
        return int(got);
    }
}

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int DescriptorIo::writePacket(void *opaque, const uint8_t *buffer, int size) {
#else
int DescriptorIo::writePacket(void *opaque, uint8_t *buffer, int size) {
#endif
    auto *io = static_cast<DescriptorIo *>(opaque);
    int written = 0;
    while (written < size) {
        const ssize_t put = ::pwrite(io->m_file.get(), buffer + written,
                                     std::size_t(size - written), io->m_position);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return AVERROR(errno);
        if (put == 0)
            return AVERROR(ENOSPC);
        written += int(put);
        io->m_position += put;
    }
    return written;
}

int64_t DescriptorIo::seek(void *opaque, int64_t offset, int whence) {
    auto *io = static_cast<DescriptorIo *>(opaque);
    struct stat info {};
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        if (::fstat(io->m_file.get(), &info) != 0)
            return AVERROR(errno);
        return info.st_size;
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += io->m_position;
        break;
    case SEEK_END:
        if (::fstat(io->m_file.get(), &info) != 0)
            return AVERROR(errno);
        offset += info.st_size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0)
        return AVERROR(EINVAL);
    io->m_position = offset;
    return offset;
}

} // namespace kestrova
