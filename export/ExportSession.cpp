#include "export/ExportSession.h"

#include "export/VideoSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kestrova {

namespace {

constexpr AVRational movieTimeBase{1, VideoSettings::framesPerSecond};

constexpr qint64 staleSeconds = 24 * 60 * 60;

// A name no other export uses, hidden and clearly unfinished.
QString partialNameFor(const QUrl &outputUrl) {
    static std::atomic<int> sequence{0};
    return QStringLiteral(".%1.%2-%3.part")
        .arg(QFileInfo(outputUrl.toLocalFile()).fileName())
        .arg(::getpid())
        .arg(sequence.fetch_add(1));
}

QString folderOf(const QUrl &outputUrl) {
    return QDir::toNativeSeparators(QFileInfo(outputUrl.toLocalFile()).path());
}

// The export's working file, named for the user.
QString filmstripProblem(const QUrl &url, const QString &what) {
    return QStringLiteral("The export could not read back its working file %1 (the blue movie the "
                          "screenshots are drawn onto): %2.")
        .arg(QDir::toNativeSeparators(url.toLocalFile()), what);
}

int fileStatus(AVFormatContext *output, int status) {
    if (status >= 0 && output->pb != nullptr && output->pb->error < 0)
        return output->pb->error;
    return status;
}

} // namespace

