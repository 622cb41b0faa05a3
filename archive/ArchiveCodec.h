#pragma once

#include <QString>

namespace kestrova {

// How an archive's pictures are encoded. The defaults are what the archive
// benchmark chose on a recorded desktop session: x264 is the one encoder
// whose every picture stayed at or above minimumArchivePsnr against its JPEG
// at sizes no larger than the others' (SVT-AV1, with its screen-content
// tools too, left pictures at 35-37 dB where its mean was 42, has no
// per-picture quality control in this FFmpeg, and took six times x264's
// compaction CPU and over 300 MB; x265 left pictures at 35-41 dB), and x264
// is the fastest to decode.
// What an archive costs is pages of new text: each is nearly a picture of
// its own, and keeping the JPEG's own ringing around letters at 42 dB takes
// most of the bits. Psychovisual tuning off (psy=0, adaptive quantisation
// nearly off, kept on at 0.1 because per-picture quality boosts ride on it)
// gives more PSNR per bit than x264's eye-tuned defaults; CAVLC instead of
// CABAC costs about 8% in size and halves the decoding time of those pages,
// which is what a jump into a group spends.
struct ArchiveCodec {
    // An FFmpeg encoder name: "libx264", "libx265" or "libsvtav1".
    QString encoder = QStringLiteral("libx264");
    // The encoder's quality scale: lower is better and larger.
    int crf = 32;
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
    // x264's own settings for archives ("key=value:key=value", x264-params),
    // before `parameters`. Quality boosts need x264's adaptive quantisation
    // on (aq-mode 1 or more, any strength).
    QString x264Tuning = QStringLiteral("psy=0:aq-strength=0.1:cabac=0");
    // More of the encoder's own settings, "key=value:key=value" (x264-params,
    // x265-params or svtav1-params).
    QString parameters;
    // An archive with pictures under minimumArchivePsnr is written again
    // with those pictures' quantiser lowered by at least qualityStep (more
    // the further under they were), at most qualityRetries times, before its
    // captures are left as JPEG files (GatedArchive).
    int qualityRetries = 2;
    int qualityStep = 3;
    // The most bytes of a group a jump to one picture at 1920x1080 should
    // decode: heavier groups are split by key pictures (0: no limit). About
    // 100 ms of decoding on a busy core: a long read page by page, not the
    // usual hour, which costs a second pass.
    qint64 groupBytes = 3 << 20;

    // Whether the encoder takes a per-picture quality boost (x264 and x265;
    // SVT-AV1 has no such control in this FFmpeg): without it, writing an
    // archive again could only give the same pictures.
    bool takesQualityBoosts() const { return encoder != QLatin1String("libsvtav1"); }

    static ArchiveCodec standard() { return {}; }
    // "libx264 crf 27 key 60 medium", for logs and the benchmark.
    QString describe() const;
};

// The lowest PSNR (dB, over Y, Cb and Cr) an archived picture may have
// against its JPEG; compaction refuses to remove a JPEG below it.
constexpr double minimumArchivePsnr = 42.0;

} // namespace kestrova
