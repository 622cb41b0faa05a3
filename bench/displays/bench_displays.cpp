// What capturing all displays costs beside the first alone. On an X server
// with two 1920x1080 monitors side by side, a desktop on each (text in a
// light editor and a dark terminal on the left, a photo-like picture and a
// page on the right), in alternating rounds, per capture: the first monitor
// alone, both in one grab of the whole desktop (what recording all displays
// does on X11), and both as one grab per monitor put together (what sources
// that cannot read the whole desktop do; on X11 it also makes the server
// attach a second shared memory segment, as its pool keeps one idle segment
// per source). Each capture is the grab, the
// fingerprint and the JPEG encode; CPU is counted on both sides of the
// socket, this thread and the X server. A small patch on each monitor is
// redrawn before every capture, like a clock, so nothing is skipped as still.
//
// bench_displays DISPLAY XSERVER_PID ROUNDS
#include "bench/support/BenchSupport.h"
#include "capture/DesktopLayout.h"
#include "capture/FrameDigest.h"
#include "capture/JpegEncoder.h"
#include "capture/xcb/XcbCaptureSource.h"
#include "capture/xcb/XcbConnection.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace kestrova;

namespace {

void sync(xcb_connection_t *c) {
    XcbReply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

class RootPainter {
public:
    explicit RootPainter(XcbConnection &connection)
        : m_connection(connection)
        , m_gc(xcb_generate_id(connection.get())) {
        xcb_create_gc(connection.get(), m_gc, connection.root(), 0, nullptr);
    }
    ~RootPainter() { xcb_free_gc(m_connection.get(), m_gc); }
    void fill(int x, int y, int w, int h, std::uint32_t rgb) {
        xcb_change_gc(m_connection.get(), m_gc, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t r{std::int16_t(x), std::int16_t(y), std::uint16_t(w),
                                std::uint16_t(h)};
        xcb_poly_fill_rectangle(m_connection.get(), m_connection.root(), m_gc, 1, &r);
    }

private:
    XcbConnection &m_connection;
    xcb_gcontext_t m_gc;
};

// Lines of word-like marks, as text in a window.
void text(RootPainter &paint, std::mt19937 &random, QRect area, std::uint32_t ink) {
    for (int y = area.top() + 8; y + 10 < area.bottom(); y += 18) {
        int x = area.left() + 10;
        const int end = area.left() + 40 + int(random() % unsigned(std::max(area.width() - 60, 1)));
        while (x < end) {
            const int word = 12 + int(random() % 60u);
            paint.fill(x, y, std::min(word, end - x), 10, ink);
            x += word + 7;
        }
    }
}

void paintDesktops(XcbConnection &connection) {
    RootPainter paint(connection);
    std::mt19937 random(7);
    // Left monitor: wallpaper, a light editor, a dark terminal, a panel.
    paint.fill(0, 0, 1920, 1080, 0x3a5f7d);
    paint.fill(60, 60, 1100, 900, 0xfafafa);
    text(paint, random, QRect(60, 90, 1100, 870), 0x202020);
    paint.fill(1000, 300, 860, 700, 0x1e1e1e);
    text(paint, random, QRect(1000, 330, 860, 670), 0xd0d0d0);
    paint.fill(0, 1050, 1920, 30, 0x2b2b2b);
    // Right monitor: a photo-like picture (smooth colour with grain) and a page.
    for (int y = 0; y < 1080; y += 4) {
        for (int x = 0; x < 1000; x += 4) {
            const int grain = int(random() % 24u);
            const int r = 60 + (x * 120) / 1000 + grain;
            const int g = 90 + (y * 100) / 1080 + grain;
            const int b = 140 + int(40 * std::sin(x / 90.0)) + grain;
            paint.fill(1920 + x, y, 4, 4, std::uint32_t(r << 16 | g << 8 | b));
        }
    }
    paint.fill(2920, 0, 920, 1080, 0xffffff);
    text(paint, random, QRect(2940, 40, 880, 1000), 0x333333);
    sync(connection.get());
}

struct Side {
    std::vector<double> clientMs;
    double serverMs = 0;
    std::size_t bytes = 0;
    int captures = 0;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_displays DISPLAY XSERVER_PID ROUNDS\n");
        return 2;
    }
    const QByteArray display = argv[1];
    const pid_t server = pid_t(std::atoi(argv[2]));
    const int rounds = std::atoi(argv[3]);
    auto connection = XcbConnection::open(display);
    if (!connection) {
        std::fprintf(stderr, "no X server at %s\n", display.constData());
        return 1;
    }
    paintDesktops(*connection);

    // One source per way of capturing, as one recorder uses one: each keeps
    // its shared memory segment of its own size between captures.
    XcbCaptureSource firstSource(display), desktopSource(display), perMonitorSource(display);
    auto listed = firstSource.activeDisplays();
    if (!std::holds_alternative<std::vector<kestrova::Display>>(listed) ||
        std::get<std::vector<kestrova::Display>>(listed).size() != 2) {
        std::fprintf(stderr, "the server does not list two monitors\n");
        return 1;
    }
    const auto displays = std::get<std::vector<kestrova::Display>>(listed);
    for (const auto &d : displays)
        std::fprintf(stderr, "monitor %s %dx%d at %d,%d\n", qPrintable(d.name), d.geometry.width(),
                     d.geometry.height(), d.geometry.x(), d.geometry.y());

    RootPainter clock(*connection);
    int tick = 0;
    enum Kind { first, wholeDesktop, perMonitor };
    Side sides[3];
    const auto capture = [&](Kind kind, bool counted) {
        // The clocks change on both monitors, as a panel clock and a cursor would.
        ++tick;
        clock.fill(1860, 1055, 50, 20, std::uint32_t(0x101010 * (tick % 15)));
        clock.fill(3780, 10, 50, 20, std::uint32_t(0x0f0f0f * (tick % 16)));
        sync(connection->get());
        const double server0 = bench::processCpuSeconds(server) * 1e3;
        const double client0 = bench::threadCpuSeconds() * 1e3;
        std::optional<Frame> frame;
        if (kind == first)
            frame = firstSource.image(displays.front());
        else if (kind == wholeDesktop)
            frame = desktopSource.desktopImage(displays);
        else
            frame = desktoplayout::compose(
                displays, [&](const kestrova::Display &d) { return perMonitorSource.image(d); });
        if (!frame)
            return false;
        const FrameDigest digest = FrameDigest::of(*frame);
        (void)digest;
        auto encoded = JpegEncoder::forCurrentThread().encode(*frame);
        if (!std::holds_alternative<JpegView>(encoded))
            return false;
        if (counted) {
            Side &side = sides[kind];
            side.clientMs.push_back(bench::threadCpuSeconds() * 1e3 - client0);
            side.serverMs += bench::processCpuSeconds(server) * 1e3 - server0;
            side.bytes += std::get<JpegView>(encoded).size;
            ++side.captures;
        }
        return true;
    };
    for (Kind kind : {first, wholeDesktop, perMonitor})
        if (!capture(kind, false)) {
            std::fprintf(stderr, "a capture failed\n");
            return 1;
        }
    for (int round = 0; round < rounds; ++round) {
        // A different order each round evens out what the machine does meanwhile.
        const Kind orders[3][3] = {{first, wholeDesktop, perMonitor},
                                   {wholeDesktop, perMonitor, first},
                                   {perMonitor, first, wholeDesktop}};
        for (Kind kind : orders[round % 3])
            if (!capture(kind, true)) {
                std::fprintf(stderr, "a capture failed\n");
                return 1;
            }
    }

    const char *names[3] = {"first monitor (1920x1080)", "all displays, one grab (3840x1080)",
                            "all displays, grab per monitor"};
    double cpu[3];
    for (int kind = 0; kind < 3; ++kind) {
        const Side &side = sides[kind];
        const bench::Stats s = bench::stats(side.clientMs);
        double sum = 0;
        for (double ms : side.clientMs)
            sum += ms;
        const double serverPer = side.serverMs / side.captures;
        cpu[kind] = sum / side.captures + serverPer;
        std::fprintf(stderr,
                     "%-36s this thread median %.1f ms (p90 %.1f), X server %.1f ms, "
                     "together %.1f ms per capture, %.0f KB per file\n",
                     names[kind], s.medianMs, s.p90Ms, serverPer, cpu[kind],
                     double(side.bytes) / side.captures / 1024.0);
    }
    std::fprintf(stderr, "all displays / first display (one grab): %.2fx (target at most 2.2x)\n",
                 cpu[wholeDesktop] / cpu[first]);
    std::fprintf(stderr, "all displays / first display (grab per monitor): %.2fx\n",
                 cpu[perMonitor] / cpu[first]);
    return 0;
}
