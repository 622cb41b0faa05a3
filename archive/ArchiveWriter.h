#pragma once

#include "archive/ArchiveCodec.h"
#include "archive/YuvPicture.h"
#include "foundation/Result.h"
#include "media/LibavHandles.h"

#include <QString>

#include <memory>

namespace kestrova {

// Writes one archive: a Matroska video whose frames are captures in time
// order, each frame's time its capture's time (milliseconds after the
// archive's origin), so any player shows it as the screen went. The file is
// 0600 from the start. An archive that was not finished is incomplete and
// must not be trusted; its writer's owner removes it.
class ArchiveWriter {
public:
    // Creates `path`, which must not exist, for pictures of `width` x
    // `height`. Times given to append() are milliseconds since the epoch;
    // `originMs` becomes the archive's time zero.
    static Result<std::unique_ptr<ArchiveWriter>> create(const QString &path, int width, int height,
                                                         qint64 originMs,
                                                         const ArchiveCodec &codec = {});
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter &) = delete;
    ArchiveWriter &operator=(const ArchiveWriter &) = delete;

    // How one picture is encoded beyond the codec's settings.
    struct FrameOptions {
        // Lowers this picture's quantiser alone by that many steps (x264 and
        // x265; 0 leaves it as the codec's crf would): a picture that came out
        // under the target is written again better without making the whole
        // archive larger.
        int qualityBoost = 0;
        // Starts a group here: a jump to a later picture decodes from here.
        bool keyFrame = false;
    };
    // Encodes a picture shown at `timeMs`, later than the one before. Answers
    // its frame number (0 for the first).
    Result<int> append(const YuvPicture &picture, qint64 timeMs, const FrameOptions &options);
    Result<int> append(const YuvPicture &picture, qint64 timeMs) {
        return append(picture, timeMs, FrameOptions{});
    }
    // Encodes what the encoder still holds, writes the index and makes the
    // file durable (fsync). Nothing may be appended afterwards.
    Result<void> finish();

    int frameCount() const { return m_frames; }
    const QString &path() const { return m_path; }

private:
    ArchiveWriter() = default;
    Result<void> drain(bool flushing);

    QString m_path;
    qint64 m_originMs = 0;
    qint64 m_lastMs = -1;
    int m_frames = 0;
    bool m_finished = false;
    libav::CodecContext m_encoder;
    libav::OutputFormat m_output;
    AVStream *m_stream = nullptr;
    libav::Packet m_packet;
};

} // namespace kestrova
