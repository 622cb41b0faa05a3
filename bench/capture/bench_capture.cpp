// Capture cost beside scrot, the tool a user would otherwise run for the same
// screenshots: per-capture CPU time of both at the same JPEG quality, on the
// same X server and screen content, in alternating rounds, on a screen that
// changes before every capture (a small patch redrawn, like a clock) and on
// one that does not change at all. Beside them the bare TurboJPEG encode of
// the same frame, and the bytes an unchanged capture adds to the disk. Then
// the engine itself: how long the main thread is busy per tick, and how
// resident memory behaves over many ticks.
//
// bench_capture DISPLAY XSERVER_PID WORK_FOLDER CAPTURES_PER_ROUND ROUNDS MEMORY_TICKS
#include "bench/support/BenchSupport.h"
#include "capture/ScreenshotGrabber.h"
#include "capture/Surface.h"
#include "capture/xcb/EwmhFocusedApplication.h"
#include "capture/xcb/XcbCaptureSource.h"
#include "capture/xcb/XcbConnection.h"
#include "foundation/Bookmark.h"
#include "foundation/Log.h"
#include "foundation/Preferences.h"
#include "foundation/TurboJpeg.h"
#include "store/PersistenceController.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace kestrova;

namespace {

double seconds(const timeval &t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long residentKb() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    return statm.readAll().split(' ').value(1).toLong() * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Fills the screen with something like a desktop: windows with title bars,
// lines of "text" and a photo-like gradient, so that JPEG sizes and encoding
// times are those of real screens rather than of a flat colour.
void paintDesktop(const QByteArray &display) {
    auto connection = XcbConnection::open(display);
    if (!connection)
        return;
    xcb_connection_t *c = connection->get();
    const int width = connection->screen()->width_in_pixels;
    const int height = connection->screen()->height_in_pixels;
    std::vector<std::uint32_t> pixels(std::size_t(width) * height);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t r = 40 + (x * 150) / width;
            const std::uint32_t g = 60 + (y * 120) / height;
            const std::uint32_t b = 140 + ((x + y) % 97);
            pixels[std::size_t(y) * width + x] = (r << 16) | (g << 8) | b;
        }
    }
    for (int window = 0; window < 6; ++window) {
        const int w = width / 3 + int(random() % unsigned(width / 3));
        const int h = height / 3 + int(random() % unsigned(height / 3));
        const int x0 = int(random() % unsigned(width - w));
        const int y0 = int(random() % unsigned(height - h));
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) {
                std::uint32_t colour = 0xfafafa;
                if (y < y0 + 28)
                    colour = 0x2d2d30;
                else if ((y - y0) % 18 < 11 && (x - x0) > 12 && (random() % 5) < 2)
                    colour = 0x202020 + (random() % 0x30);
                pixels[std::size_t(y) * width + x] = colour;
            }
        }
    }
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, connection->root(), 0, nullptr);
    const int rowsPerRequest =
        std::max(1, int((xcb_get_maximum_request_length(c) * 4 - 64) / std::uint32_t(width * 4)));
    for (int y = 0; y < height; y += rowsPerRequest) {
        const int rows = std::min(rowsPerRequest, height - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection->root(), gc, std::uint16_t(width),
                      std::uint16_t(rows), 0, std::int16_t(y), 0, connection->screen()->root_depth,
                      std::uint32_t(rows * width * 4),
                      reinterpret_cast<const std::uint8_t *>(&pixels[std::size_t(y) * width]));
    }
    xcb_free_gc(c, gc);
    XcbReply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Redraws a small patch of the screen with a new pattern on every step, so
