// Recording through the ScreenCast portal (the stand-in) and PipeWire: CPU
// per written capture, the CPU of an open stream between ticks, and resident
// memory over many ticks. run.sh puts the figures beside GStreamer's.
//
// usage: bench_portal record DIR SECONDS INTERVAL   recording for SECONDS
//        bench_portal stream DIR SECONDS            session open, no ticks
//        bench_portal ticks DIR COUNT               COUNT grabs and saves
//        bench_portal unchanged DIR COUNT COMMANDS  COUNT captures of a screen
//                                                   changed before each, then
//                                                   COUNT of a still one
//        (COMMANDS: the stand-in's standard input, a FIFO, to draw on it)
// Figures go to standard error as "name value" lines; log lines to stdout.
#include "capture/Surface.h"
#include "capture/portal/PipeWireStream.h"
#include "capture/portal/PortalCaptureSource.h"
#include "foundation/Bookmark.h"
#include "foundation/Preferences.h"
#include "store/PersistenceController.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <QDirIterator>
#include <QFileInfo>

#include <cstdio>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrova;

namespace {

double cpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

long residentKb() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLong() * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Runs the event loop for `ms` without waking up in between (QTest::qWait
// polls every few milliseconds, which would be counted as Kestrova's CPU).
void idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Bytes the files under `folder` take on disk, each file shared by several
// names counted once.
double diskBytes(const QString &folder) {
    std::set<ino_t> seen;
    double bytes = 0;
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        struct stat info {};
        if (::stat(QFile::encodeName(files.next()).constData(), &info) == 0 &&
            seen.insert(info.st_ino).second)
            bytes += double(info.st_blocks) * 512;
    }
    return bytes;
}

void figure(const char *name, double value) {
    std::fprintf(stderr, "%s %.3f\n", name, value);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_portal record|stream|ticks DIR N [INTERVAL]\n");
        return 2;
    }
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString dir = QString::fromLocal8Bit(argv[2]);
    const double amount = QString::fromLocal8Bit(argv[3]).toDouble();
    const double interval = argc > 4 ? QString::fromLocal8Bit(argv[4]).toDouble() : 3;

    QDir().mkpath(dir + QStringLiteral("/work"));
    Preferences preferences(dir + QStringLiteral("/Kestrova.conf"));
    auto bookmark = Bookmark::create(QUrl::fromLocalFile(dir + QStringLiteral("/work")));
    preferences.setValue(prefkeys::workingDirectoryBookmark, std::get<QByteArray>(bookmark));
    auto opened = PersistenceController::open(dir + QStringLiteral("/Tessaly.sqlite"));
    auto store = std::move(opened.value());

    PortalCaptureSource::Options options;
    options.preferences = &preferences;
    options.firstFrameTimeoutMs = 10000;
    auto source = std::make_shared<PortalCaptureSource>(options);
    SurfaceDependencies dependencies;
    dependencies.captureSource = source;
    dependencies.store = store.get();
    dependencies.preferences = &preferences;
    Surface surface(dependencies);
    bool lost = false;
    QObject::connect(&surface, &Surface::stoppedByFailure, [&](const Failure &reason) {
        std::fprintf(stderr, "error %s\n", reason.describe().toLocal8Bit().constData());
        lost = true;
    });

    auto waitForStream = [&] {
        return QTest::qWaitFor(
            [&] { return lost || (source->stream() && source->stream()->waitForFrame(0)); }, 30000);
    };

