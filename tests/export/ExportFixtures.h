#pragma once

// Fixtures of the export tests: JPEG screenshots of known content, and
// movies decoded back frame by frame.

#include "export/ExportFolder.h"
#include "foundation/TurboJpeg.h"
#include "media/LibavHandles.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::test {

// Points this process's preferences and usage counts at `home`: other tests
// run beside this one and count their own exports.
inline void usePrivateHome(const QTemporaryDir &home) {
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
}

// Permission bits of the file itself (not of what a symlink points to);
// -1 when there is none.
inline int modeOf(const QString &path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// The process's umask for one scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask)
        : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t m_old;
};

// Runs `hook` in the export's race windows (see ExportFolder) for one scope.
class ScopedRaceHook {
public:
    explicit ScopedRaceHook(ExportFolder::RaceHook hook) {
        ExportFolder::setRaceHookForTesting(std::move(hook));
    }
    ~ScopedRaceHook() { ExportFolder::setRaceHookForTesting({}); }
    ScopedRaceHook(const ScopedRaceHook &) = delete;
    ScopedRaceHook &operator=(const ScopedRaceHook &) = delete;
};

// A file system of `size` (e.g. "64k") mounted on `folder` for one scope:
// a disk that fills up. Mounting needs root; mounted() tells whether it
// worked, for the test to skip when it did not.
class SmallDisk {
public:
    SmallDisk(const QString &folder, const QString &size)
        : m_folder(folder) {
        m_mounted = ::geteuid() == 0 && QDir().mkpath(folder) &&
                    QProcess::execute(QStringLiteral("mount"),
                                      {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                       QStringLiteral("-o"), QStringLiteral("size=") + size,
                                       QStringLiteral("tmpfs"), folder}) == 0;
    }
    ~SmallDisk() {
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {m_folder});
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return m_mounted; }

private:
    QString m_folder;
    bool m_mounted = false;
};

using Rgb = std::array<int, 3>;

inline const Rgb blue{0, 0, 255};
inline const Rgb red{220, 30, 30};
inline const Rgb green{40, 200, 60};
inline const Rgb white{255, 255, 255};
inline const Rgb grey{128, 128, 128};
inline const Rgb yellow{240, 220, 20};

// Colour of the pixel at (x, y), y counted from the top.
using Painter = std::function<Rgb(int x, int y)>;

inline Painter solid(Rgb colour) {
    return [colour](int, int) {
        return colour;
    };
}

// A JPEG screenshot's bytes; 4:2:0 like the capture engine unless told.
inline QByteArray jpegBytes(int width, int height, const Painter &paint,
                            int subsampling = TJSAMP_420, int quality = 90) {
    std::vector<unsigned char> pixels(std::size_t(width) * std::size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = paint(x, y);
            unsigned char *p = &pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
            p[0] = static_cast<unsigned char>(c[0]);
            p[1] = static_cast<unsigned char>(c[1]);
            p[2] = static_cast<unsigned char>(c[2]);
        }
    }
    TurboJpegHandle compressor = makeJpegCompressor();
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    if (tjCompress2(compressor.get(), pixels.data(), width, width * 3, height, TJPF_RGB, &buffer,
                    &size, subsampling, quality, 0) != 0)
        return {};
    TurboJpegBuffer owned(buffer);
    return QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(size));
}

inline bool writeJpeg(const QString &path, int width, int height, const Painter &paint,
                      int subsampling = TJSAMP_420, int quality = 90) {
    const QByteArray bytes = jpegBytes(width, height, paint, subsampling, quality);
    QFile file(path);
    return !bytes.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A valid JPEG whose frame header claims `width` x `height`.
inline QByteArray jpegClaimingSize(int width, int height) {
    QByteArray bytes = jpegBytes(16, 16, solid(white));
    const qsizetype frameHeader = bytes.indexOf(QByteArray("\xff\xc0", 2));
    if (frameHeader < 0)
        return {};
    bytes[frameHeader + 5] = char(height >> 8);
    bytes[frameHeader + 6] = char(height & 255);
    bytes[frameHeader + 7] = char(width >> 8);
    bytes[frameHeader + 8] = char(width & 255);
    return bytes;
}

struct DecodedFrame {
    int64_t ptsNumerator = 0; // presentation time = ptsNumerator / ptsDenominator s
    int64_t ptsDenominator = 1;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // width * height * 3, rows from the top

    Rgb at(int x, int y) const {
        const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    // Presentation time times `fps`, exact when it is a whole frame index.
    bool isAtFrame(int64_t index, int64_t fps) const {
        return ptsNumerator * fps == index * ptsDenominator;
    }
};

struct DecodedMovie {
    bool opened = false;
    QString codec;
    QString pixelFormat;
    QString container;
    int width = 0;
    int height = 0;
    std::vector<DecodedFrame> frames;
};

inline bool near(const Rgb &a, const Rgb &b, int tolerance = 12) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(a[std::size_t(i)] - b[std::size_t(i)]) > tolerance)
            return false;
    }
    return true;
}

