// What masking adds to a capture. On a 1920x1080 X server with a window
// manager and WINDOWS windows open (three of an excluded application, one
// private browsing window, the rest ordinary), in alternating rounds: a
// capture as it was before (grab, fingerprint, JPEG encode) beside the same
// capture with the window list read under a server grab and the masked
// windows painted over. CPU is counted on both sides of the socket: this
// thread, and the X server (which answers the window list). Then the two
// added steps alone, repeated: reading the window list, and painting.
//
// bench_privacy DISPLAY XSERVER_PID WINDOWS ROUNDS
#include "bench/support/BenchSupport.h"
#include "capture/FrameDigest.h"
#include "capture/JpegEncoder.h"
#include "capture/WindowMask.h"
#include "capture/xcb/XcbCaptureSource.h"
#include "capture/xcb/XcbConnection.h"
#include "capture/xcb/XcbWindowList.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace kestrova;

namespace {

double threadCpuMs() {
    return bench::threadCpuSeconds() * 1e3;
}

double serverCpuMs(pid_t pid) {
    return bench::processCpuSeconds(pid) * 1e3;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void sync(xcb_connection_t *c) {
    XcbReply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Opens `count` application windows on `connection`, as a desktop session
// would have them: overlapping, of several sizes, with text-like content.
std::vector<xcb_window_t> openWindows(XcbConnection &connection, int count) {
    xcb_connection_t *c = connection.get();
    const int width = connection.screen()->width_in_pixels;
    const int height = connection.screen()->height_in_pixels;
    std::mt19937 random(11);
    const auto atom = [c](const char *name) {
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    };
    const xcb_atom_t netName = atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    std::vector<xcb_window_t> windows;
    for (int i = 0; i < count; ++i) {
        const int w = 300 + int(random() % 900u);
        const int h = 200 + int(random() % 600u);
        const int x = int(random() % unsigned(width - w));
        const int y = int(random() % unsigned(height - h));
        const std::uint32_t background = 0xe0e0e0u - std::uint32_t(i * 0x050505);
        const xcb_window_t window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection.root(), std::int16_t(x),
                          std::int16_t(y), std::uint16_t(w), std::uint16_t(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, connection.screen()->root_visual,
                          XCB_CW_BACK_PIXEL, &background);
        QByteArray wmClass;
        QByteArray title;
        if (i % 7 == 2) {
            wmClass = QByteArray("vault\0Vault\0", 12);
            title = "Vault";
        } else if (i == 5) {
            wmClass = QByteArray("navigator\0firefox\0", 18);
            title = "Bank \xe2\x80\x94 Mozilla Firefox Private Browsing";
        } else {
            wmClass = QByteArray("app\0App\0", 8);
            title = "Document " + QByteArray::number(i);
        }
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            std::uint32_t(wmClass.size()), wmClass.constData());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, netName, utf8, 8,
                            std::uint32_t(title.size()), title.constData());
        xcb_map_window(c, window);
        windows.push_back(window);
    }
    sync(c);
    return windows;
}

// Draws content like a desktop's into `windows`, once they are on screen, so
// that encoding costs what it costs there.
void paintWindows(XcbConnection &connection, const std::vector<xcb_window_t> &windows) {
    xcb_connection_t *c = connection.get();
    std::mt19937 random(5);
    // Pages of small "text", and every third window a photo-like picture.
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, connection.root(), 0, nullptr);
    const int maxBytes = int(xcb_get_maximum_request_length(c) * 4 - 64);
    for (std::size_t n = 0; n < windows.size(); ++n) {
        XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, windows[n]), nullptr));
        if (!geometry)
            continue;
        const int w = geometry->width, h = geometry->height;
        std::vector<std::uint32_t> pixels(std::size_t(w) * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint32_t colour;
                if (n % 3 == 0) {
                    const std::uint32_t noise = random() % 24u;
                    colour = ((60 + x * 150 / w + noise) << 16) |
                             ((50 + y * 140 / h + noise) << 8) | (90 + ((x * y) >> 9) % 120);
                } else {
                    colour = 0xfafafa;
                    if (y % 18 < 11 && x > 12 && (x / 5 + y / 18 * 7) % 9 != 0 &&
                        (random() % 3) != 0)
                        colour = 0x202020 + (random() % 0x40);
                }
                pixels[std::size_t(y) * w + x] = colour;
            }
        }
        const int rowsPerRequest = std::max(1, maxBytes / (w * 4));
        for (int y = 0; y < h; y += rowsPerRequest) {
            const int rows = std::min(rowsPerRequest, h - y);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, windows[n], gc, std::uint16_t(w),
                          std::uint16_t(rows), 0, std::int16_t(y), 0,
                          connection.screen()->root_depth, std::uint32_t(rows * w * 4),
                          reinterpret_cast<const std::uint8_t *>(&pixels[std::size_t(y) * w]));
        }
    }
    xcb_free_gc(c, gc);
    sync(c);
}