// that each capture sees other pixels than the one before.
class ScreenTicker {
public:
    explicit ScreenTicker(const QByteArray &display)
        : m_connection(XcbConnection::open(display)) {
        if (!m_connection)
            return;
        m_gc = xcb_generate_id(m_connection->get());
        xcb_create_gc(m_connection->get(), m_gc, m_connection->root(), 0, nullptr);
    }
    void step() {
        if (!m_connection)
            return;
        ++m_count;
        std::vector<std::uint32_t> patch(std::size_t(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                patch[std::size_t(y) * width + x] = ((x / 8 + m_count) % 3 == 0)
                                                        ? 0x202020
                                                        : 0xf0f0f0 - std::uint32_t(y * 0x010101);
        xcb_connection_t *c = m_connection->get();
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_connection->root(), m_gc, width, height, 40,
                      40, 0, m_connection->screen()->root_depth, std::uint32_t(patch.size() * 4),
                      reinterpret_cast<const std::uint8_t *>(patch.data()));
        XcbReply<xcb_get_input_focus_reply_t> sync(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

private:
    static constexpr int width = 96;
    static constexpr int height = 16;
    std::shared_ptr<XcbConnection> m_connection;
    xcb_gcontext_t m_gc = 0;
    int m_count = 0;
};

// Inodes of the files in `folder` and the bytes they take on disk.
std::map<ino_t, qint64> filesOnDisk(const QString &folder) {
    std::map<ino_t, qint64> files;
    for (const QString &name : QDir(folder).entryList(QDir::Files)) {
        struct stat info {};
        if (::stat(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), &info) == 0)
            files[info.st_ino] = qint64(info.st_blocks) * 512;
    }
    return files;
}

bool runScrot(const QByteArray &display, const QByteArray &file) {
    const QByteArray displayArgument = display;
    std::vector<char *> argv{
        const_cast<char *>("scrot"),     const_cast<char *>("-o"),
        const_cast<char *>("-q"),        const_cast<char *>("75"),
        const_cast<char *>("-D"),        const_cast<char *>(displayArgument.data()),
        const_cast<char *>(file.data()), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "scrot", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Times every event the main thread handles: the timer firings, the ticks'
// saves and the notifications back. Nested deliveries count once.
class TimedApplication : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject *receiver, QEvent *event) override {
        if (m_depth++ > 0 || !measuring) {
            const bool handled = QCoreApplication::notify(receiver, event);
            --m_depth;
            return handled;
        }
        QElapsedTimer timer;
        timer.start();
        const bool handled = QCoreApplication::notify(receiver, event);
        busyNs += timer.nsecsElapsed();
        --m_depth;
        return handled;
    }
    bool measuring = false;
    qint64 busyNs = 0;

private:
    int m_depth = 0;
};

struct Sides {
    std::vector<double> kestrovaClient, kestrovaWithServer, scrotClient, scrotWithServer;
};

} // namespace

int main(int argc, char **argv) {
    TimedApplication app(argc, argv);
    if (argc != 7) {
        std::fprintf(stderr, "usage: bench_capture DISPLAY XSERVER_PID WORK CAPTURES ROUNDS "
                             "MEMORY_TICKS\n");
        return 2;
    }
    const QByteArray display = argv[1];
    const pid_t server = pid_t(QByteArray(argv[2]).toInt());
    const QString work = QString::fromLocal8Bit(argv[3]);
    const int captures = QByteArray(argv[4]).toInt();
    const int rounds = QByteArray(argv[5]).toInt();
    const int memoryTicks = QByteArray(argv[6]).toInt();

    paintDesktop(display);
    Preferences preferences(work + QStringLiteral("/prefs.conf"));
    const auto bookmark = Bookmark::create(QUrl::fromLocalFile(work));
    preferences.setValue(prefkeys::workingDirectoryBookmark, std::get<QByteArray>(bookmark));
    auto source = std::make_shared<XcbCaptureSource>(display);
    qint64 second = 1700000000;
    ScreenshotGrabber grabber(source, preferences, [&] { return second; });
    const QByteArray scrotFile = QFile::encodeName(work + QStringLiteral("/scrot.jpg"));

    // Warm both up: first connections, first segment, page cache.
    ScreenTicker ticker(display);
    ticker.step();
    grabber.takeScreenshot();
    runScrot(display, scrotFile);
    const QString captureFolder = work + QStringLiteral("/Kestrova");

    Sides changed;
    Sides unchanged;
    std::vector<double> unchangedBytes;
    for (int round = 0; round < rounds; ++round) {
        // Changed screen: the patch moves before every capture, for both.
        double client = cpuSeconds(RUSAGE_SELF);
        double serverBefore = bench::processCpuSeconds(server);
        double tickerCpu = 0;
        for (int i = 0; i < captures; ++i) {
            const double before = bench::threadCpuSeconds();
            ticker.step();
            tickerCpu += bench::threadCpuSeconds() - before;
            ++second; // a new file each time, as over a real recording
            if (!std::holds_alternative<CapturedScreenshot>(grabber.takeScreenshot()))
                return 1;
        }
        double clientCost = (cpuSeconds(RUSAGE_SELF) - client - tickerCpu) / captures;
        double serverCost = (bench::processCpuSeconds(server) - serverBefore) / captures;
        changed.kestrovaClient.push_back(clientCost);
        changed.kestrovaWithServer.push_back(clientCost + serverCost);

        client = cpuSeconds(RUSAGE_CHILDREN);
        serverBefore = bench::processCpuSeconds(server);
        for (int i = 0; i < captures; ++i) {
            ticker.step();
            if (!runScrot(display, scrotFile))
                return 1;
        }
        clientCost = (cpuSeconds(RUSAGE_CHILDREN) - client) / captures;
        serverCost = (bench::processCpuSeconds(server) - serverBefore) / captures;
        changed.scrotClient.push_back(clientCost);
        changed.scrotWithServer.push_back(clientCost + serverCost);

        // Unchanged screen: nothing moves between captures.
        const std::map<ino_t, qint64> filesBefore = filesOnDisk(captureFolder);
        client = cpuSeconds(RUSAGE_SELF);
        serverBefore = bench::processCpuSeconds(server);
        for (int i = 0; i < captures; ++i) {
            ++second;
            if (!std::holds_alternative<CapturedScreenshot>(grabber.takeScreenshot()))
                return 1;
        }
        clientCost = (cpuSeconds(RUSAGE_SELF) - client) / captures;
        serverCost = (bench::processCpuSeconds(server) - serverBefore) / captures;
        unchanged.kestrovaClient.push_back(clientCost);
        unchanged.kestrovaWithServer.push_back(clientCost + serverCost);
        qint64 added = 0;
        for (const auto &[inode, bytes] : filesOnDisk(captureFolder)) {
            if (!filesBefore.count(inode))
                added += bytes;
        }
        unchangedBytes.push_back(double(added) / captures);

        client = cpuSeconds(RUSAGE_CHILDREN);
        serverBefore = bench::processCpuSeconds(server);
        for (int i = 0; i < captures; ++i) {
            if (!runScrot(display, scrotFile))
                return 1;
        }
        clientCost = (cpuSeconds(RUSAGE_CHILDREN) - client) / captures;
        serverCost = (bench::processCpuSeconds(server) - serverBefore) / captures;
        unchanged.scrotClient.push_back(clientCost);
        unchanged.scrotWithServer.push_back(clientCost + serverCost);
    }

    // The bare library work underneath a changed capture: TurboJPEG encoding
    // the same frame at the same settings into a buffer made once.
    std::vector<double> bareEncode;
    {
        ticker.step();
        const auto displays = std::get<std::vector<Display>>(source->activeDisplays());
        std::optional<Frame> frame = source->image(displays.front());
        TurboJpegHandle compressor = makeJpegCompressor();
        const unsigned long capacity = tjBufSize(frame->width, frame->height, TJSAMP_420);
        TurboJpegBuffer buffer(tjAlloc(int(capacity)));
        const int pixelFormat = frame->layout == PixelLayout::bgrx   ? TJPF_BGRX
                                : frame->layout == PixelLayout::rgbx ? TJPF_RGBX
                                : frame->layout == PixelLayout::xrgb ? TJPF_XRGB
                                                                     : TJPF_XBGR;
        for (int round = 0; round < rounds; ++round) {
            const double before = bench::threadCpuSeconds();
            for (int i = 0; i < captures; ++i) {
                unsigned char *output = buffer.get();
                unsigned long size = capacity;
                tjCompress2(compressor.get(), frame->pixels, frame->width, frame->strideBytes,
                            frame->height, pixelFormat, &output, &size, TJSAMP_420, 75,
                            TJFLAG_NOREALLOC);
            }
            bareEncode.push_back((bench::threadCpuSeconds() - before) / captures);
        }
    }

    const auto spread = [](const std::vector<double> &values) {
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        return (*high - *low) / median(values) * 100.0;
    };
    const auto report = [&](const char *title, const Sides &sides) {
        std::fprintf(stderr,
                     "%s, CPU per capture (median of %d rounds x %d captures; spread = "
                     "(max-min)/median):\n"
                     "  kestrova          %7.2f ms  (spread %5.1f%%)   with X server %7.2f ms\n"
                     "  scrot -q 75       %7.2f ms  (spread %5.1f%%)   with X server %7.2f ms\n"
                     "  ratio kestrova/scrot: %.3f   with X server: %.3f\n",
                     title, rounds, captures, median(sides.kestrovaClient) * 1e3,
                     spread(sides.kestrovaClient), median(sides.kestrovaWithServer) * 1e3,
                     median(sides.scrotClient) * 1e3, spread(sides.scrotClient),
                     median(sides.scrotWithServer) * 1e3,
                     median(sides.kestrovaClient) / median(sides.scrotClient),
                     median(sides.kestrovaWithServer) / median(sides.scrotWithServer));
    };
    report("Changed screen", changed);
    std::fprintf(stderr,
                 "  bare TurboJPEG encode of the same frame (q75, 4:2:0): %.2f ms (spread %.1f%%)\n"
                 "  ratio kestrova/bare encode: %.3f\n",
                 median(bareEncode) * 1e3, spread(bareEncode),
                 median(changed.kestrovaClient) / median(bareEncode));
    report("Unchanged screen", unchanged);
    std::fprintf(stderr,
                 "  new bytes on disk per kestrova capture: %.0f (max over rounds %.0f)\n"
                 "  ratio unchanged/changed kestrova: %.3f   with X server: %.3f\n",
                 median(unchangedBytes),
                 *std::max_element(unchangedBytes.begin(), unchangedBytes.end()),
                 median(unchanged.kestrovaClient) / median(changed.kestrovaClient),
                 median(unchanged.kestrovaWithServer) / median(changed.kestrovaWithServer));
    if (memoryTicks <= 0)
        return 0;

    // The engine as the app runs it: timer, queue, worker ticks, store saves.
    auto opened = PersistenceController::open(work + QStringLiteral("/Tessaly.sqlite"));
    auto store = std::move(opened.value());
    SurfaceDependencies dependencies;
    dependencies.captureSource = source;
    dependencies.focusedApplication = std::make_shared<EwmhFocusedApplication>(display);
    dependencies.store = store.get();
    dependencies.preferences = &preferences;
    Surface surface(dependencies);
    // Faster than any interval a user picks, so 1,000 ticks take minutes,
    // and slow enough that ticks rarely overlap on two cores.
    const double intervalSeconds = 0.1;

    // Runs the engine for `ticks` ticks, then stops it and waits until the
    // last tick has been saved, so memory is compared between quiet moments.
    int finished = 0;
    int target = 0;
    QObject::connect(&surface, &Surface::tickFinished, [&] {
        ++finished;
        if (finished == target)
            surface.stop();
        if (finished >= target && surface.ticksInFlight() == 0)
            QCoreApplication::quit();
    });
    const auto runTicks = [&](int ticks) {
        finished = 0;
        target = ticks;
        // Logging is part of the real cost, but the terminal is not: lines
        // go to /dev/null through the caller's redirection.
        surface.start(intervalSeconds);
        QCoreApplication::exec();
        return finished;
    };

    const int warmUpTicks = 50;
    runTicks(warmUpTicks);
    const long residentAfterWarmUp = residentKb();
    app.busyNs = 0;
    app.measuring = true;
    const double mainCpuAtStart = bench::threadCpuSeconds();
    const int ticks = runTicks(memoryTicks);
    const double mainCpuAtEnd = bench::threadCpuSeconds();
    app.measuring = false;
    const long residentAtEnd = residentKb();
    std::fprintf(stderr,
                 "Engine, %d ticks after %d warm-up ticks (interval %.2f s):\n"
                 "  main thread busy per tick: %.3f ms wall time handling events, %.3f ms CPU\n"
                 "  resident memory: %ld KB after warm-up, %ld KB at the end, growth %ld KB\n",
                 ticks, warmUpTicks, intervalSeconds, double(app.busyNs) / 1e6 / ticks,
                 (mainCpuAtEnd - mainCpuAtStart) * 1e3 / ticks, residentAfterWarmUp, residentAtEnd,
                 residentAtEnd - residentAfterWarmUp);
    return 0;
}