    if (mode == QLatin1String("record")) {
        const double before = cpuMs();
        surface.start(interval);
        idle(int(amount * 1000));
        surface.stop();
        if (!QTest::qWaitFor([&] { return surface.ticksInFlight() == 0; }, 30000))
            return 1;
        const double used = cpuMs() - before;
        const qint64 captures = store->countSlices(std::nullopt);
        figure("captures", double(captures));
        figure("cpu_ms", used);
        figure("cpu_ms_per_capture", captures > 0 ? used / captures : 0);
        figure("resident_mb", residentKb() / 1024.0);
    } else if (mode == QLatin1String("stream")) {
        // Recording on without a timer: the session and its stream only.
        surface.start(0);
        if (!waitForStream() || lost)
            return 1;
        const double before = cpuMs();
        idle(int(amount * 1000));
        const double used = cpuMs() - before;
        figure("frames_received", source->stream()->statistics().framesReceived);
        figure("stream_cpu_percent", 100.0 * used / (amount * 1000.0));
        surface.stop();
    } else if (mode == QLatin1String("ticks")) {
        surface.start(0);
        if (!waitForStream() || lost)
            return 1;
        auto tick = [&] {
            const GrabResult result = surface.takeScreenshot();
            if (const auto *captured = std::get_if<CapturedScreenshot>(&result))
                (void)store->saveScreenshot(captured->url, captured->time, std::nullopt);
        };
        // The first ticks fill the allocator's and the encoder's caches.
        for (int i = 0; i < 20; ++i)
            tick();
        const long before = residentKb();
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < int(amount); ++i) {
            tick();
            QCoreApplication::processEvents();
        }
        figure("ms_per_tick", double(timer.elapsed()) / amount);
        figure("resident_growth_mb", (residentKb() - before) / 1024.0);
        surface.stop();
    } else if (mode == QLatin1String("unchanged")) {
        if (argc < 5)
            return 2;
        QFile commands(QString::fromLocal8Bit(argv[4]));
        if (!commands.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return 2;
        const auto draw = [&](int picture) {
            commands.write(QByteArray("draw ") + QByteArray::number(picture) + '\n');
        };
        surface.start(0);
        if (!QTest::qWaitFor([&] { return lost || source->stream(); }, 30000) || lost)
            return 1;
        const std::shared_ptr<PipeWireStream> stream = source->stream();
        // Drawn on until the picture arrives, and whenever asked to change.
        const auto drawn = [&](int picture) {
            const int before = stream->statistics().framesReceived;
            return QTest::qWaitFor(
                [&] {
                    if (stream->statistics().framesReceived > before)
                        return true;
                    draw(picture);
                    idle(100);
                    return false;
                },
                30000);
        };
        // Only the tick is measured, not the waits for the stand-in; the
        // capture file apart from the index row, which costs the same
        // whatever the screen showed.
        double tickMs = 0, fileMs = 0;
        const auto tick = [&] {
            const double before = cpuMs();
            const GrabResult result = surface.takeScreenshot();
            const double written = cpuMs();
            if (const auto *captured = std::get_if<CapturedScreenshot>(&result))
                (void)store->saveScreenshot(captured->url, captured->time, std::nullopt);
            tickMs += cpuMs() - before;
            fileMs += written - before;
            QCoreApplication::processEvents();
        };
        if (!drawn(0))
            return 1;
        for (int i = 0; i < 5; ++i) // the encoder's and the allocator's caches
            tick();
        const int count = int(amount);
        tickMs = fileMs = 0;
        for (int i = 0; i < count; ++i) {
            // Four pictures in turn: each capture differs from the one before.
            if (!drawn((i + 1) % 4))
                return 1;
            tick();
        }
        const double changedMs = tickMs / count, changedFileMs = fileMs / count;
        const QString captures = dir + QStringLiteral("/work");
        const double filesBefore = diskBytes(captures);
        tickMs = fileMs = 0;
        for (int i = 0; i < count; ++i)
            tick();
        const double stillMs = tickMs / count, stillFileMs = fileMs / count;
        figure("changed_cpu_ms_per_capture", changedMs);
        figure("still_cpu_ms_per_capture", stillMs);
        figure("still_over_changed", changedMs > 0 ? stillMs / changedMs : 0);
        figure("changed_file_cpu_ms_per_capture", changedFileMs);
        figure("still_file_cpu_ms_per_capture", stillFileMs);
        figure("still_file_bytes_per_capture", (diskBytes(captures) - filesBefore) / count);
        figure("captures", double(store->countSlices(std::nullopt)));
        surface.stop();
    } else {
        return 2;
    }
    return lost ? 1 : 0;
}
