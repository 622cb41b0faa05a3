#pragma once

#include "archive/YuvPicture.h"
#include "foundation/Result.h"
#include "media/LibavHandles.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace kestrova {

// Reads the pictures of one archive by frame number. Keeps its decoder
// between calls: the next picture of the same group is decoded on from where
// the last one left off, not again from the group's key frame. Not
// thread-safe; one reader per thread.
class ArchiveReader {
public:
    // Opens `path` and reads where each frame is (packets only, no decoding).
    // Fails with a sentence naming the file when it is missing, unreadable or
    // not an archive.
    static Result<std::unique_ptr<ArchiveReader>> open(const QString &path);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader &) = delete;
    ArchiveReader &operator=(const ArchiveReader &) = delete;

    // The digest of the file's bytes that the index keeps for each archive
    // (XXH3, 64 bits), read in pieces.
    static Result<qint64> digestOf(const QString &path);

    int frameCount() const { return int(m_frames.size()); }
    int width() const { return m_decoder->width; }
    int height() const { return m_decoder->height; }
    // The frame's time in milliseconds after the archive's origin.
    qint64 frameTimeMs(int frame) const { return m_frames.at(std::size_t(frame)).ms; }
    // The bytes of the frame's packet, and whether it starts a group: what a
    // jump to a picture costs is the bytes from its group's start to it.
    qint64 frameBytes(int frame) const { return m_frames.at(std::size_t(frame)).bytes; }
    bool startsGroup(int frame) const {
        const FrameEntry &entry = m_frames.at(std::size_t(frame));
        return entry.pts == entry.keyPts;
    }
    const QString &path() const { return m_path; }

    // The picture of frame `frame` (0-based, in time order).
    Result<YuvPicture> picture(int frame);
    // How many pictures the decoder has made since the archive was opened:
    // what stepping through neighbours costs.
    qint64 decodedPictures() const { return m_decoded; }

private:
    struct FrameEntry {
        int64_t pts = 0;    // in the stream's time base
        int64_t keyPts = 0; // the key frame its group starts with
        qint64 ms = 0;
        qint64 bytes = 0;
    };
    ArchiveReader() = default;
    Failure damaged(const QString &detail = {}) const;
    Result<void> seekToGroup(const FrameEntry &entry);

    QString m_path;
    libav::InputFormat m_input;
    libav::CodecContext m_decoder;
    libav::Packet m_packet;
    libav::Frame m_frame;
    int m_streamIndex = -1;
    std::vector<FrameEntry> m_frames;
    // Where the decoder stands: the group it is in and the last picture out.
    std::optional<int64_t> m_groupKeyPts;
    std::optional<int64_t> m_lastPts;
    std::optional<YuvPicture> m_lastPicture;
    bool m_endOfFile = false;
    qint64 m_decoded = 0;
};

} // namespace kestrova
