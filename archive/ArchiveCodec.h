#pragma once

#include <QString>

namespace kestrova {

// How an archive's pictures are encoded. The defaults are what the archive
// benchmark chose on a recorded desktop session: x264 is the one encoder
// whose every picture stayed at or above minimumArchivePsnr against its JPEG
// (SVT-AV1 and x265 left some pictures at 35-41 dB at sizes that were no
// smaller), at a quarter of SVT-AV1's compaction CPU, under 200 MB, and the
// fastest to decode. x264's "medium" search keeps pictures about 1.5 dB
// closer to their JPEGs than "veryfast" at the same crf, which buys crf 27
// for crf 24's quality: about a quarter smaller for half again the CPU. A
// key frame every 15 pictures keeps a jump into an archive to a few decoded
// pictures; longer groups saved under 5% on the same session.
struct ArchiveCodec {
    // An FFmpeg encoder name: "libx264", "libx265" or "libsvtav1".
    QString encoder = QStringLiteral("libx264");
    // The encoder's quality scale: lower is better and larger.
    int crf = 27;
    // The most frames from a key frame to the next: a picture far into a group
    // costs the decoding of every picture before it.
    int keyInterval = 15;
    // The encoder's speed/size trade (SVT-AV1 presets 0-13; x264/x265 names
    // are taken from `speed` below instead).
    int preset = 10;
    QString speed = QStringLiteral("medium");
    // x264's tuning, if any ("stillimage" sharpened text at crf 24 but left
    // pictures under the target at crf 27).
    QString tune;
    // More of the encoder's own settings, "key=value:key=value" (x264-params,
    // x265-params or svtav1-params).
    QString parameters;
    // An archive with a picture under minimumArchivePsnr is written again
    // with crf lowered by qualityStep, at most qualityRetries times, before
    // its captures are left as JPEG files.
    int qualityRetries = 2;
    int qualityStep = 3;

    static ArchiveCodec standard() { return {}; }
    // "libx264 crf 24 key 15 veryfast", for logs and the benchmark.
    QString describe() const;
};

// The lowest PSNR (dB, over Y, Cb and Cr) an archived picture may have
// against its JPEG; compaction refuses to remove a JPEG below it.
constexpr double minimumArchivePsnr = 42.0;

} // namespace kestrova
