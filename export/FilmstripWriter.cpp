#include "export/FilmstripWriter.h"

#include "archive/CaptureBytes.h"
#include "export/DescriptorIo.h"
#include "export/ExportFolder.h"
#include "export/JpegScreenshot.h"
#include "export/MovieMemory.h"
#include "export/VideoSettings.h"
#include "export/YuvConversion.h"
#include "foundation/ConstructionError.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Preferences.h"
#include "foundation/WorkingDirectory.h"
#include "media/LibavHandles.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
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

// The background picture in the encoder's format. One colour everywhere:
// each plane is one sample over and over, converted once from a 2 x 2 block.
libav::Frame backgroundPicture(const RgbaColor &color, int width, int height) {
    libav::Frame yuv = libav::makeFrame();
    libav::Frame block = libav::makeFrame();
    if (!yuv || !block)
        return nullptr;
    yuv->format = block->format = AV_PIX_FMT_YUV420P;
    yuv->width = width;
    yuv->height = height;
    block->width = block->height = 2;
    if (av_frame_get_buffer(yuv.get(), 0) < 0 || av_frame_get_buffer(block.get(), 0) < 0)
        return nullptr;
    const uint8_t pixel[4] = {channel(color.red), channel(color.green), channel(color.blue), 255};
    uint8_t rgbx[2 * 2 * 4];
    for (int i = 0; i < 4; ++i)
        std::copy(pixel, pixel + 4, rgbx + 4 * i);
    yuv::fromRgbx(rgbx, 2 * 4, block.get());
    const int rows[3] = {height, height / 2, height / 2};
    const int samples[3] = {width, width / 2, width / 2};
    for (int plane = 0; plane < 3; ++plane) {
        for (int y = 0; y < rows[plane]; ++y)
            std::memset(yuv->data[plane] + std::ptrdiff_t(y) * yuv->linesize[plane],
                        block->data[plane][0], std::size_t(samples[plane]));
    }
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

// The export's own working file, named for the user.
QString filmstripFailure(const QString &path, const QString &reason) {
    return QStringLiteral("The export could not write its working file %1 (a blue movie with one "
                          "frame per capture, which the screenshots are then drawn onto): %2.")
        .arg(QDir::toNativeSeparators(path), reason);
}

// Reasons that come from the file: the writer's own error comes first.
int fileStatus(AVFormatContext *output, int status) {
    if (status >= 0 && output->pb != nullptr && output->pb->error < 0)
        return output->pb->error;
    return status;
}

struct FirstPicture {
    int width = 0;
    int height = 0;
};

// How many captures' headers are looked at to find the day's usual size:
// spread over the whole day, so a long day costs no more than a short one.
constexpr std::size_t sizeSample = 240;
// A header sits at the start of the file; the rest is not needed for it.
constexpr qint64 headerBytes = 64 * 1024;
// Captures of one size tried before that size is given up as damaged.
constexpr std::size_t candidatesPerSize = 4;

// The movie's size: the size most of the day's captures have, once a capture
// of that size has decoded completely. A header alone never decides it: a
// small damaged file can claim any size, and the whole movie would take it.
// Broken, missing and absurdly large captures are passed over: they show the
// canvas in their frame, and the rest of the day is exported as usual.
// A compacted capture has no file to read a header from: its size is its
// archive's, learnt from one picture per archive, not one per capture.
std::optional<std::pair<int, int>> archivedSize(const QString &path,
                                                std::map<QString, std::pair<int, int>> *known) {
    Result<std::optional<ArchivedFrame>> frame = capturebytes::archivedFrame(path);
    if (!frame || !frame->has_value())
        return std::nullopt;
    const QString &archive = (*frame)->archive;
    if (auto found = known->find(archive); found != known->end())
        return found->second;
    Result<YuvPicture> picture = capturebytes::archivedPicture(path);
    if (!picture)
        return std::nullopt;
    return known->emplace(archive, std::pair{picture->width(), picture->height()}).first->second;
}

std::optional<FirstPicture> usualPictureSize(const std::vector<QUrl> &screenshotURLs,
                                             QString *tooLarge) {
    const TurboJpegHandle decompressor = makeJpegDecompressor();
    struct SizeCount {
        FirstPicture size;
        int count = 0;
        std::vector<QUrl> candidates;
    };
    std::vector<SizeCount> sizes; // in the order first seen
    std::map<QString, std::pair<int, int>> archiveSizes;
    const std::size_t total = screenshotURLs.size();
    const std::size_t sampled = std::min(total, sizeSample);
    for (std::size_t i = 0; i < sampled; ++i) {
        const QUrl &url = screenshotURLs[i * total / sampled];
        int width = 0;
        int height = 0;
        bool readable = false;
        if (url.isLocalFile()) {
            QFile file(url.toLocalFile());
            if (!file.exists()) {
                if (const auto size = archivedSize(url.toLocalFile(), &archiveSizes)) {
                    std::tie(width, height) = *size;
                    readable = true;
                }
            } else if (file.open(QIODevice::ReadOnly)) {
                const QByteArray start = file.read(headerBytes);
                int subsampling = 0;
                int colorspace = 0;
                readable =
                    !start.isEmpty() &&
                    tjDecompressHeader3(decompressor.get(),
                                        reinterpret_cast<const unsigned char *>(start.constData()),
                                        static_cast<unsigned long>(start.size()), &width, &height,
                                        &subsampling, &colorspace) == 0 &&
                    width > 0 && height > 0;
            }
        }
        if (readable &&
            (width > JpegScreenshot::maximumSide || height > JpegScreenshot::maximumSide)) {
            if (tooLarge->isEmpty())
                *tooLarge = QDir::toNativeSeparators(url.toLocalFile());
            readable = false;
        }
        if (!readable) {
            logLine(QStringLiteral("Screenshot %1 cannot be read; the movie takes its size from "
                                   "another one")
                        .arg(url.toString()));
            continue;
        }
        auto same = std::find_if(sizes.begin(), sizes.end(), [&](const SizeCount &known) {
            return known.size.width == width && known.size.height == height;
        });
        if (same == sizes.end())
            same = sizes.insert(sizes.end(), SizeCount{{width, height}, 0, {}});
        ++same->count;
        if (same->candidates.size() < candidatesPerSize)
            same->candidates.push_back(url);
    }
    // Most common first; between equals, the one seen first.
    std::stable_sort(sizes.begin(), sizes.end(),
                     [](const SizeCount &a, const SizeCount &b) { return a.count > b.count; });
    std::vector<unsigned char> pixels;
    for (const SizeCount &size : sizes) {
        for (const QUrl &url : size.candidates) {
            const std::optional<JpegScreenshot> shot =
                JpegScreenshot::read(url, decompressor.get());
            if (!shot || shot->width() != size.size.width || shot->height() != size.size.height)
                continue;
            pixels.resize(std::size_t(shot->width()) * 4 * std::size_t(shot->height()));
            if (shot->decodeToRgbx(decompressor.get(), pixels.data(), shot->width() * 4,
                                   JpegScreenshot::Decoding::complete))
                return size.size;
            logLine(QStringLiteral("Screenshot %1 is damaged; the movie takes its size from "
                                   "another one")
                        .arg(url.toString()));
        }
    }
    return std::nullopt;
}

} // namespace