inline QString text(const Rgb &c) {
    return QStringLiteral("(%1, %2, %3)").arg(c[0]).arg(c[1]).arg(c[2]);
}

inline uint8_t clampByte(double value) {
    return uint8_t(std::lround(std::clamp(value, 0.0, 255.0)));
}

// BT.601 4:2:0 to RGB by the textbook formulas, independent of the scaler the
// export itself uses.
inline bool toRgb(const AVFrame *frame, uint8_t *rgb) {
    if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P)
        return false;
    const bool fullRange =
        frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P;
    for (int y = 0; y < frame->height; ++y) {
        for (int x = 0; x < frame->width; ++x) {
            double luma = frame->data[0][y * frame->linesize[0] + x];
            double cb = frame->data[1][(y / 2) * frame->linesize[1] + x / 2] - 128.0;
            double cr = frame->data[2][(y / 2) * frame->linesize[2] + x / 2] - 128.0;
            if (!fullRange) {
                luma = (luma - 16.0) * 255.0 / 219.0;
                cb *= 255.0 / 224.0;
                cr *= 255.0 / 224.0;
            }
            uint8_t *p = rgb + (std::size_t(y) * std::size_t(frame->width) + std::size_t(x)) * 3;
            p[0] = clampByte(luma + 1.402 * cr);
            p[1] = clampByte(luma - 0.344136 * cb - 0.714136 * cr);
            p[2] = clampByte(luma + 1.772 * cb);
        }
    }
    return true;
}

// Decodes every frame of the first video stream, converted to RGB with the
// range the stream declares.
inline DecodedMovie decodeMovie(const QString &path) {
    DecodedMovie movie;
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return movie;
    const libav::InputFormat formatOwner(format);
    if (avformat_find_stream_info(format, nullptr) < 0)
        return movie;
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0)
        return movie;
    AVStream *stream = format->streams[index];
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    const libav::CodecContext decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0)
        return movie;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return movie;
    movie.opened = true;
    movie.codec = QString::fromLatin1(codec->name);
    movie.container = QString::fromLatin1(format->iformat->name);
    movie.width = stream->codecpar->width;
    movie.height = stream->codecpar->height;
    movie.pixelFormat =
        QString::fromLatin1(av_get_pix_fmt_name(AVPixelFormat(stream->codecpar->format)));

    const libav::Packet packetOwner = libav::makePacket();
    const libav::Frame frameOwner = libav::makeFrame();
    AVPacket *packet = packetOwner.get();
    AVFrame *frame = frameOwner.get();
    auto receive = [&] {
        while (avcodec_receive_frame(decoder.get(), frame) >= 0) {
            DecodedFrame out;
            out.ptsNumerator = frame->best_effort_timestamp * stream->time_base.num;
            out.ptsDenominator = stream->time_base.den;
            out.width = frame->width;
            out.height = frame->height;
            out.rgb.resize(std::size_t(frame->width) * std::size_t(frame->height) * 3);
            if (!toRgb(frame, out.rgb.data()))
                return;
            movie.frames.push_back(std::move(out));
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet) >= 0)
            receive();
        av_packet_unref(packet);
    }
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
    return movie;
}

// A folder nobody, root included, can create files in while this lives
// (root is kept out by the immutable attribute, where the file system has it).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(QString path)
        : m_path(std::move(path)) {
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::ExeOwner);
        if (::geteuid() == 0)
            m_immutable =
                QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), m_path}) == 0;
    }
    ~ReadOnlyFolder() {
        if (m_immutable)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), m_path});
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

    // False where neither could be set: the test then has nothing to show.
    bool isReadOnly() const {
        QFile probe(QDir(m_path).filePath(QStringLiteral(".probe")));
        if (probe.open(QIODevice::WriteOnly)) {
            probe.remove();
            return false;
        }
        return true;
    }

private:
    QString m_path;
    bool m_immutable = false;
};

} // namespace kestrova::test
