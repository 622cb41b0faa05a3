#pragma once

#include "archive/ArchiveCodec.h"
#include "archive/YuvPicture.h"
#include "foundation/Result.h"

#include <QString>

#include <QtGlobal>

#include <functional>
#include <vector>

namespace kestrova {

// Writes an archive and decodes it back picture by picture against the
// pictures it stands for. Pictures under minimumArchivePsnr are written again
// with their own quantiser lowered (ArchiveWriter's quality boost), not the
// whole archive's: one photo or one screen of small text in an hour of
// terminals costs the bits of that picture, not of every picture. At most
// `codec.qualityRetries` such passes follow the first. A group whose bytes
// make a jump into it slow (pages of new text, one after the other) is split
// by key pictures in one more pass: a jump decodes from its group's start,
// and decoding time follows bytes. Runs on the calling thread.
class GatedArchive {
public:
    struct Source {
        int count = 0;
        int width = 0;
        int height = 0;
        // The archive's time zero, milliseconds since the epoch.
        qint64 originMs = 0;
        // Picture `index`'s time (milliseconds since the epoch, rising).
        std::function<qint64(int index)> timeMs;
        // Picture `index`: asked for once to encode it and once to compare
        // it with what came back, in rising order each pass.
        std::function<Result<YuvPicture>(int index)> picture;
    };
    struct Hooks {
        // After each picture went into the encoder (every pass).
        std::function<void(int index)> written;
        // After a pass's file was finished and synced.
        std::function<void()> finished;
        // Before the file is written again, with why.
        std::function<void(const QString &why)> retrying;
    };
    enum class Stage { writing, checking, belowTarget };
    struct Outcome {
        int passes = 0;
        // Pictures written with a boost, and key pictures added, in the pass
        // kept.
        int boosted = 0;
        int keysAdded = 0;
        double lowestPsnr = 0;
        double meanPsnr = 0;
    };

    // The file at `path` must not exist; on failure it may be left behind
    // for the caller to remove, and `failedAt` says what failed: the file
    // could not be written (a full disk), it did not decode back (damage),
    // or pictures stayed under the target after the last pass.
    static Result<Outcome> write(const QString &path, const Source &source,
                                 const ArchiveCodec &codec, const Hooks &hooks = {},
                                 Stage *failedAt = nullptr);

    // Quantiser steps a picture `deficit` dB under the target gains on its
    // next pass (at least `codec.qualityStep`): about two steps per dB near
    // the target on desktop pictures, so most come right on the first retry.
    static int boostFor(double deficit, const ArchiveCodec &codec);
    // The most bytes a jump into an archive of `width` x `height` should
    // decode (ArchiveCodec::groupBytes, more for larger screens, whose
    // targets are looser); 0 for no limit.
    static qint64 groupBudget(const ArchiveCodec &codec, int width, int height);
    // Where key pictures go so that no picture is more than `budget` bytes
    // of decoding from its group's start, given each frame's bytes and
    // whether it starts a group; sets them in `keys`, answers whether any
    // was added.
    static bool planGroups(const std::vector<qint64> &bytes, const std::vector<bool> &starts,
                           qint64 budget, std::vector<bool> *keys);
};

} // namespace kestrova