std::optional<MovieAsset> MovieAsset::open(const QUrl &url, UniqueFd file, QString *error) {
    MovieAsset asset;
    asset.url = url;
    AVFormatContext *raw = nullptr;
    const QByteArray path = QFile::encodeName(url.toLocalFile());
    if (file.isValid()) {
        asset.io = DescriptorIo::make(std::move(file), DescriptorIo::Mode::read);
        raw = avformat_alloc_context();
        if (!asset.io || raw == nullptr) {
            avformat_free_context(raw);
            *error = filmstripProblem(url, QStringLiteral("out of memory"));
            return std::nullopt;
        }
        raw->pb = asset.io->context();
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    int status = avformat_open_input(&raw, asset.io ? nullptr : path.constData(), nullptr, nullptr);
    if (status < 0) {
        *error = filmstripProblem(url, libav::errorText(status));
        return std::nullopt;
    }
    asset.input.reset(raw);
    status = avformat_find_stream_info(raw, nullptr);
    if (status >= 0)
        status = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (status < 0) {
        *error = filmstripProblem(
            url, QStringLiteral("it holds no readable video (%1)").arg(libav::errorText(status)));
        return std::nullopt;
    }
    asset.videoStream = status;
    return asset;
}

int MovieAsset::width() const {
    return input->streams[videoStream]->codecpar->width;
}

int MovieAsset::height() const {
    return input->streams[videoStream]->codecpar->height;
}

std::unique_ptr<ExportSession> ExportSession::create(MovieAsset asset,
                                                     std::shared_ptr<VideoComposition> composition,
                                                     const QUrl &outputUrl, QString *error) {
    std::unique_ptr<ExportSession> session(new ExportSession);
    session->m_asset = std::move(asset);
    session->m_composition = std::move(composition);
    session->m_outputUrl = outputUrl;

    const AVCodecParameters *canvasParameters =
        session->m_asset.input->streams[session->m_asset.videoStream]->codecpar;
    const AVCodec *decoder = avcodec_find_decoder(canvasParameters->codec_id);
    if (decoder != nullptr)
        session->m_decoder.reset(avcodec_alloc_context3(decoder));
    if (!session->m_decoder ||
        avcodec_parameters_to_context(session->m_decoder.get(), canvasParameters) < 0) {
        *error = filmstripProblem(session->m_asset.url, QStringLiteral("it cannot be decoded"));
        return nullptr;
    }
    // Canvas frames are decoded one by one, and only when needed: no delay.
    session->m_decoder->thread_count = 1;
    session->m_decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(session->m_decoder.get(), decoder, nullptr) < 0) {
        *error = filmstripProblem(session->m_asset.url, QStringLiteral("it cannot be decoded"));
        return nullptr;
    }

    const VideoSettings settings =
        VideoSettings::movie(session->m_composition->width(), session->m_composition->height());
    QString encoderError;
    session->m_encoder =
        settings.openEncoder(VideoSettings::ParameterSets::inContainer, &encoderError);
    if (!session->m_encoder) {
        *error = QStringLiteral("The movie encoder could not be started: %1.").arg(encoderError);
        return nullptr;
    }

    Result<ExportFolder> folder = ExportFolder::open(QFileInfo(outputUrl.toLocalFile()).path());
    if (!folder) {
        *error = QStringLiteral("The movie could not be written to %1: %2.")
                     .arg(folderOf(outputUrl), folder.failure().detail);
        return nullptr;
    }
    session->m_folder.emplace(std::move(folder).value());
    session->m_folder->removeStalePartials(staleSeconds);

    session->m_partialName = partialNameFor(outputUrl);
    Result<UniqueFd> file = session->m_folder->create(session->m_partialName);
    if (!file) {
        session->m_partialDone = true;
        *error =
            QStringLiteral("The movie could not be written to %1: %2 could not be created (%3).")
                .arg(folderOf(outputUrl), session->m_partialName, file.failure().detail);
        return nullptr;
    }
    session->m_partialFile = file->duplicate();
    session->m_io = DescriptorIo::make(std::move(file).value(), DescriptorIo::Mode::write);
    AVFormatContext *raw = nullptr;
    if (!session->m_partialFile.isValid() || !session->m_io ||
        avformat_alloc_output_context2(&raw, nullptr, "mov", nullptr) < 0) {
        *error = QStringLiteral("The movie writer could not be created.");
        return nullptr;
    }
    session->m_output.reset(raw);
    raw->pb = session->m_io->context();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    session->m_outputStream = avformat_new_stream(raw, nullptr);
    if (session->m_outputStream == nullptr ||
        avcodec_parameters_from_context(session->m_outputStream->codecpar,
                                        session->m_encoder.get()) < 0) {
        *error = QStringLiteral("The movie writer could not be created.");
        return nullptr;
    }
    session->m_outputStream->time_base = movieTimeBase;
    session->m_outputStream->avg_frame_rate = session->m_encoder->framerate;
    const int status = fileStatus(raw, avformat_write_header(raw, nullptr));
    if (status < 0) {
        *error = QStringLiteral("The movie could not be written to %1: %2.")
                     .arg(folderOf(outputUrl), libav::errorText(status));
        return nullptr;
    }

    session->m_canvas = libav::makeFrame();
    session->m_picture = libav::makeFrame();
    session->m_packet = libav::makePacket();
    if (!session->m_canvas || !session->m_picture || !session->m_packet) {
        *error = QStringLiteral("There is not enough memory to export the movie.");
        return nullptr;
    }
    session->m_picture->format = AV_PIX_FMT_YUV420P;
    session->m_picture->width = session->m_encoder->width;
    session->m_picture->height = session->m_encoder->height;
    session->m_picture->color_range = AVCOL_RANGE_MPEG;
    session->m_picture->colorspace = AVCOL_SPC_SMPTE170M;
    if (av_frame_get_buffer(session->m_picture.get(), 0) < 0) {
        *error = QStringLiteral("There is not enough memory to export the movie.");
        return nullptr;
    }
    return session;
}

ExportSession::~ExportSession() {
    // Whatever ended the session early, no unfinished movie stays behind.
    discardPartial();
}

void ExportSession::discardPartial() {
    m_output.reset();
    m_io.reset();
    if (!m_partialDone && m_folder && m_partialFile.isValid())
        m_folder->removeIfSame(m_partialName, m_partialFile.get());
    m_partialDone = true;
}

const AVFrame *ExportSession::decodeCanvas(const AVPacket *packet) {
    if (avcodec_send_packet(m_decoder.get(), packet) < 0)
        return nullptr;
    av_frame_unref(m_canvas.get());
    if (avcodec_receive_frame(m_decoder.get(), m_canvas.get()) < 0)
        return nullptr;
    return m_canvas.get();
}

