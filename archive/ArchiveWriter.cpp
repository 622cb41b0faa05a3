#include "archive/ArchiveWriter.h"

#include "foundation/PrivateFiles.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <mutex>

#include <QFile>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

namespace kestrova {

namespace {

Failure encoderFailure(const QString &path, int status) {
    return Failure{QStringLiteral("The archive “%1” could not be written.").arg(path),
                   libav::errorText(status)};
}

// Reopens the finished file to sync it: FFmpeg's I/O keeps no descriptor we
// can reach, and fsync on any descriptor of the file writes its data out.
Result<void> syncFile(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return privatefiles::describe(QStringLiteral("The archive"), path, errno);
    UniqueFd file(fd);
    if (::fsync(fd) != 0)
        return privatefiles::describe(QStringLiteral("The archive"), path, errno);
    return {};
}

// One region over the whole picture with a negative quantiser offset. The
// encoders scale the offset by their quantiser range (0-51 for 8-bit H.264
// and HEVC), so n/51 is n steps.
bool boost(AVFrame *frame, int steps) {
    AVFrameSideData *data = av_frame_new_side_data(frame, AV_FRAME_DATA_REGIONS_OF_INTEREST,
                                                   sizeof(AVRegionOfInterest));
    if (data == nullptr)
        return false;
    auto *region = reinterpret_cast<AVRegionOfInterest *>(data->data);
    *region = AVRegionOfInterest{};
    region->self_size = sizeof(AVRegionOfInterest);
    region->top = 0;
    region->left = 0;
    region->bottom = frame->height;
    region->right = frame->width;
    region->qoffset = AVRational{-std::min(steps, 51), 51};
    return true;
}

} // namespace

Result<std::unique_ptr<ArchiveWriter>> ArchiveWriter::create(const QString &path, int width,
                                                             int height, qint64 originMs,
                                                             const ArchiveCodec &codec) {
    // The codecs' own chatter (settings, versions) would drown our log.
    static std::once_flag quietLibraries;
    std::call_once(quietLibraries, [] { av_log_set_level(AV_LOG_ERROR); });
    // SVT-AV1 reports every setting on standard error unless told otherwise.
    if (qEnvironmentVariableIsEmpty("SVT_LOG"))
        qputenv("SVT_LOG", "1");
    std::unique_ptr<ArchiveWriter> writer(new ArchiveWriter);
    writer->m_path = path;
    writer->m_originMs = originMs;
    writer->m_packet = libav::makePacket();
    if (!writer->m_packet)
        return Failure{QStringLiteral("Out of memory for an archive.")};

    const AVCodec *encoder = avcodec_find_encoder_by_name(codec.encoder.toUtf8().constData());
    if (encoder == nullptr)
        return Failure{
            QStringLiteral("This system's FFmpeg has no %1 encoder.").arg(codec.encoder)};
    writer->m_encoder.reset(avcodec_alloc_context3(encoder));
    AVCodecContext *context = writer->m_encoder.get();
    if (context == nullptr)
        return Failure{QStringLiteral("Out of memory for an archive.")};
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->color_range = AVCOL_RANGE_JPEG;
    context->colorspace = AVCOL_SPC_BT470BG;
    context->time_base = AVRational{1, 1000};
    // Captures come every few seconds; rate control only needs a figure.
    context->framerate = AVRational{1, 1};
    context->gop_size = codec.keyInterval;
    // Groups closed at each key frame, so a picture decodes from the key
    // frame before it alone.
    context->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    // Archives are written at idle priority beside the recorder and the app:
    // one thread keeps the desktop responsive and memory bounded.
    context->thread_count = 1;
    const QByteArray crf = QByteArray::number(codec.crf);
    if (codec.encoder == QLatin1String("libsvtav1")) {
        av_opt_set_int(context->priv_data, "preset", codec.preset, 0);
        av_opt_set(context->priv_data, "crf", crf.constData(), 0);
        // Low delay: frames come out in the order they go in, so the reader
        // never waits on a later picture, and the lookahead holds a few frames.
        const QByteArray parameters =
            "pred-struct=1:lp=1" +
            (codec.parameters.isEmpty() ? QByteArray() : ':' + codec.parameters.toUtf8());
        av_opt_set(context->priv_data, "svtav1-params", parameters.constData(), 0);
    } else {
        av_opt_set(context->priv_data, "preset", codec.speed.toUtf8().constData(), 0);
        av_opt_set(context->priv_data, "crf", crf.constData(), 0);
        context->max_b_frames = 0;
        if (codec.encoder == QLatin1String("libx265")) {
            const QByteArray parameters =
                "log-level=error:pools=1:frame-threads=1:bframes=0" +
                (codec.parameters.isEmpty() ? QByteArray() : ':' + codec.parameters.toUtf8());
            av_opt_set(context->priv_data, "x265-params", parameters.constData(), 0);
        } else {
            // The lookahead's pictures are most of the encoder's memory, and
            // they grow with the screen: a 3840x2160 archive took 546 MB
            // with the 1920x1080 settings. Larger screens look ahead fewer
            // pictures in proportion (at least 2): 369 MB, and no larger.
            // One reference picture instead of three would save another
            // 90 MB there, but cost a fifth more bytes.
            const double area = double(width) * double(height) / (1920.0 * 1080.0);
            const int lookahead =
                area > 1.0 ? std::max(2, int(double(codec.lookahead) / area)) : codec.lookahead;
            av_opt_set_int(context->priv_data, "rc-lookahead", lookahead, 0);
            // A key picture asked for starts a closed group of its own.
            av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
            if (!codec.tune.isEmpty())
                av_opt_set(context->priv_data, "tune", codec.tune.toUtf8().constData(), 0);
            QStringList parameters;
            for (const QString &part : {codec.x264Tuning, codec.parameters})
                if (!part.isEmpty())
                    parameters << part;
            if (!parameters.isEmpty())
                av_opt_set(context->priv_data, "x264-params",
                           parameters.join(u':').toUtf8().constData(), 0);
        }
    }

    AVFormatContext *output = nullptr;
    if (const int status = avformat_alloc_output_context2(&output, nullptr, "matroska", nullptr);
        status < 0)
        return encoderFailure(path, status);
    writer->m_output.reset(output);
    if (output->oformat->flags & AVFMT_GLOBALHEADER)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Created first, private and new (FFmpeg then opens it by name, which keeps
    // its mode): nothing is encoded for a path that is taken.
    Result<UniqueFd> created = privatefiles::createExclusive(path);
    if (!created)
        return created.failure();
    if (const int status = avcodec_open2(context, encoder, nullptr); status < 0)
        return encoderFailure(path, status);

    writer->m_stream = avformat_new_stream(output, nullptr);
    if (writer->m_stream == nullptr)
        return Failure{QStringLiteral("Out of memory for an archive.")};
    writer->m_stream->time_base = context->time_base;
    if (const int status = avcodec_parameters_from_context(writer->m_stream->codecpar, context);
        status < 0)
        return encoderFailure(path, status);

    const QByteArray url = "file:" + QFile::encodeName(path);
    if (const int status = avio_open(&output->pb, url.constData(), AVIO_FLAG_WRITE); status < 0)
        return encoderFailure(path, status);
    if (const int status = avformat_write_header(output, nullptr); status < 0)
        return encoderFailure(path, status);
    return writer;
}

ArchiveWriter::~ArchiveWriter() {
    // SVT-AV1 waits forever when it is closed without being told the stream
    // ended: an archive given up on is ended and its packets dropped.
    if (m_finished || !m_encoder || !avcodec_is_open(m_encoder.get()))
        return;
    if (avcodec_send_frame(m_encoder.get(), nullptr) < 0)
        return;
    while (avcodec_receive_packet(m_encoder.get(), m_packet.get()) == 0)
        av_packet_unref(m_packet.get());
}

Result<int> ArchiveWriter::append(const YuvPicture &picture, qint64 timeMs,
                                  const FrameOptions &options) {
    if (m_finished)
        return Failure{QStringLiteral("The archive “%1” is already finished.").arg(m_path)};
    if (picture.width() != m_encoder->width || picture.height() != m_encoder->height)
        return Failure{QStringLiteral("A %1 x %2 picture does not fit an archive of %3 x %4.")
                           .arg(picture.width())
                           .arg(picture.height())
                           .arg(m_encoder->width)
                           .arg(m_encoder->height)};
    if (timeMs <= m_lastMs)
        return Failure{QStringLiteral("Archive pictures go in time order.")};
    libav::Frame frame = libav::makeFrame();
    if (!frame || av_frame_ref(frame.get(), picture.frame()) < 0)
        return Failure{QStringLiteral("Out of memory for an archive.")};
    frame->pts = timeMs - m_originMs;
    frame->pict_type = options.keyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (options.qualityBoost > 0 && !boost(frame.get(), options.qualityBoost))
        return Failure{QStringLiteral("Out of memory for an archive.")};
    if (const int status = avcodec_send_frame(m_encoder.get(), frame.get()); status < 0)
        return encoderFailure(m_path, status);
    if (Result<void> drained = drain(false); !drained)
        return drained.failure();
    m_lastMs = timeMs;
    return m_frames++;
}

Result<void> ArchiveWriter::drain(bool flushing) {
    for (;;) {
        const int status = avcodec_receive_packet(m_encoder.get(), m_packet.get());
        if (status == AVERROR(EAGAIN) || (flushing && status == AVERROR_EOF))
            return {};
        if (status < 0)
            return encoderFailure(m_path, status);
        av_packet_rescale_ts(m_packet.get(), m_encoder->time_base, m_stream->time_base);
        m_packet->stream_index = m_stream->index;
        if (const int written = av_interleaved_write_frame(m_output.get(), m_packet.get());
            written < 0)
            return encoderFailure(m_path, written);
    }
}

Result<void> ArchiveWriter::finish() {
    if (m_finished)
        return {};
    m_finished = true;
    if (const int status = avcodec_send_frame(m_encoder.get(), nullptr); status < 0)
        return encoderFailure(m_path, status);
    if (Result<void> drained = drain(true); !drained)
        return drained;
    if (const int status = av_write_trailer(m_output.get()); status < 0)
        return encoderFailure(m_path, status);
    if (const int status = avio_closep(&m_output->pb); status < 0)
        return encoderFailure(m_path, status);
    return syncFile(m_path);
}

} // namespace kestrova
