#include "archive/ArchiveReader.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <mutex>

#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <xxhash.h>

namespace kestrova {

Result<std::unique_ptr<ArchiveReader>> ArchiveReader::open(const QString &path) {
    // The codecs' own chatter ("libdav1d 1.0.0", settings) would drown our log.
    static std::once_flag quietLibraries;
    std::call_once(quietLibraries, [] { av_log_set_level(AV_LOG_ERROR); });
    std::unique_ptr<ArchiveReader> reader(new ArchiveReader);
    reader->m_path = path;
    reader->m_packet = libav::makePacket();
    reader->m_frame = libav::makeFrame();
    if (!reader->m_packet || !reader->m_frame)
        return Failure{QStringLiteral("Out of memory for an archive.")};
    if (!QFileInfo::exists(path))
        return Failure{QStringLiteral("The archive “%1” is missing.").arg(path)};

    AVFormatContext *input = nullptr;
    const QByteArray url = "file:" + QFile::encodeName(path);
    // Archives carry a checksum per cluster of pictures: damage is reported
    // as such, not decoded into a picture that looks broken.
    AVDictionary *options = nullptr;
    av_dict_set(&options, "err_detect", "crccheck+explode", 0);
    const int opened = avformat_open_input(&input, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0)
        return reader->damaged(libav::errorText(opened));
    reader->m_input.reset(input);
    if (const int status = avformat_find_stream_info(input, nullptr); status < 0)
        return reader->damaged(libav::errorText(status));
    const AVCodec *decoder = nullptr;
    reader->m_streamIndex = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (reader->m_streamIndex < 0)
        return reader->damaged(QStringLiteral("no pictures"));
    AVStream *stream = input->streams[reader->m_streamIndex];
    // dav1d is the fast AV1 decoder; FFmpeg's own may be picked first.
    if (stream->codecpar->codec_id == AV_CODEC_ID_AV1) {
        if (const AVCodec *dav1d = avcodec_find_decoder_by_name("libdav1d"))
            decoder = dav1d;
    }
    if (decoder == nullptr)
        return reader->damaged(QStringLiteral("no decoder for its pictures"));
    reader->m_decoder.reset(avcodec_alloc_context3(decoder));
    AVCodecContext *context = reader->m_decoder.get();
    if (context == nullptr)
        return Failure{QStringLiteral("Out of memory for an archive.")};
    if (const int status = avcodec_parameters_to_context(context, stream->codecpar); status < 0)
        return reader->damaged(libav::errorText(status));
    context->pkt_timebase = stream->time_base;
    // A picture is wanted now, not a queue of them: threads within a frame,
    // never frames held back for later ones.
    context->thread_count = 2;
    context->thread_type = FF_THREAD_SLICE;
    if (decoder->name == std::string_view("libdav1d"))
        av_opt_set_int(context->priv_data, "max_frame_delay", 1, 0);
    if (const int status = avcodec_open2(context, decoder, nullptr); status < 0)
        return reader->damaged(libav::errorText(status));

    // Every frame's time and group, from the packets alone.
    struct PacketEntry {
        int64_t pts = 0;
        bool key = false;
        qint64 bytes = 0;
        bool operator<(const PacketEntry &other) const { return pts < other.pts; }
    };
    std::vector<PacketEntry> packets;
    for (;;) {
        const int status = av_read_frame(input, reader->m_packet.get());
        if (status == AVERROR_EOF)
            break;
        if (status < 0)
            return reader->damaged(libav::errorText(status));
        if (reader->m_packet->stream_index == reader->m_streamIndex) {
            const int64_t pts = reader->m_packet->pts != AV_NOPTS_VALUE ? reader->m_packet->pts
                                                                        : reader->m_packet->dts;
            packets.push_back(PacketEntry{pts, (reader->m_packet->flags & AV_PKT_FLAG_KEY) != 0,
                                          qint64(reader->m_packet->size)});
        }
        av_packet_unref(reader->m_packet.get());
    }
    std::sort(packets.begin(), packets.end());
    std::optional<int64_t> key;
    for (const PacketEntry &packet : packets) {
        if (packet.key)
            key = packet.pts;
        if (!key)
            return reader->damaged(QStringLiteral("it does not start with a key frame"));
        reader->m_frames.push_back(FrameEntry{
            packet.pts, *key, av_rescale_q(packet.pts, stream->time_base, AVRational{1, 1000}),
            packet.bytes});
    }
    if (reader->m_frames.empty())
        return reader->damaged(QStringLiteral("no pictures"));
    reader->m_endOfFile = true;
    return reader;
}

ArchiveReader::~ArchiveReader() = default;

Result<qint64> ArchiveReader::digestOf(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Failure{QStringLiteral("The archive “%1” is missing.").arg(path),
                       file.errorString()};
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                   &XXH3_freeState);
    if (!state || XXH3_64bits_reset(state.get()) != XXH_OK)
        return Failure{QStringLiteral("Out of memory for an archive.")};
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(chunk.data(), chunk.size());
        if (got < 0)
            return Failure{QStringLiteral("The archive “%1” is damaged.").arg(path),
                           file.errorString()};
        if (got == 0)
            break;
        XXH3_64bits_update(state.get(), chunk.constData(), std::size_t(got));
    }
    return qint64(XXH3_64bits_digest(state.get()));
}