bool ExportSession::encode(const AVFrame *frame, QString *error) {
    int status = avcodec_send_frame(m_encoder.get(), frame);
    while (status >= 0) {
        status = avcodec_receive_packet(m_encoder.get(), m_packet.get());
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
            return true;
        if (status < 0)
            break;
        av_packet_rescale_ts(m_packet.get(), m_encoder->time_base, m_outputStream->time_base);
        m_packet->stream_index = m_outputStream->index;
        status =
            fileStatus(m_output.get(), av_interleaved_write_frame(m_output.get(), m_packet.get()));
    }
    *error = libav::errorText(status);
    return false;
}

ExportResult ExportSession::fail(const QString &reason) {
    discardPartial();
    return ExportResult{ExportStatus::failed,
                        QStringLiteral("The movie could not be written to %1: %2.")
                            .arg(folderOf(m_outputUrl), reason)};
}

ExportResult ExportSession::run() {
    // However the export ends, nothing reads screenshots for it afterwards.
    struct EndReading {
        VideoComposition &composition;
        ~EndReading() { composition.endReading(); }
    } endReading{*m_composition};
    AVFormatContext *input = m_asset.input.get();
    const AVRational canvasTimeBase = input->streams[m_asset.videoStream]->time_base;
    libav::Packet canvasPacket = libav::makePacket();
    if (!canvasPacket)
        return fail(QStringLiteral("out of memory"));
    bool stopped = false;
    QString error;
    int status = 0;
    while ((status = av_read_frame(input, canvasPacket.get())) >= 0) {
        if (canvasPacket->stream_index != m_asset.videoStream) {
            av_packet_unref(canvasPacket.get());
            continue;
        }
        const qint64 pts = av_rescale_q(canvasPacket->pts, canvasTimeBase, movieTimeBase);
        bool canvasTried = false;
        const AVFrame *canvas = nullptr;
        FrameRequest request;
        request.compositionTime = MediaTime{pts, movieTimeBase.den};
        request.sourceFrame = [&]() -> const AVFrame * {
            if (!canvasTried) {
                canvasTried = true;
                canvas = decodeCanvas(canvasPacket.get());
            }
            return canvas;
        };
        // The encoder may still hold the previous picture.
        if (av_frame_make_writable(m_picture.get()) < 0)
            return fail(QStringLiteral("out of memory"));
        request.output = m_picture.get();

        const FrameResult result = m_composition->renderFrame(request);
        if (result == FrameResult::skipped) {
            stopped = true;
            av_packet_unref(canvasPacket.get());
            continue;
        }
        if (stopped)
            break;
        if (result == FrameResult::noOutputImage &&
            !FramePainter::copyCanvas(request.sourceFrame(), m_picture.get()))
            return fail(
                QStringLiteral("the export's working file background.mov could not be read"));
        av_packet_unref(canvasPacket.get());
        m_picture->pts = pts;
        if (!encode(m_picture.get(), &error))
            return fail(error);
    }
    m_composition->endReading();
    if (status < 0 && status != AVERROR_EOF)
        return fail(
            QStringLiteral("the export's working file background.mov could not be read (%1)")
                .arg(libav::errorText(status)));
    if (stopped) {
        discardPartial();
        return ExportResult{ExportStatus::cancelled, {}};
    }
    if (!encode(nullptr, &error))
        return fail(error);
    status = fileStatus(m_output.get(), av_write_trailer(m_output.get()));
    if (status >= 0)
        status = m_io->finish();
    if (status < 0)
        return fail(libav::errorText(status));
    m_output.reset();
    m_io.reset();
    const Result<void> moved =
        m_folder->moveIntoPlace(m_partialName, QFileInfo(m_outputUrl.toLocalFile()).fileName());
    if (!moved) {
        discardPartial();
        return ExportResult{ExportStatus::failed, moved.failure().describe()};
    }
    m_partialDone = true;
    return ExportResult{ExportStatus::completed, {}};
}

} // namespace kestrova
