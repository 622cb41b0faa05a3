#pragma once

#include <QString>

namespace kestrova {

// How an archive's pictures are encoded. The defaults are what the archive
// benchmark chose; the other fields let it (and tests) try alternatives.
struct ArchiveCodec {
    // An FFmpeg encoder name: "libsvtav1", "libx264" or "libx265".
    QString encoder = QStringLiteral("libsvtav1");
    // The encoder's quality scale: lower is better and larger.
    int crf = 40;
    // The most frames from a key frame to the next: a picture far into a group
    // costs the decoding of every picture before it.
    int keyInterval = 30;
    // The encoder's speed/size trade (SVT-AV1 presets 0-13; x264/x265 names
    // are taken from `speed` below instead).
    int preset = 10;
    QString speed = QStringLiteral("veryfast");

    static ArchiveCodec standard() { return {}; }
    // "libsvtav1 crf 40 key 30 preset 10", for logs and the benchmark.
    QString describe() const;
};

// The lowest PSNR (dB, over Y, Cb and Cr) an archived picture may have
// against its JPEG; compaction refuses to remove a JPEG below it.
constexpr double minimumArchivePsnr = 42.0;

} // namespace kestrova
