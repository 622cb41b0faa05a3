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
// for crf 24's quality, and with a key frame every 60 pictures archives are
// about a third smaller than veryfast's at crf 24 with key frames every 15,
// for about 1.7 times the CPU (well within an idle-priority budget). Jumps
// into a group cost about the same: stepping through a desktop's P pictures
// is cheap next to decoding the key picture itself.
struct ArchiveCodec {
    // An FFmpeg encoder name: "libx264", "libx265" or "libsvtav1".
    QString encoder = QStringLiteral("libx264");
    // The encoder's quality scale: lower is better and larger.
    int crf = 27;
    // The most frames from a key frame to the next: a picture far into a group
    // costs the decoding of every picture before it.
    int keyInterval = 60;
    // The encoder's speed/size trade (SVT-AV1 presets 0-13; x264/x265 names
    // are taken from `speed` below instead).
    int preset = 10;
    QString speed = QStringLiteral("medium");
    // x264's tuning, if any ("stillimage" sharpened text at crf 24 but left
    // pictures under the target at crf 27).
    QString tune;
    // Pictures x264 looks ahead for rate control: each is a full picture in
    // memory, and the default 40 of "medium" took compaction past 300 MB at
    // 1920x1080 where 10 kept it under 200 MB and the size within 1%.
    int lookahead = 10;
    // More of the encoder's own settings, "key=value:key=value" (x264-params,
    // x265-params or svtav1-params).
    QString parameters;
    // An archive with a picture under minimumArchivePsnr is written again
    // with crf lowered by qualityStep, at most qualityRetries times, before
    // its captures are left as JPEG files.
    int qualityRetries = 2;
    int qualityStep = 3;

    static ArchiveCodec standard() { return {}; }
    // "libx264 crf 27 key 60 medium", for logs and the benchmark.
    QString describe() const;
};

// The lowest PSNR (dB, over Y, Cb and Cr) an archived picture may have
// against its JPEG; compaction refuses to remove a JPEG below it.
constexpr double minimumArchivePsnr = 42.0;

} // namespace kestrova
