// The archive benchmark's measuring tool; bench/archive/run.sh drives it.
//
//   kestrova_bench_archive compact CAPTURES OUT.mkv ENCODER CRF KEY PRESET SPEED GROUP_KB [PARAMS]
//     GROUP_KB: ArchiveCodec::groupBytes in KB ("-": the default); PARAMS
//     replace the chosen x264 settings ("none": x264's defaults).
//     Writes the distinct JPEG files of CAPTURES (in name order, hard-linked
//     twins once, 3 s apart) into one archive, then decodes it back frame by
//     frame against the JPEGs, and writes the pictures under the target again
//     with more bits, as compaction does. Prints "frames distinct_jpeg_bytes
//     archive_bytes psnr_min psnr_mean passes boosted" (passes 0: pictures
//     stayed under the target and compaction would give the archive up).
//     KESTROVA_BENCH_RETRIES overrides the codec's passes after the first.
//   kestrova_bench_archive show OUT.mkv CAPTURES
//     What one archived capture costs on screen (decoded and converted to the
//     pixels a view paints) against the JPEG it replaced: random jumps with
//     the archive kept open, then stepping through neighbours. Prints
//     "jump_median jump_max step_median step_max jpeg_median jpeg_max" in ms of
//     wall time, then the same in ms of the process's CPU time (what a busy
//     machine does not inflate).
#include "archive/ArchiveReader.h"
#include "archive/GatedArchive.h"
#include "foundation/TurboJpeg.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <time.h>

using namespace kestrova;