Failure ArchiveReader::damaged(const QString &detail) const {
    return Failure{QStringLiteral("The archive “%1” is damaged.").arg(m_path), detail};
}

Result<void> ArchiveReader::seekToGroup(const FrameEntry &entry) {
    avcodec_flush_buffers(m_decoder.get());
    m_lastPts.reset();
    m_lastPicture.reset();
    m_groupKeyPts.reset();
    if (const int status =
            av_seek_frame(m_input.get(), m_streamIndex, entry.keyPts, AVSEEK_FLAG_BACKWARD);
        status < 0)
        return damaged(libav::errorText(status));
    m_endOfFile = false;
    m_groupKeyPts = entry.keyPts;
    return {};
}

Result<YuvPicture> ArchiveReader::picture(int frame) {
    if (frame < 0 || frame >= frameCount())
        return Failure{QStringLiteral("The archive “%1” has no frame %2.").arg(m_path).arg(frame)};
    const FrameEntry &entry = m_frames[std::size_t(frame)];
    if (m_lastPts && *m_lastPts == entry.pts && m_lastPicture)
        return YuvPicture::fromFrame(m_lastPicture->frame());
    const bool onTheWay =
        m_groupKeyPts && *m_groupKeyPts == entry.keyPts && m_lastPts && *m_lastPts < entry.pts;
    if (!onTheWay) {
        if (Result<void> sought = seekToGroup(entry); !sought)
            return sought.failure();
    }
    for (;;) {
        const int received = avcodec_receive_frame(m_decoder.get(), m_frame.get());
        if (received == 0) {
            ++m_decoded;
            const int64_t pts =
                m_frame->pts != AV_NOPTS_VALUE ? m_frame->pts : m_frame->best_effort_timestamp;
            m_lastPts = pts;
            Result<YuvPicture> picture = YuvPicture::fromFrame(m_frame.get());
            av_frame_unref(m_frame.get());
            if (!picture)
                return picture;
            if (picture->width() != width() || picture->height() != height())
                return damaged(QStringLiteral("a picture of another size"));
            if (pts == entry.pts) {
                m_lastPicture = YuvPicture::fromFrame(picture->frame()).value();
                return picture;
            }
            if (pts > entry.pts)
                return damaged(QStringLiteral("frame %1 is missing").arg(frame));
            continue;
        }
        if (received == AVERROR_EOF) {
            m_groupKeyPts.reset();
            return damaged(QStringLiteral("frame %1 is missing").arg(frame));
        }
        if (received != AVERROR(EAGAIN))
            return damaged(libav::errorText(received));
        if (m_endOfFile)
            return damaged(QStringLiteral("frame %1 is missing").arg(frame));
        // The decoder wants more: the next packet of our stream, or the end.
        for (;;) {
            const int status = av_read_frame(m_input.get(), m_packet.get());
            if (status == AVERROR_EOF) {
                m_endOfFile = true;
                avcodec_send_packet(m_decoder.get(), nullptr);
                break;
            }
            if (status < 0) {
                m_groupKeyPts.reset();
                return damaged(libav::errorText(status));
            }
            if (m_packet->stream_index != m_streamIndex) {
                av_packet_unref(m_packet.get());
                continue;
            }
            const int sent = avcodec_send_packet(m_decoder.get(), m_packet.get());
            av_packet_unref(m_packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                m_groupKeyPts.reset();
                return damaged(libav::errorText(sent));
            }
            break;
        }
    }
}

} // namespace kestrova