struct Side {
    std::vector<double> clientMs;
    double serverMs = 0;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_privacy DISPLAY XSERVER_PID WINDOWS ROUNDS\n");
        return 2;
    }
    const QByteArray display = argv[1];
    const pid_t server = pid_t(std::atoi(argv[2]));
    const int windowCount = std::atoi(argv[3]);
    const int rounds = std::atoi(argv[4]);

    auto connection = XcbConnection::open(display);
    if (!connection) {
        std::fprintf(stderr, "no X server at %s\n", display.constData());
        return 1;
    }
    const std::vector<xcb_window_t> windows = openWindows(*connection, windowCount);
    const QRect screen(0, 0, connection->screen()->width_in_pixels,
                       connection->screen()->height_in_pixels);
    const kestrova::Display first{QStringLiteral("screen"), screen};

    XcbCaptureSource alone(display, XcbCaptureSource::SharedMemory::whenAvailable,
                           XcbCaptureSource::ChangeTracking::never,
                           XcbCaptureSource::WindowListing::never);
    XcbCaptureSource listed(display, XcbCaptureSource::SharedMemory::whenAvailable,
                            XcbCaptureSource::ChangeTracking::never,
                            XcbCaptureSource::WindowListing::underGrab);
    MaskRules rules;
    rules.excludedApplications = {QStringLiteral("Vault")};
    rules.ownPid = ::getpid();
    rules.ownClasses = {QStringLiteral("Kestrova")};
    const WindowMask mask(rules);

    // Until the window manager has framed and listed them all (bounded).
    std::optional<Frame> probe;
    for (QDeadlineTimer deadline(20000); !deadline.hasExpired();) {
        probe = listed.image(first);
        if (probe && int(probe->windows.size()) >= windowCount)
            break;
        sync(connection->get());
    }
    if (!probe || int(probe->windows.size()) < windowCount) {
        std::fprintf(stderr, "the window manager listed %d of %d windows\n",
                     probe ? int(probe->windows.size()) : 0, windowCount);
        return 1;
    }
    paintWindows(*connection, windows);
    int masked = 0;
    {
        Frame copy = *probe;
        masked = mask.apply(copy).maskedWindows;
    }
    probe.reset();

    Side before, after;
    std::size_t jpegBytes = 0;
    const auto capture = [&](XcbCaptureSource &source, Side &side, bool masking) {
        const double server0 = serverCpuMs(server);
        const double client0 = threadCpuMs();
        std::optional<Frame> frame = source.image(first);
        if (!frame)
            return false;
        if (masking)
            mask.apply(*frame);
        const FrameDigest digest = FrameDigest::of(*frame);
        (void)digest;
        auto encoded = JpegEncoder::forCurrentThread().encode(*frame);
        if (!std::holds_alternative<JpegView>(encoded))
            return false;
        jpegBytes = std::get<JpegView>(encoded).size;
        side.clientMs.push_back(threadCpuMs() - client0);
        side.serverMs += serverCpuMs(server) - server0;
        return true;
    };
    // Warm both (segments, encoder) before counting.
    capture(alone, before, false);
    capture(listed, after, true);
    before = {};
    after = {};
    for (int round = 0; round < rounds; ++round) {
        // Alternating which goes first evens out what the machine does meanwhile.
        const bool aloneFirst = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool masking = (turn == 0) != aloneFirst;
            if (!capture(masking ? listed : alone, masking ? after : before, masking)) {
                std::fprintf(stderr, "a capture failed\n");
                return 1;
            }
        }
    }

    // The two added steps alone.
    const int repeats = rounds * 10;
    std::vector<double> listing;
    const double listServer0 = serverCpuMs(server);
    for (int i = 0; i < repeats; ++i) {
        const double start = threadCpuMs();
        XcbServerGrab held(*connection);
        const auto list = XcbWindowList::read(*connection, screen);
        listing.push_back(threadCpuMs() - start);
        if (!list)
            return 1;
    }
    const double listServerMs = (serverCpuMs(server) - listServer0) / repeats;
    std::optional<Frame> frame = listed.image(first);
    std::vector<double> painting;
    for (int i = 0; frame && i < repeats; ++i) {
        const double start = threadCpuMs();
        mask.apply(*frame);
        painting.push_back(threadCpuMs() - start);
    }
    frame.reset();

    const double beforeMs = median(before.clientMs) + before.serverMs / rounds;
    const double afterMs = median(after.clientMs) + after.serverMs / rounds;
    const double addedDirectMs = median(listing) + listServerMs + median(painting);
    std::fprintf(stderr, "%dx%d, %d windows (%d masked), %d rounds, JPEG %zu KB\n", screen.width(),
                 screen.height(), windowCount, masked, rounds, jpegBytes / 1024);
    std::fprintf(stderr,
                 "capture as before:  %7.2f ms CPU (this thread %.2f median, X server %.2f mean)\n",
                 beforeMs, median(before.clientMs), before.serverMs / rounds);
    std::fprintf(stderr,
                 "capture with mask:  %7.2f ms CPU (this thread %.2f median, X server %.2f mean)\n",
                 afterMs, median(after.clientMs), after.serverMs / rounds);
    std::fprintf(stderr, "added, side by side: %6.2f ms = %.1f%% of the capture's own cost\n",
                 afterMs - beforeMs, 100.0 * (afterMs - beforeMs) / beforeMs);
    std::fprintf(stderr,
                 "added, step by step: window list %.3f ms (+ X server %.3f) + painting %.3f ms "
                 "= %.3f ms = %.1f%% of the capture's own cost (target: at most 10%%)\n",
                 median(listing), listServerMs, median(painting), addedDirectMs,
                 100.0 * addedDirectMs / beforeMs);
    (void)windows;
    return 0;
}
