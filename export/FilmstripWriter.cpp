#include "export/FilmstripWriter.h"

#include "export/JpegScreenshot.h"
#include "export/LibavHandles.h"
#include "export/VideoSettings.h"
#include "export/YuvConversion.h"
#include "foundation/ConstructionError.h"
#include "foundation/Log.h"
#include "foundation/Preferences.h"
#include "foundation/WorkingDirectory.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrova {

namespace {

ScopedFolderAccess openWorkingFolderAccess() {
    const QVariant stored = Preferences::standard().storedValue(prefkeys::workingDirectoryBookmark);
    if (!stored.isValid() || stored.typeId() != QMetaType::QByteArray)
        return {};
    const std::optional<QUrl> folder = resolveWorkingDirectory(stored.toByteArray());
    if (!folder) {
        logLine(QStringLiteral("Unable to restore file access at this time..."));
        return {};
    }
    if (!startFolderAccessLogged(*folder))
        return {};
    // Handed to the caller: the composition reads the same folder later.
    return ScopedFolderAccess(*folder);
}

// Doubles in log lines keep their fraction digit: 800 prints as "800.0".
QString doubleText(double value) {
    if (value == std::trunc(value))
        return QString::number(qint64(value)) + QStringLiteral(".0");
    return QString::number(value, 'g', 15);
}

uint8_t channel(double value) {
    return uint8_t(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

// The background picture in the encoder's format.
libav::Frame backgroundPicture(const RgbaColor &color, int width, int height) {
    libav::Frame rgb = libav::makeFrame();
    libav::Frame yuv = libav::makeFrame();
    if (!rgb || !yuv)
        return nullptr;
    rgb->format = AV_PIX_FMT_RGB0;
    yuv->format = AV_PIX_FMT_YUV420P;
    rgb->width = yuv->width = width;
    rgb->height = yuv->height = height;
    if (av_frame_get_buffer(rgb.get(), 0) < 0 || av_frame_get_buffer(yuv.get(), 0) < 0)
        return nullptr;
    const uint8_t pixel[4] = {channel(color.red), channel(color.green), channel(color.blue), 255};
    for (int y = 0; y < height; ++y) {
        uint8_t *row = rgb->data[0] + std::ptrdiff_t(y) * rgb->linesize[0];
        for (int x = 0; x < width; ++x)
            std::copy(pixel, pixel + 4, row + 4 * x);
    }
    yuv::fromRgbx(rgb->data[0], rgb->linesize[0], yuv.get());
    yuv->color_range = AVCOL_RANGE_MPEG;
    yuv->colorspace = AVCOL_SPC_SMPTE170M;
    return yuv;
}

// The background picture encoded three times. The first packet carries the
// encoder's stream notes; the next two differ only in the picture id that
// back-to-back key frames must alternate, so the file stays a valid stream when
// frame i reuses packet 1 + (i + 1) % 2.
std::vector<libav::Packet> encodeBackground(AVCodecContext *encoder, AVFrame *picture) {
    std::vector<libav::Packet> packets;
    auto drain = [&] {
        for (;;) {
            libav::Packet packet = libav::makePacket();
            if (!packet || avcodec_receive_packet(encoder, packet.get()) < 0)
                return;
            packets.push_back(std::move(packet));
        }
    };
    for (int i = 0; i < 3; ++i) {
        picture->pts = i;
        if (avcodec_send_frame(encoder, picture) < 0)
            return {};
        drain();
    }
    avcodec_send_frame(encoder, nullptr);
    drain();
    if (packets.size() != 3)
        return {};
    return packets;
}

[[noreturn]] void failWriting(const QString &path, const QString &reason) {
    QFile::remove(path);
    throw Error{QStringLiteral("The movie canvas could not be written to %1: %2.")
                    .arg(QDir::toNativeSeparators(path), reason)};
}

// Reasons that come from the file: the writer's own error comes first.
int fileStatus(AVFormatContext *output, int status) {
    if (status >= 0 && output->pb != nullptr && output->pb->error < 0)
        return output->pb->error;
    return status;
}

} // namespace

ScopedFolderAccess writeFilmstrip(const RgbaColor &backgroundColor,
                                  const std::vector<QUrl> &screenshotURLs, const QUrl &exportFolder,
                                  const FilmstripCompletion &completion) {
    ScopedFolderAccess folderAccess = openWorkingFolderAccess();

    if (screenshotURLs.empty()) {
        logLine(QStringLiteral("No Urls found -- early exit"));
        throw ConstructionError::imageCreationFromURLFailed;
    }

    // The first screenshot fixes the size; it must decode, not only parse.
    const TurboJpegHandle decompressor = makeJpegDecompressor();
    const std::optional<JpegScreenshot> first =
        JpegScreenshot::read(screenshotURLs.front(), decompressor.get());
    if (!first)
        throw ConstructionError::imageCreationFromURLFailed;
    {
        std::vector<unsigned char> pixels(std::size_t(first->width()) * 4 *
                                          std::size_t(first->height()));
        if (!first->decodeToRgbx(decompressor.get(), pixels.data(), first->width() * 4))
            throw ConstructionError::imageCreationFromURLFailed;
    }

    logLine(QStringLiteral("CIImage width: %1, height: %2")
                .arg(doubleText(first->width()), doubleText(first->height())));
    const VideoSettings settings = VideoSettings::filmstrip(first->width(), first->height());
    libav::Frame picture = backgroundPicture(backgroundColor, settings.width, settings.height);
    if (!picture)
        throw Error{QStringLiteral("There is not enough memory for a %1 x %2 movie.")
                        .arg(settings.width)
                        .arg(settings.height)};

    if (!exportFolder.isLocalFile())
        throw Error{QStringLiteral("The export folder %1 is not a local folder.")
                        .arg(exportFolder.toString())};
    const QUrl filmstripUrl = QUrl::fromLocalFile(
        QDir(exportFolder.toLocalFile()).filePath(QStringLiteral("background.mov")));
    const QString path = filmstripUrl.toLocalFile();
    FilmstripClaim claim = FilmstripClaim::acquire(path);
    QFile::remove(path);

    logLine(QStringLiteral("saving moving to ") + filmstripUrl.toString());

    AVFormatContext *rawOutput = nullptr;
    const QByteArray nativePath = QFile::encodeName(path);
    if (avformat_alloc_output_context2(&rawOutput, nullptr, "mov", nativePath.constData()) < 0)
        throw Error{QStringLiteral("The movie writer could not be created.")};
    libav::OutputFormat output(rawOutput);

    QString encoderError;
    libav::CodecContext encoder =
        settings.openEncoder(VideoSettings::ParameterSets::inContainer, &encoderError);
    if (!encoder) {
        logLine(QStringLiteral("Unable to create video settings"));
        throw ConstructionError::imageCreationFromURLFailed;
    }
    logLine(QStringLiteral("assistant video settings: ") + settings.description());

    const std::vector<libav::Packet> packets = encodeBackground(encoder.get(), picture.get());
    if (packets.empty())
        throw Error{QStringLiteral("The movie canvas could not be encoded.")};

    AVStream *stream = avformat_new_stream(output.get(), nullptr);
    if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0)
        throw Error{QStringLiteral("The movie writer could not be created.")};
    stream->time_base = encoder->time_base;
    stream->avg_frame_rate = encoder->framerate;

    int status = avio_open(&output->pb, nativePath.constData(), AVIO_FLAG_WRITE);
    if (status < 0) {
        // Nothing was created, so nothing must be removed.
        throw Error{QStringLiteral("The movie canvas could not be written to %1: %2.")
                        .arg(QDir::toNativeSeparators(path), libav::errorText(status))};
    }
    status = fileStatus(output.get(), avformat_write_header(output.get(), nullptr));
    if (status < 0)
        failWriting(path, libav::errorText(status));

    const qint64 frameCount = qint64(screenshotURLs.size());
    libav::Packet packet = libav::makePacket();
    for (qint64 i = 0; i < frameCount; ++i) {
        const AVPacket *source = packets[i == 0 ? 0 : std::size_t(1 + (i + 1) % 2)].get();
        if (!packet || av_packet_ref(packet.get(), source) < 0)
            failWriting(path, QStringLiteral("out of memory"));
        packet->pts = packet->dts = i;
        packet->duration = 1;
        packet->stream_index = stream->index;
        packet->flags |= AV_PKT_FLAG_KEY;
        av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
        // A full disk or a vanished folder shows here; stop instead of writing on.
        status = fileStatus(output.get(), av_write_frame(output.get(), packet.get()));
        av_packet_unref(packet.get());
        if (status < 0)
            failWriting(path, libav::errorText(status));
    }
    logLine(QStringLiteral("Filmstrip created with %1 frames").arg(frameCount));

    status = fileStatus(output.get(), av_write_trailer(output.get()));
    if (status >= 0)
        status = avio_closep(&output->pb);
    if (status < 0)
        failWriting(path, libav::errorText(status));
    output.reset();
    picture.reset();

    completion(filmstripUrl, std::move(claim));
    systemlog::info("Finished video location: %s", filmstripUrl.toString());
    return folderAccess;
}

} // namespace kestrova
