#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <QString>

#include <memory>

// Owning wrappers for the FFmpeg objects the export uses. Each frees its
// object exactly once, whichever way the owner leaves.
namespace kestrova::libav {

struct CodecContextDeleter {
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct FrameDeleter {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

struct PacketDeleter {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

struct InputDeleter {
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
using InputFormat = std::unique_ptr<AVFormatContext, InputDeleter>;

// An output context that owns its file: closing it closes the file too,
// unless the file is a custom I/O context, which its own owner frees.
struct OutputDeleter {
    void operator()(AVFormatContext *context) const {
        if (context == nullptr)
            return;
        if (context->pb != nullptr && !(context->oformat->flags & AVFMT_NOFILE) &&
            !(context->flags & AVFMT_FLAG_CUSTOM_IO))
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
using OutputFormat = std::unique_ptr<AVFormatContext, OutputDeleter>;

inline Frame makeFrame() {
    return Frame(av_frame_alloc());
}

inline Packet makePacket() {
    return Packet(av_packet_alloc());
}

// FFmpeg's sentence for an error code, e.g. "Permission denied".
inline QString errorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

} // namespace kestrova::libav