Result<ScopedFolderAccess> writeFilmstrip(const RgbaColor &backgroundColor,
                                          const std::vector<QUrl> &screenshotURLs,
                                          const QUrl &exportFolder,
                                          const FilmstripCompletion &completion) {
    ScopedFolderAccess folderAccess = openWorkingFolderAccess();

    if (screenshotURLs.empty()) {
        logLine(QStringLiteral("No Urls found -- early exit"));
        return noReadableScreenshot();
    }

    // The day's usual size, from a capture that decodes completely.
    QString tooLarge;
    const std::optional<FirstPicture> first = usualPictureSize(screenshotURLs, &tooLarge);
    if (!first && !tooLarge.isEmpty()) {
        return Failure{
            QStringLiteral("No capture of this day can be exported: %1 claims to be larger "
                           "than any screen (more than %2 pixels on a side), so it is "
                           "taken for damaged, and no other capture can be read.")
                .arg(tooLarge)
                .arg(JpegScreenshot::maximumSide)};
    }
    if (!first)
        return noReadableScreenshot();
    // A capture of several displays can be wider than players open: the
    // movie is then made smaller, and so is every capture drawn into it.
    const int eighths = playableEighths(first->width, first->height);
    const int movieWidth = scaledSide(first->width, eighths);
    const int movieHeight = scaledSide(first->height, eighths);
    if (eighths < 8) {
        logLine(QStringLiteral("The captures are %1 x %2 pixels; the movie is made %3 x %4 so "
                               "that video players can open it")
                    .arg(first->width)
                    .arg(first->height)
                    .arg(movieWidth)
                    .arg(movieHeight));
        NotificationCenter::defaultCenter().postOnMain(
            notifications::movieNote,
            QStringLiteral("The captures show %1 × %2 pixels (all displays), more than video "
                           "players open; the movie is %3 × %4.")
                .arg(first->width)
                .arg(first->height)
                .arg(movieWidth)
                .arg(movieHeight));
    }
    if (const Result<void> fits = checkMovieFitsInMemory(movieWidth, movieHeight); !fits)
        return Failure{fits.failure().message};

    logLine(QStringLiteral("CIImage width: %1, height: %2")
                .arg(doubleText(movieWidth), doubleText(movieHeight)));
    const VideoSettings settings = VideoSettings::filmstrip(movieWidth, movieHeight);
    libav::Frame picture = backgroundPicture(backgroundColor, settings.width, settings.height);
    if (!picture)
        return Failure{QStringLiteral("There is not enough memory for a %1 x %2 movie.")
                           .arg(settings.width)
                           .arg(settings.height)};

    if (!exportFolder.isLocalFile())
        return Failure{QStringLiteral("The export folder %1 is not a local folder.")
                           .arg(exportFolder.toString())};
    const QString fileName = QStringLiteral("background.mov");
    const QUrl filmstripUrl =
        QUrl::fromLocalFile(QDir(exportFolder.toLocalFile()).filePath(fileName));
    const QString path = filmstripUrl.toLocalFile();
    FilmstripClaim claim = FilmstripClaim::acquire(path);
    Result<ExportFolder> folder = ExportFolder::open(exportFolder.toLocalFile());
    if (!folder)
        return Failure{filmstripFailure(path, folder.failure().detail)};

    logLine(QStringLiteral("saving moving to ") + filmstripUrl.toString());

    AVFormatContext *rawOutput = nullptr;
    if (avformat_alloc_output_context2(&rawOutput, nullptr, "mov", nullptr) < 0)
        return Failure{QStringLiteral("The movie writer could not be created.")};
    libav::OutputFormat output(rawOutput);

    QString encoderError;
    libav::CodecContext encoder =
        settings.openEncoder(VideoSettings::ParameterSets::inContainer, &encoderError);
    if (!encoder) {
        logLine(QStringLiteral("Unable to create video settings"));
        return noReadableScreenshot();
    }
    logLine(QStringLiteral("assistant video settings: ") + settings.description());

    const std::vector<libav::Packet> packets = encodeBackground(encoder.get(), picture.get());
    if (packets.empty())
        return Failure{filmstripFailure(path, QStringLiteral("the encoder refused its picture"))};

    AVStream *stream = avformat_new_stream(output.get(), nullptr);
    if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0)
        return Failure{QStringLiteral("The movie writer could not be created.")};
    stream->time_base = encoder->time_base;
    stream->avg_frame_rate = encoder->framerate;

    Result<UniqueFd> file = folder->replace(fileName);
    if (!file) {
        // Nothing was created, so nothing must be removed.
        const Failure &failure = file.failure();
        return Failure{failure.detail.isEmpty() ? failure.message
                                                : filmstripFailure(path, failure.detail)};
    }
    // Kept to hand the very file written to the composition, whatever is put
    // at its name meanwhile.
    UniqueFd written = file->duplicate();
    std::unique_ptr<DescriptorIo> io =
        DescriptorIo::make(std::move(file).value(), DescriptorIo::Mode::write);
    if (!io || !written.isValid()) {
        folder->removeIfSame(fileName, written.get());
        return Failure{filmstripFailure(path, QStringLiteral("out of memory"))};
    }
    output->pb = io->context();
    output->flags |= AVFMT_FLAG_CUSTOM_IO;
    auto failWriting = [&](const QString &reason) {
        output.reset();
        io.reset();
        folder->removeIfSame(fileName, written.get());
        return Failure{filmstripFailure(path, reason)};
    };
    int status = fileStatus(output.get(), avformat_write_header(output.get(), nullptr));
    if (status < 0)
        return failWriting(libav::errorText(status));

    const qint64 frameCount = qint64(screenshotURLs.size());
    libav::Packet packet = libav::makePacket();
    for (qint64 i = 0; i < frameCount; ++i) {
        const AVPacket *source = packets[i == 0 ? 0 : std::size_t(1 + (i + 1) % 2)].get();
        if (!packet || av_packet_ref(packet.get(), source) < 0)
            return failWriting(QStringLiteral("out of memory"));
        packet->pts = packet->dts = i;
        packet->duration = 1;
        packet->stream_index = stream->index;
        packet->flags |= AV_PKT_FLAG_KEY;
        av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
        // A full disk or a vanished folder shows here; stop instead of writing on.
        status = fileStatus(output.get(), av_write_frame(output.get(), packet.get()));
        av_packet_unref(packet.get());
        if (status < 0)
            return failWriting(libav::errorText(status));
    }
    logLine(QStringLiteral("Filmstrip created with %1 frames").arg(frameCount));

    status = fileStatus(output.get(), av_write_trailer(output.get()));
    if (status >= 0)
        status = io->finish();
    if (status < 0)
        return failWriting(libav::errorText(status));
    output.reset();
    io.reset();
    picture.reset();
    claim.holdFile(std::move(written));

    completion(filmstripUrl, std::move(claim));
    systemlog::info("Finished video location: %s", filmstripUrl.toString());
    return folderAccess;
}

} // namespace kestrova
