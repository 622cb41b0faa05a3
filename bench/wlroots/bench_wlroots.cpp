// Capture cost on a wlroots desktop beside grim, the tool a user of such a
// desktop would otherwise run: CPU per capture of Kestrova's whole grab
// (screen copy into shared memory, digest, JPEG at quality 75, the file)
// against `grim -t jpeg -q 75 -` (or, where grim has no JPEG, grim piped
// into cjpeg at the same quality), on the same sway output showing the same
// desktop-like picture, in alternating rounds. Kestrova's captures are each
// of a screen that changed since the one before (two pictures take turns as
// the background, and the capture waits until the compositor drew the new
// one), so none is skipped as unchanged; grim copies whatever is there. Then
// the still screen: what a capture costs when nothing was drawn since.
//
// Run inside scripts/with-sway-session.sh:
// bench_wlroots WORK_FOLDER CAPTURES_PER_ROUND ROUNDS
#include "bench/support/BenchSupport.h"
#include "capture/ScreenshotGrabber.h"
#include "capture/wlroots/WlrootsCaptureSource.h"
#include "foundation/Bookmark.h"
#include "foundation/Preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

using namespace kestrova;

namespace {

double childrenCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Something like a desktop: windows with title bars over a photo-like
// gradient, lines of "text" in them, so JPEG sizes and encoding times are
// those of real screens rather than of a flat colour.
QImage desktop(int seed) {
    const int width = 1920;
    const int height = 1080;
    QImage image(width, height, QImage::Format_RGB32);
    std::mt19937 random{static_cast<unsigned>(seed)};
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb(40 + (x * 150) / width, 60 + (y * 120) / height, 140 + (x + y) % 97);
    }
    for (int window = 0; window < 6; ++window) {
        const int w = width / 3 + int(random() % unsigned(width / 3));
        const int h = height / 3 + int(random() % unsigned(height / 3));
        const int x0 = int(random() % unsigned(width - w));
        const int y0 = int(random() % unsigned(height - h));
        for (int y = y0; y < y0 + h; ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = x0; x < x0 + w; ++x) {
                QRgb colour = qRgb(250, 250, 250);
                if (y < y0 + 28)
                    colour = qRgb(45, 45, 48);
                else if ((y - y0) % 18 < 11 && (x - x0) > 12 && (random() % 5) < 2)
                    colour = qRgb(32, 32, 32 + int(random() % 48));
                line[x] = colour;
            }
        }
    }
    return image;
}

bool swaymsg(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("swaymsg"), arguments);
    return process.waitForFinished(20000) && process.exitCode() == 0;
}

