// Capture cost beside scrot, the tool a user would otherwise run for the same
// screenshots: per-capture CPU time of both at the same JPEG quality, on the
// same X server and screen content, in alternating rounds. Then the engine
// itself: how long the main thread is busy per tick, and how resident memory
// behaves over many ticks.
//
// bench_capture DISPLAY XSERVER_PID WORK_FOLDER CAPTURES_PER_ROUND ROUNDS MEMORY_TICKS
#include "capture/ScreenshotGrabber.h"
#include "capture/Surface.h"
#include "capture/xcb/EwmhFocusedApplication.h"
#include "capture/xcb/XcbCaptureSource.h"
#include "capture/xcb/XcbConnection.h"
#include "foundation/Bookmark.h"
#include "foundation/Log.h"
#include "foundation/Preferences.h"
#include "store/PersistenceController.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <random>
#include <spawn.h>
#include <sys/resource.h>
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

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double serverCpuSeconds(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line.
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) /
           double(::sysconf(_SC_CLK_TCK));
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
    grabber.takeScreenshot();
    runScrot(display, scrotFile);

    Sides sides;
    for (int round = 0; round < rounds; ++round) {
        double client = cpuSeconds(RUSAGE_SELF);
        double serverBefore = serverCpuSeconds(server);
        for (int i = 0; i < captures; ++i) {
            ++second; // a new file each time, as over a real recording
            if (!std::holds_alternative<CapturedScreenshot>(grabber.takeScreenshot()))
                return 1;
        }
        double clientCost = (cpuSeconds(RUSAGE_SELF) - client) / captures;
        double serverCost = (serverCpuSeconds(server) - serverBefore) / captures;
        sides.kestrovaClient.push_back(clientCost);
        sides.kestrovaWithServer.push_back(clientCost + serverCost);

        client = cpuSeconds(RUSAGE_CHILDREN);
        serverBefore = serverCpuSeconds(server);
        for (int i = 0; i < captures; ++i) {
            if (!runScrot(display, scrotFile))
                return 1;
        }
        clientCost = (cpuSeconds(RUSAGE_CHILDREN) - client) / captures;
        serverCost = (serverCpuSeconds(server) - serverBefore) / captures;
        sides.scrotClient.push_back(clientCost);
        sides.scrotWithServer.push_back(clientCost + serverCost);
    }
    const auto spread = [](const std::vector<double> &values) {
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        return (*high - *low) / median(values) * 100.0;
    };
    std::fprintf(stderr,
                 "CPU per capture (median of %d rounds x %d captures; spread = (max-min)/median):\n"
                 "  kestrova          %7.2f ms  (spread %4.1f%%)   with X server %7.2f ms\n"
                 "  scrot -q 75       %7.2f ms  (spread %4.1f%%)   with X server %7.2f ms\n"
                 "  ratio kestrova/scrot: %.3f   with X server: %.3f\n",
                 rounds, captures, median(sides.kestrovaClient) * 1e3, spread(sides.kestrovaClient),
                 median(sides.kestrovaWithServer) * 1e3, median(sides.scrotClient) * 1e3,
                 spread(sides.scrotClient), median(sides.scrotWithServer) * 1e3,
                 median(sides.kestrovaClient) / median(sides.scrotClient),
                 median(sides.kestrovaWithServer) / median(sides.scrotWithServer));
    if (memoryTicks <= 0)
        return 0;

    // The engine as the app runs it: timer, queue, worker ticks, store saves.
    auto opened = PersistenceController::open(work + QStringLiteral("/Tessaly.sqlite"));
    auto store = std::move(std::get<std::unique_ptr<PersistenceController>>(opened));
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
    const double mainCpuAtStart = threadCpuSeconds();
    const int ticks = runTicks(memoryTicks);
    const double mainCpuAtEnd = threadCpuSeconds();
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