namespace {

// The distinct capture files in time order (names sort by time).
QStringList distinctCaptures(const QString &folder) {
    QDir dir(folder);
    const QStringList names = dir.entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name);
    std::set<ino_t> seen;
    QStringList files;
    for (const QString &name : names) {
        struct stat info {};
        const QString path = dir.filePath(name);
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        if (seen.insert(info.st_ino).second)
            files.append(path);
    }
    return files;
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double maximum(const std::vector<double> &values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

int compact(const QStringList &args) {
    const QStringList files = distinctCaptures(args.at(0));
    ArchiveCodec codec;
    codec.encoder = args.at(2);
    codec.crf = args.at(3).toInt();
    codec.keyInterval = args.at(4).toInt();
    codec.preset = args.at(5).toInt();
    codec.speed = args.at(6);
    if (args.at(7) != QLatin1String("-"))
        codec.groupBytes = qint64(args.at(7).toInt()) * 1024;
    // The encoder's settings replace the chosen x264 ones ("none": x264's
    // own defaults).
    if (args.size() > 8) {
        codec.x264Tuning.clear();
        if (args.at(8) != QLatin1String("none"))
            codec.parameters = args.at(8);
    }
    if (!qEnvironmentVariableIsEmpty("KESTROVA_BENCH_RETRIES"))
        codec.qualityRetries = qEnvironmentVariableIntValue("KESTROVA_BENCH_RETRIES");
    TurboJpegHandle decompressor = makeJpegDecompressor();
    qint64 jpegBytes = 0;
    for (const QString &file : files)
        jpegBytes += QFileInfo(file).size();
    if (files.isEmpty()) {
        std::fprintf(stderr, "no captures in %s\n", qPrintable(args.at(0)));
        return 1;
    }
    Result<YuvPicture> first = YuvPicture::fromJpeg(readAll(files.first()), decompressor.get());
    if (!first) {
        std::fprintf(stderr, "%s\n", qPrintable(first.failure().describe()));
        return 1;
    }
    // What compaction does: written, decoded back against each JPEG, and the
    // pictures under the target written again with more bits.
    GatedArchive::Source source;
    source.count = int(files.size());
    source.width = first->width();
    source.height = first->height();
    source.timeMs = [](int index) {
        return qint64(index) * 3000;
    };
    source.picture = [&](int index) {
        return YuvPicture::fromJpeg(readAll(files.at(index)), decompressor.get());
    };
    GatedArchive::Stage failedAt{};
    Result<GatedArchive::Outcome> outcome =
        GatedArchive::write(args.at(1), source, codec, {}, &failedAt);
    if (!outcome && failedAt == GatedArchive::Stage::belowTarget) {
        // Still measured, for the size/quality frontier: passes 0 says the
        // archive would have been given up.
        std::fprintf(stderr, "%s\n", qPrintable(outcome.failure().describe()));
        auto reader = ArchiveReader::open(args.at(1));
        if (!reader)
            return 1;
        GatedArchive::Outcome measured;
        measured.lowestPsnr = 100;
        for (int i = 0; i < source.count; ++i) {
            const double psnr = (*reader)->picture(i).value().psnr(source.picture(i).value());
            measured.lowestPsnr = std::min(measured.lowestPsnr, psnr);
            measured.meanPsnr += psnr / source.count;
        }
        outcome = measured;
    }
    if (!outcome) {
        std::fprintf(stderr, "%s\n", qPrintable(outcome.failure().describe()));
        return 1;
    }
    std::printf("%lld %lld %lld %.2f %.2f %d %d %d\n", static_cast<long long>(files.size()),
                static_cast<long long>(jpegBytes),
                static_cast<long long>(QFileInfo(args.at(1)).size()), outcome->lowestPsnr,
                outcome->meanPsnr, outcome->passes, outcome->boosted, outcome->keysAdded);
    return 0;
}

int show(const QStringList &args) {
    const QStringList files = distinctCaptures(args.at(1));
    auto opened = ArchiveReader::open(args.at(0));
    if (!opened) {
        std::fprintf(stderr, "%s\n", qPrintable(opened.failure().describe()));
        return 1;
    }
    ArchiveReader &reader = **opened;
    const int width = reader.width(), height = reader.height();
    std::vector<uint8_t> pixels(std::size_t(width) * std::size_t(height) * 4);
    std::vector<double> *cpuSink = nullptr;
    auto onScreen = [&](int frame) {
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = processCpuMs();
        Result<YuvPicture> picture = reader.picture(frame);
        if (!picture || !picture->toBgrx(pixels.data(), width * 4)) {
            std::fprintf(stderr, "frame %d failed\n", frame);
            std::exit(1);
        }
        if (cpuSink != nullptr)
            cpuSink->push_back(processCpuMs() - cpuStart);
        return double(timer.nsecsElapsed()) / 1e6;
    };
    std::vector<int> order(std::size_t(reader.frameCount()));
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    order.resize(std::min<std::size_t>(order.size(), 60));
    std::vector<double> jumps, steps, jpegs, jumpCpu, stepCpu, jpegCpu;
    cpuSink = &jumpCpu;
    for (int frame : order)
        jumps.push_back(onScreen(frame));
    // Stepping: from a random frame, the next ten, as an arrow key held down.
    for (std::size_t start = 0; start < 6 && start < order.size(); ++start) {
        cpuSink = nullptr;
        onScreen(order[start]);
        cpuSink = &stepCpu;
        for (int next = order[start] + 1; next < order[start] + 11 && next < reader.frameCount();
             ++next)
            steps.push_back(onScreen(next));
    }
    TurboJpegHandle decompressor = makeJpegDecompressor();
    for (int frame : order) {
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = processCpuMs();
        const QByteArray jpeg = readAll(files.at(frame));
        tjDecompress2(decompressor.get(), reinterpret_cast<const unsigned char *>(jpeg.constData()),
                      static_cast<unsigned long>(jpeg.size()), pixels.data(), width, width * 4,
                      height, TJPF_BGRX, 0);
        jpegs.push_back(double(timer.nsecsElapsed()) / 1e6);
        jpegCpu.push_back(processCpuMs() - cpuStart);
    }
    std::printf("%.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f\n", median(jumps),
                maximum(jumps), median(steps), maximum(steps), median(jpegs), maximum(jpegs),
                median(jumpCpu), maximum(jumpCpu), median(stepCpu), maximum(stepCpu),
                median(jpegCpu), maximum(jpegCpu));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if ((args.size() == 9 || args.size() == 10) && args.first() == QLatin1String("compact"))
        return compact(args.mid(1));
    if (args.size() == 3 && args.first() == QLatin1String("show"))
        return show(args.mid(1));
    std::fputs("usage: kestrova_bench_archive compact CAPTURES OUT.mkv ENCODER CRF KEY PRESET "
               "SPEED GROUP_KB [PARAMS]\n       kestrova_bench_archive show OUT.mkv CAPTURES\n",
               stderr);
    return 2;
}
