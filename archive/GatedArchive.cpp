#include "archive/GatedArchive.h"

#include "archive/ArchiveReader.h"
#include "archive/ArchiveWriter.h"

#include <QFile>

#include <algorithm>
#include <cmath>

#include <unistd.h>

namespace kestrova {

namespace {

Result<void> writePass(const QString &path, const GatedArchive::Source &source,
                       const ArchiveCodec &codec,
                       const std::vector<ArchiveWriter::FrameOptions> &options,
                       const GatedArchive::Hooks &hooks) {
    Result<std::unique_ptr<ArchiveWriter>> writer =
        ArchiveWriter::create(path, source.width, source.height, source.originMs, codec);
    if (!writer)
        return writer.failure();
    for (int i = 0; i < source.count; ++i) {
        Result<YuvPicture> picture = source.picture(i);
        if (!picture)
            return picture.failure();
        if (Result<int> added =
                (*writer)->append(*picture, source.timeMs(i), options[std::size_t(i)]);
            !added)
            return added.failure();
        if (hooks.written)
            hooks.written(i);
    }
    return (*writer)->finish();
}

} // namespace

int GatedArchive::boostFor(double deficit, const ArchiveCodec &codec) {
    return std::max(codec.qualityStep, int(std::ceil(deficit * 2.0)));
}

qint64 GatedArchive::groupBudget(const ArchiveCodec &codec, int width, int height) {
    if (codec.groupBytes <= 0)
        return 0;
    const double area = double(width) * double(height) / (1920.0 * 1080.0);
    return qint64(double(codec.groupBytes) * std::clamp(area, 1.0, 3.0));
}

bool GatedArchive::planGroups(const std::vector<qint64> &bytes, const std::vector<bool> &starts,
                              qint64 budget, std::vector<bool> *keys) {
    if (budget <= 0)
        return false;
    bool added = false;
    qint64 run = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (starts[i])
            run = 0;
        run += bytes[i];
        if (run > budget && !starts[i]) {
            // A key picture costs at least what this one did: the group
            // starting here is counted from it.
            (*keys)[i] = true;
            added = true;
            run = bytes[i];
        }
    }
    return added;
}

Result<GatedArchive::Outcome> GatedArchive::write(const QString &path, const Source &source,
                                                  const ArchiveCodec &codec, const Hooks &hooks,
                                                  Stage *failedAt) {
    auto fail = [failedAt](Stage stage, Failure failure) {
        if (failedAt != nullptr)
            *failedAt = stage;
        return failure;
    };
    const std::size_t count = std::size_t(source.count);
    std::vector<ArchiveWriter::FrameOptions> options(count);
    std::vector<double> psnrs(count, 0);
    int qualityPasses = 0;
    bool regrouped = false;
    for (int pass = 0;; ++pass) {
        if (pass > 0)
            ::unlink(QFile::encodeName(path).constData());
        if (Result<void> written = writePass(path, source, codec, options, hooks); !written)
            return fail(Stage::writing, written.failure());
        if (hooks.finished)
            hooks.finished();

        Result<std::unique_ptr<ArchiveReader>> reader = ArchiveReader::open(path);
        if (!reader)
            return fail(Stage::checking, reader.failure());
        if ((*reader)->frameCount() != source.count)
            return fail(Stage::checking,
                        Failure{QStringLiteral("The archive “%1” holds %2 pictures, not %3.")
                                    .arg(path)
                                    .arg((*reader)->frameCount())
                                    .arg(source.count)});
        int under = 0;
        int worst = -1;
        std::vector<qint64> bytes(count);
        std::vector<bool> starts(count);
        for (int i = 0; i < source.count; ++i) {
            bytes[std::size_t(i)] = (*reader)->frameBytes(i);
            starts[std::size_t(i)] = (*reader)->startsGroup(i);
            Result<YuvPicture> archived = (*reader)->picture(i);
            if (!archived)
                return fail(Stage::checking, archived.failure());
            Result<YuvPicture> original = source.picture(i);
            if (!original)
                return fail(Stage::checking, original.failure());
            const double psnr = archived->psnr(*original);
            psnrs[std::size_t(i)] = psnr;
            if (psnr < minimumArchivePsnr) {
                ++under;
                if (worst < 0 || psnr < psnrs[std::size_t(worst)])
                    worst = i;
            }
        }
        // Groups too heavy for a quick jump are split once, by key pictures
        // where their bytes run over the budget.
        std::vector<bool> keys(count, false);
        const bool regroup =
            !regrouped &&
            planGroups(bytes, starts, groupBudget(codec, source.width, source.height), &keys);
        if (under == 0 && !regroup) {
            Outcome outcome;
            outcome.passes = pass + 1;
            outcome.boosted = int(std::count_if(
                options.begin(), options.end(),
                [](const ArchiveWriter::FrameOptions &frame) { return frame.qualityBoost > 0; }));
            outcome.keysAdded = int(std::count_if(
                options.begin(), options.end(),
                [](const ArchiveWriter::FrameOptions &frame) { return frame.keyFrame; }));
            outcome.lowestPsnr = *std::min_element(psnrs.begin(), psnrs.end());
            double sum = 0;
            for (double psnr : psnrs)
                sum += psnr;
            outcome.meanPsnr = source.count > 0 ? sum / source.count : 0;
            return outcome;
        }
        QString why;
        if (under > 0) {
            const Failure worstFailure{
                QStringLiteral("The archive “%1” shows picture %2 at %3 dB, under %4 dB (%5 "
                               "pictures under).")
                    .arg(path)
                    .arg(worst)
                    .arg(psnrs[std::size_t(worst)], 0, 'f', 1)
                    .arg(minimumArchivePsnr)
                    .arg(under)};
            if (qualityPasses >= codec.qualityRetries || !codec.takesQualityBoosts())
                return fail(Stage::belowTarget, worstFailure);
            ++qualityPasses;
            for (std::size_t i = 0; i < count; ++i) {
                if (psnrs[i] < minimumArchivePsnr)
                    options[i].qualityBoost =
                        std::min(51, options[i].qualityBoost +
                                         boostFor(minimumArchivePsnr - psnrs[i], codec));
            }
            why = QStringLiteral("%1 pictures with more bits, the worst picture %2 at %3 dB")
                      .arg(under)
                      .arg(worst)
                      .arg(psnrs[std::size_t(worst)], 0, 'f', 1);
        }
        if (regroup) {
            regrouped = true;
            const int added = int(std::count(keys.begin(), keys.end(), true));
            for (std::size_t i = 0; i < count; ++i)
                options[i].keyFrame = options[i].keyFrame || keys[i];
            why += (why.isEmpty() ? QString() : QStringLiteral("; ")) +
                   QStringLiteral("%1 more key pictures for quicker jumps").arg(added);
        }
        if (hooks.retrying)
            hooks.retrying(why);
    }
}

} // namespace kestrova