pid_t spawn(std::vector<const char *> argv, int input, int output) {
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv.front(), &actions, nullptr,
                                       const_cast<char *const *>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

bool succeeded(pid_t pid) {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// `grim -t jpeg -q 75 -`; where grim was built without JPEG (Debian 12's
// is), the same job as a user would pipe it: grim's raw picture into
// libjpeg-turbo's cjpeg at quality 75 (4:2:0, as ours).
bool runGrim(bool throughCjpeg) {
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    bool ok = false;
    if (!throughCjpeg) {
        ok = succeeded(spawn({"grim", "-t", "jpeg", "-q", "75", "-"}, -1, sink));
    } else {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) == 0) {
            const pid_t grim = spawn({"grim", "-t", "ppm", "-"}, -1, pipe[1]);
            ::close(pipe[1]);
            const pid_t cjpeg = spawn({"cjpeg", "-quality", "75"}, pipe[0], sink);
            ::close(pipe[0]);
            const bool grimOk = succeeded(grim);
            ok = succeeded(cjpeg) && grimOk;
        }
    }
    ::close(sink);
    return ok;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double spread(const std::vector<double> &values) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return (*high - *low) / median(values) * 100.0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4 || !qEnvironmentVariableIsSet("KESTROVA_SWAY_PICTURES")) {
        std::fprintf(stderr, "usage (inside scripts/with-sway-session.sh): bench_wlroots WORK "
                             "CAPTURES ROUNDS\n");
        return 2;
    }
    const QString work = QString::fromLocal8Bit(argv[1]);
    const int captures = QByteArray(argv[2]).toInt();
    const int rounds = QByteArray(argv[3]).toInt();
    const pid_t compositor = pid_t(qEnvironmentVariableIntValue("KESTROVA_SWAY_PID"));
    const QDir folder(qEnvironmentVariable("KESTROVA_SWAY_PICTURES"));
    QStringList backgrounds;
    std::vector<QImage> pictures;
    for (int seed : {7, 8}) {
        const QString path = folder.filePath(QStringLiteral("desktop%1.png").arg(seed));
        pictures.push_back(desktop(seed));
        if (!pictures.back().save(path, "PNG"))
            return 1;
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        backgrounds << path;
    }
    const QString output = QStringLiteral("HEADLESS-1");
    const auto showBackground = [&](int which) {
        return swaymsg({QStringLiteral("output"), output, QStringLiteral("bg"),
                        backgrounds[which % 2], QStringLiteral("fill")});
    };

    Preferences preferences(work + QStringLiteral("/prefs.conf"));
    const auto bookmark = Bookmark::create(QUrl::fromLocalFile(work));
    preferences.setValue(prefkeys::workingDirectoryBookmark, std::get<QByteArray>(bookmark));
    auto source = std::make_shared<WlrootsCaptureSource>();
    qint64 second = 1700000000;
    ScreenshotGrabber grabber(source, preferences, [&] { return second; });
    const auto displays = std::get<std::vector<Display>>(source->activeDisplays());
    const Display screen = displays.front();

    // Waits until the output shows background `which`, read through a
    // source of its own (not timed): sway swaps the background program on
    // each change, with a frame or more of no background between.
    WlrootsCaptureSource probe;
    const auto waitForBackground = [&](int which) {
        const QImage &expected = pictures[which % 2];
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10000) {
            if (const std::optional<Frame> frame = probe.image(screen)) {
                bool same = frame->width == expected.width();
                for (int i = 0; same && i < 200; ++i) {
                    const int x = (i * 97) % expected.width();
                    const int y = (i * 53) % expected.height();
                    const uchar *pixel =
                        frame->pixels + std::size_t(y) * frame->strideBytes + x * 4;
                    same = qRgb(pixel[2], pixel[1], pixel[0]) == expected.pixel(x, y);
                }
                if (same)
                    return true;
            }
            QThread::msleep(10);
        }
        return false;
    };

    // Warm both up: connections, first buffers, page cache.
    if (!showBackground(0) || !waitForBackground(0))
        return 1;
    ++second;
    grabber.takeScreenshot();
    const bool throughCjpeg = !runGrim(false);
    if (throughCjpeg && !runGrim(true))
        return 1;

    std::vector<double> kestrova, kestrovaWithCompositor, grim, grimWithCompositor, still;
    int copies = source->statistics().copies;
    int background = 0;
    for (int round = 0; round < rounds; ++round) {
        double cpu = 0;
        double compositorCpu = 0;
        for (int i = 0; i < captures; ++i) {
            ++background;
            if (!showBackground(background) || !waitForBackground(background))
                return 1;
            ++second; // a new file each time, as over a real recording
            const double compositorBefore = bench::processCpuSeconds(compositor);
            const double before = bench::threadCpuSeconds();
            if (!std::holds_alternative<CapturedScreenshot>(grabber.takeScreenshot()))
                return 1;
            cpu += bench::threadCpuSeconds() - before;
            compositorCpu += bench::processCpuSeconds(compositor) - compositorBefore;
        }
        kestrova.push_back(cpu / captures);
        kestrovaWithCompositor.push_back((cpu + compositorCpu) / captures);

        const double children = childrenCpuSeconds();
        const double compositorBefore = bench::processCpuSeconds(compositor);
        for (int i = 0; i < captures; ++i)
            if (!runGrim(throughCjpeg))
                return 1;
        const double grimCpu = childrenCpuSeconds() - children;
        grim.push_back(grimCpu / captures);
        grimWithCompositor.push_back(
            (grimCpu + bench::processCpuSeconds(compositor) - compositorBefore) / captures);

        // Nothing drawn since the last capture.
        const double before = bench::threadCpuSeconds();
        for (int i = 0; i < captures; ++i) {
            ++second;
            if (!std::holds_alternative<CapturedScreenshot>(grabber.takeScreenshot()))
                return 1;
        }
        still.push_back((bench::threadCpuSeconds() - before) / captures);
    }
    const int copied = source->statistics().copies - copies;
    copies = source->statistics().copies;

    std::fprintf(stderr,
                 "1920x1080, CPU per capture (median of %d rounds x %d captures; spread = "
                 "(max-min)/median):\n"
                 "  kestrova (changed screen)  %7.2f ms (spread %5.1f%%)   with sway %7.2f ms\n"
                 "  %-26s %7.2f ms (spread %5.1f%%)   with sway %7.2f ms\n"
                 "  ratio kestrova/grim: %.3f   with sway: %.3f\n"
                 "  kestrova (still screen)    %7.2f ms (spread %5.1f%%)   ratio to grim %.3f\n"
                 "  screen copies made by kestrova: %d for %d captures\n",
                 rounds, captures, median(kestrova) * 1e3, spread(kestrova),
                 median(kestrovaWithCompositor) * 1e3,
                 throughCjpeg ? "grim -t ppm | cjpeg -q 75" : "grim -t jpeg -q 75 -",
                 median(grim) * 1e3, spread(grim), median(grimWithCompositor) * 1e3,
                 median(kestrova) / median(grim),
                 median(kestrovaWithCompositor) / median(grimWithCompositor), median(still) * 1e3,
                 spread(still), median(still) / median(grim), copied, 2 * rounds * captures);
    return 0;
}
