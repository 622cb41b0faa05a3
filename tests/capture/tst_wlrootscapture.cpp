// The wlroots backend against a real compositor: sway, headless, started by
// scripts/with-sway-session.sh as an unprivileged user. Its pictures are
// checked against grim's, the screenshot tool of such desktops.
#include "CaptureWorkspace.h"
#include "LogRecorder.h"
#include "capture/CaptureBackend.h"
#include "capture/DesktopLayout.h"
#include "capture/RecordingGate.h"
#include "capture/Surface.h"
#include "capture/wlroots/OutputPicture.h"
#include "capture/wlroots/WlrootsCaptureSource.h"
#include "capture/wlroots/WlrootsFocusedApplication.h"
#include "foundation/WorkingDirectory.h"
#include "store/PersistenceController.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <csignal>
#include <thread>

using namespace kestrova;
using namespace kestrova::test;

namespace {

bool swayRuns() {
    return qEnvironmentVariableIsSet("SWAYSOCK");
}

// swaymsg COMMAND...; its standard output, or nothing when it failed.
std::optional<QByteArray> swaymsg(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("swaymsg"), arguments);
    if (!process.waitForFinished(20000) || process.exitCode() != 0) {
        qWarning() << "swaymsg" << arguments << process.readAllStandardError()
                   << process.readAllStandardOutput();
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

// The outputs sway has, by name: where it put them.
std::map<QString, QRect> swayOutputs() {
    std::map<QString, QRect> outputs;
    const auto listed = swaymsg({QStringLiteral("-t"), QStringLiteral("get_outputs")});
    if (!listed)
        return outputs;
    for (const QJsonValue &value : QJsonDocument::fromJson(*listed).array()) {
        const QJsonObject output = value.toObject();
        if (!output.value(QStringLiteral("active")).toBool())
            continue;
        const QJsonObject rect = output.value(QStringLiteral("rect")).toObject();
        outputs[output.value(QStringLiteral("name")).toString()] =
            QRect(rect.value(QStringLiteral("x")).toInt(), rect.value(QStringLiteral("y")).toInt(),
                  rect.value(QStringLiteral("width")).toInt(),
                  rect.value(QStringLiteral("height")).toInt());
    }
    return outputs;
}

// What grim reads of `output`, as the reference.
QImage grim(const QString &output) {
    QProcess process;
    process.start(QStringLiteral("grim"), {QStringLiteral("-o"), output, QStringLiteral("-")});
    if (!process.waitForFinished(20000) || process.exitCode() != 0) {
        qWarning() << "grim" << process.readAllStandardError();
        return {};
    }
    return QImage::fromData(process.readAllStandardOutput(), "PNG")
        .convertToFormat(QImage::Format_RGB32);
}

QImage imageOf(const Frame &frame) {
    const QImage::Format format =
        frame.layout == PixelLayout::bgrx ? QImage::Format_RGB32 : QImage::Format_RGBX8888;
    return QImage(frame.pixels, frame.width, frame.height, frame.strideBytes, format)
        .convertToFormat(QImage::Format_RGB32);
}

// Peak signal-to-noise ratio in dB over the three colours; 100 for equal
// pictures, 0 for pictures of different sizes.
double psnr(const QImage &a, const QImage &b) {
    if (a.size() != b.size() || a.isNull())
        return 0;
    double squares = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto *left = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *right = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int dr = qRed(left[x]) - qRed(right[x]);
            const int dg = qGreen(left[x]) - qGreen(right[x]);
            const int db = qBlue(left[x]) - qBlue(right[x]);
            squares += dr * dr + dg * dg + db * db;
        }
    }
    if (squares == 0)
        return 100;
    const double mse = squares / (3.0 * a.width() * a.height());
    return 10 * std::log10(255.0 * 255.0 / mse);
}

// A picture with something in every part that a shifted, flipped, scaled or
// colour-swapped copy would get wrong: a gradient per channel, stripes one
// pixel wide, and a block of each primary colour in a different corner.
QImage knownPicture(QSize size, int seed) {
    QImage picture(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgb((x * 255 / size.width() + seed * 40) % 256, y * 255 / size.height(),
                           ((x / 7 + y / 5) % 2) * 160 + seed * 30);
    }
    QPainter painter(&picture);
    painter.fillRect(QRect(0, 0, 200, 120), Qt::red);
    painter.fillRect(QRect(size.width() - 200, 0, 200, 120), Qt::green);
    painter.fillRect(QRect(0, size.height() - 120, 200, 120), Qt::blue);
    for (int x = size.width() / 2; x < size.width() / 2 + 300; x += 2)
        painter.fillRect(QRect(x, size.height() / 2, 1, 200), Qt::white);
    return picture;
}

} // namespace

class TestWlrootsCapture : public CaptureWorkspace {
    Q_OBJECT

    // Shows `picture` as the background of `output` and waits until grim
    // reads it there.
    bool show(const QString &output, const QImage &picture, const QString &name) {
        const QString path = QDir(qEnvironmentVariable("KESTROVA_SWAY_PICTURES"))
                                 .filePath(name + QStringLiteral(".png"));
        if (!picture.save(path, "PNG"))
            return false;
        // The compositor's user reads it; it shows nothing of anyone's.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                        QFile::ReadOther);
        if (!swaymsg({QStringLiteral("output"), output, QStringLiteral("bg"), path,
                      QStringLiteral("fill")}))
            return false;
        return QTest::qWaitFor([&] { return psnr(grim(output), picture) >= 35; }, 20000);
    }

    static bool drained(Surface &surface) {
        return QTest::qWaitFor([&] { return surface.ticksInFlight() == 0; }, 10000);
    }

    // A window of its own process with the app_id `appId`; lives until the
    // QProcess goes.
    std::unique_ptr<QProcess> openWindow(const QString &appId) {
        auto window = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        environment.remove(QStringLiteral("DISPLAY"));
        window->setProcessEnvironment(environment);
        window->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        window->start(QStringLiteral(KESTROVA_WINDOW_DRIVER),
                      {"--class", appId, "--caption", appId, "--text", appId});
        if (!window->waitForStarted(10000) || !window->waitForReadyRead(20000))
            return nullptr;
        return window;
    }

private slots:
    void initTestCase() {
        if (!swayRuns())
            QSKIP("needs sway: run through scripts/with-sway-session.sh");
    }

    void init() { QVERIFY(prepareWorkspace({.store = true})); }

    // The loader sees that this compositor copies its outputs itself.
    void loaderPicksScreenCopy() {
        auto choice = chooseCaptureBackend(QProcessEnvironment::systemEnvironment());
        QVERIFY(choice);
        QCOMPARE(choice->kind, CaptureBackendKind::wlroots);
        QCOMPARE(choice->reason,
                 QStringLiteral("the compositor offers wlroots screen copy (WAYLAND_DISPLAY=%1)")
                     .arg(qEnvironmentVariable("WAYLAND_DISPLAY")));
        WlrootsCaptureSource source;
        QCOMPARE(source.unreachable(), std::nullopt);

        // A socket nobody answers at is asked, and the portal is left.
        QProcessEnvironment gone;
        gone.insert(QStringLiteral("WAYLAND_DISPLAY"), m_root.filePath(QStringLiteral("gone-0")));
        choice = chooseCaptureBackend(gone);
        QVERIFY(choice);
        QCOMPARE(choice->kind, CaptureBackendKind::portal);
    }

    // No compositor where the source looks: every call says so, and
    // `kestrova record --backend wlroots` refuses to start with why.
    void noCompositorIsTold() {
        const QString socket = m_root.filePath(QStringLiteral("nobody-0"));
        WlrootsCaptureSource source(QFile::encodeName(socket));
        const std::optional<Failure> unreachable = source.unreachable();
        QVERIFY(unreachable);
        QCOMPARE(unreachable->message,
                 QStringLiteral("The screen can’t be captured: no Wayland compositor answers."));
        QVERIFY2(unreachable->detail.contains(socket), qPrintable(unreachable->describe()));
        const auto listed = source.activeDisplays();
        QVERIFY(std::holds_alternative<DisplayListError>(listed));
        QVERIFY(std::get<DisplayListError>(listed).description.contains(socket));
        QCOMPARE(source.image(kestrova::Display{QStringLiteral("HEADLESS-1"), {}}), std::nullopt);
        QVERIFY(!source.unchangedSince(kestrova::Display{QStringLiteral("HEADLESS-1"), {}}, 1));
        WlrootsFocusedApplication focus(QFile::encodeName(socket));
        QCOMPARE(focus.focusedApplication(), std::nullopt);

        // Recording turned on there ends at once, saying why.
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        SurfaceDependencies dependencies;
        dependencies.captureSource =
            std::make_shared<WlrootsCaptureSource>(QFile::encodeName(socket));
        dependencies.focusedApplication =
            std::make_shared<WlrootsFocusedApplication>(QFile::encodeName(socket));
        dependencies.store = m_store.get();
        dependencies.preferences = m_preferences.get();
        Surface surface(dependencies);
        QSignalSpy stopped(&surface, &Surface::stoppedByFailure);
        surface.start(1);
        QVERIFY(stopped.wait(15000));
        const Failure reason = stopped.at(0).at(0).value<Failure>();
        QCOMPARE(reason.message, QStringLiteral("Kestrova can’t reach the Wayland compositor, so "
                                                "recording is off. Captures already taken are "
                                                "kept; turn recording on again to restart it."));
        QVERIFY(!surface.isOn());
        QVERIFY(drained(surface));

        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
        QVERIFY(prepareCommandHome(home, environment, QStringLiteral(KESTROVA_COMMAND_DRIVER)));
        QProcess record;
        record.setProcessEnvironment(environment);
        record.start(QStringLiteral(KESTROVA_COMMAND_DRIVER), {"record", "--backend", "wlroots"});
        QVERIFY(record.waitForFinished(20000));
        QCOMPARE(record.exitCode(), 1);
        const QString errors = QString::fromLocal8Bit(record.readAllStandardError());
        QVERIFY2(errors.contains(QStringLiteral("not recording: The screen can’t be captured: no "
                                                "Wayland compositor answers.")),
                 qPrintable(errors));
    }

    void copiesTheOutputAsGrimDoes() {
        const QImage picture = knownPicture(QSize(1920, 1080), 0);
        QVERIFY(show(QStringLiteral("HEADLESS-1"), picture, QStringLiteral("first")));

        WlrootsCaptureSource source;
        auto listed = source.activeDisplays();
        QVERIFY(std::holds_alternative<std::vector<kestrova::Display>>(listed));
        const auto displays = std::get<std::vector<kestrova::Display>>(listed);
        QCOMPARE(displays.size(), std::size_t(1));
        QCOMPARE(displays.front().name, QStringLiteral("HEADLESS-1"));
        QCOMPARE(displays.front().geometry, QRect(0, 0, 1920, 1080));

        const std::optional<Frame> frame = source.image(displays.front());
        QVERIFY(frame && frame->isValid());
        QVERIFY(frame->serial != 0);
        const QImage captured = imageOf(*frame);
        const double againstGrim = psnr(captured, grim(QStringLiteral("HEADLESS-1")));
        QVERIFY2(againstGrim >= 35, qPrintable(QString::number(againstGrim)));
        QVERIFY(psnr(captured, picture) >= 35);

        // Two ticks at once on one connection, each keeping its pictures:
        // every copy completes and every picture is whole.
        std::vector<Frame> kept[2];
        std::thread ticks[2];
        for (int t = 0; t < 2; ++t)
            ticks[t] = std::thread([&, t] {
                for (int i = 0; i < 4; ++i)
                    if (std::optional<Frame> next = source.image(displays.front()))
                        kept[t].push_back(std::move(*next));
            });
        for (std::thread &tick : ticks)
            tick.join();
        for (const auto &frames : kept) {
            QCOMPARE(frames.size(), std::size_t(4));
            for (const Frame &kept : frames)
                QVERIFY(psnr(imageOf(kept), picture) >= 35);
        }
    }

    // Each output is listed where the compositor placed it and copied on
    // its own; a grab of one that is gone fails and says so.
    void twoOutputs() {
        const auto before = swayOutputs();
        QVERIFY(swaymsg({QStringLiteral("create_output")}));
        QString second;
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (const auto &[name, rect] : swayOutputs())
                    if (!before.count(name))
                        second = name;
                return !second.isEmpty();
            },
            10000));
        QVERIFY(swaymsg({QStringLiteral("output"), second, QStringLiteral("resolution"),
                         QStringLiteral("1280x720"), QStringLiteral("position"),
                         QStringLiteral("1920"), QStringLiteral("200")}));
        const QImage first = knownPicture(QSize(1920, 1080), 1);
        const QImage other = knownPicture(QSize(1280, 720), 2);
        QVERIFY(show(QStringLiteral("HEADLESS-1"), first, QStringLiteral("left")));
        QVERIFY(show(second, other, QStringLiteral("right")));

        WlrootsCaptureSource source;
        auto listed = source.activeDisplays();
        QVERIFY(std::holds_alternative<std::vector<kestrova::Display>>(listed));
        const auto displays = std::get<std::vector<kestrova::Display>>(listed);
        QCOMPARE(displays.size(), std::size_t(2));
        QCOMPARE(displays[0].name, QStringLiteral("HEADLESS-1"));
        QCOMPARE(displays[0].geometry, QRect(0, 0, 1920, 1080));
        QCOMPARE(displays[1].name, second);
        QCOMPARE(displays[1].geometry, QRect(1920, 200, 1280, 720));
        for (const auto &[display, picture] :
             {std::pair{displays[0], first}, std::pair{displays[1], other}}) {
            const std::optional<Frame> frame = source.image(display);
            QVERIFY(frame);
            const QImage captured = imageOf(*frame);
            QCOMPARE(captured.size(), picture.size());
            QVERIFY2(psnr(captured, grim(display.name)) >= 35, qPrintable(display.name));
            QVERIFY2(psnr(captured, picture) >= 35, qPrintable(display.name));
        }

        // All of them in one picture, each where it lies, the gap beside
        // the smaller one painted; then still-screen detection for the
        // whole, until one output changes.
        const std::optional<Frame> whole = source.desktopImage(displays);
        QVERIFY(whole);
        const QImage desktop = imageOf(*whole);
        QCOMPARE(desktop.size(), QSize(3200, 1080));
        QVERIFY(psnr(desktop.copy(0, 0, 1920, 1080), grim(QStringLiteral("HEADLESS-1"))) >= 35);
        QVERIFY(psnr(desktop.copy(1920, 200, 1280, 720), grim(second)) >= 35);
        QCOMPARE(desktop.pixel(2500, 100),
                 qRgb(desktoplayout::gapByte, desktoplayout::gapByte, desktoplayout::gapByte));
        const kestrova::Display area = desktoplayout::desktopOf(displays);
        const std::optional<Frame> again = source.desktopImage(displays);
        QVERIFY(again && again->serial != 0);
        QVERIFY(source.unchangedSince(area, again->serial));
        // Asked for another area (a display was added since), it cannot tell.
        QVERIFY(!source.unchangedSince(
            kestrova::Display{QStringLiteral("desktop"), QRect(0, 0, 3200, 1200)}, again->serial));
        QVERIFY(show(second, knownPicture(QSize(1280, 720), 6), QStringLiteral("right-changed")));
        QVERIFY(!source.unchangedSince(area, again->serial));

        // An output that is no longer there (sway 1.7 cannot unplug or
        // disable a headless one, so one that never was stands in for it).
        LogRecorder log;
        QCOMPARE(
            source.image(kestrova::Display{QStringLiteral("HEADLESS-9"), QRect(3200, 0, 640, 480)}),
            std::nullopt);
        QVERIFY2(log.contains(QStringLiteral("error: the output HEADLESS-9 is gone")),
                 qPrintable(log.lines().join('\n')));
        // The others go on as before.
        QVERIFY(source.image(displays[0]));
    }

    // An output turned or mirrored (a monitor on its side) gives the
    // picture as people see it, as grim does, at its turned size.
    void turnedOutput_data() {
        QTest::addColumn<QString>("transform");
        QTest::addColumn<QSize>("size");
        for (const char *transform :
             {"90", "180", "270", "flipped", "flipped-90", "flipped-180", "flipped-270"}) {
            const bool quarter =
                QByteArray(transform).endsWith("90") || QByteArray(transform).endsWith("270");
            QTest::newRow(transform) << QString::fromLatin1(transform)
                                     << (quarter ? QSize(1080, 1920) : QSize(1920, 1080));
        }
    }
    void turnedOutput() {
        QFETCH(QString, transform);
        QFETCH(QSize, size);
        const QString output = QStringLiteral("HEADLESS-1");
        QVERIFY(
            swaymsg({QStringLiteral("output"), output, QStringLiteral("transform"), transform}));
        const auto upright = qScopeGuard([&] {
            swaymsg({QStringLiteral("output"), output, QStringLiteral("transform"),
                     QStringLiteral("normal")});
        });
        const QImage picture = knownPicture(size, 5);
        QVERIFY(show(output, picture, QStringLiteral("turned")));
        WlrootsCaptureSource source;
        auto listed = source.activeDisplays();
        QVERIFY(std::holds_alternative<std::vector<kestrova::Display>>(listed));
        const auto displays = std::get<std::vector<kestrova::Display>>(listed);
        const auto display = std::find_if(displays.begin(), displays.end(),
                                          [&](const auto &d) { return d.name == output; });
        QVERIFY(display != displays.end());
        QCOMPARE(display->geometry.size(), size);
        const std::optional<Frame> frame = source.image(*display);
        QVERIFY(frame);
        const QImage captured = imageOf(*frame);
        QCOMPARE(captured.size(), size);
        const double againstGrim = psnr(captured, grim(output));
        QVERIFY2(againstGrim >= 35, qPrintable(QString::number(againstGrim)));
    }

    // Outputs scaled for a dense screen: laid out in the compositor's
    // units, listed in pixels, so that each output's pixels fit beside
    // the others'.
    void scaledOutputs() {
        const QString output = QStringLiteral("HEADLESS-1");
        QVERIFY(swaymsg(
            {QStringLiteral("output"), output, QStringLiteral("scale"), QStringLiteral("2")}));
        const auto unscaled = qScopeGuard([&] {
            swaymsg(
                {QStringLiteral("output"), output, QStringLiteral("scale"), QStringLiteral("1")});
        });
        WlrootsCaptureSource source;
        // sway lays the 1920x1080 output out as 960x540 units at 0,0.
        QVERIFY(QTest::qWaitFor([&] { return swayOutputs()[output].width() == 960; }, 10000));
        const auto displays = source.activeDisplays();
        QVERIFY(std::holds_alternative<std::vector<kestrova::Display>>(displays));
        std::map<QString, QRect> listed;
        for (const auto &display : std::get<std::vector<kestrova::Display>>(displays))
            listed[display.name] = display.geometry;
        QCOMPARE(listed[output], QRect(0, 0, 1920, 1080));
        for (const auto &[name, rect] : swayOutputs()) {
            if (name == output)
                continue;
            // Scaled by 2 like the dense one, at its own size in pixels.
            QCOMPARE(listed[name].topLeft(), rect.topLeft() * 2);
            QCOMPARE(listed[name].size(), rect.size());
        }
        const std::optional<Frame> frame = source.image(kestrova::Display{output, listed[output]});
        QVERIFY(frame);
        QCOMPARE(QSize(frame->width, frame->height), QSize(1920, 1080));
    }

    // Compositors that draw on a graphics card may send pictures bottom-up
    // (the copy's y_invert flag): turned in place, whole rows with their
    // padding, the middle row of an odd height left where it is.
    void flipsPicturesSentBottomUp_data() {
        QTest::addColumn<int>("height");
        for (int height : {1, 2, 3, 4})
            QTest::addRow("%d rows", height) << height;
    }
    void flipsPicturesSentBottomUp() {
        QFETCH(int, height);
        const int width = 2;
        const int wordsPerRow = width + 1; // one word of padding
        std::vector<std::uint32_t> pixels(std::size_t(wordsPerRow) * height);
        for (int y = 0; y < height; ++y)
            std::fill_n(pixels.begin() + y * wordsPerRow, wordsPerRow, std::uint32_t(y + 1));
        outputpicture::flipRows(reinterpret_cast<uchar *>(pixels.data()), height, wordsPerRow * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < wordsPerRow; ++x)
                QCOMPARE(pixels[std::size_t(y) * wordsPerRow + x], std::uint32_t(height - y));
    }

    // Nothing drawn: the source says so without copying again; once
    // something is drawn it no longer does, and the next copy shows it.
    void stillScreenIsNotCopiedAgain() {
        const QImage before = knownPicture(QSize(1920, 1080), 3);
        const QImage after = knownPicture(QSize(1920, 1080), 4);
        QVERIFY(show(QStringLiteral("HEADLESS-1"), before, QStringLiteral("still")));
        WlrootsCaptureSource source;
        const kestrova::Display screen{QStringLiteral("HEADLESS-1"), QRect(0, 0, 1920, 1080)};
        const std::optional<Frame> first = source.image(screen);
        QVERIFY(first);
        // The first copy cannot vouch for itself: the compositor's damage
        // starts out as the whole output.
        QVERIFY(!source.unchangedSince(screen, first->serial));
        std::optional<Frame> second = source.image(screen);
        QVERIFY(second);
        QVERIFY(psnr(imageOf(*second), before) >= 35);
        QVERIFY(source.unchangedSince(screen, second->serial));
        // Asked again and again, still without a copy.
        const int copies = source.statistics().copies;
        for (int i = 0; i < 3; ++i)
            QVERIFY(source.unchangedSince(screen, second->serial));
        QCOMPARE(source.statistics().copies, copies);
        // Only the newest picture of that output is vouched for.
        QVERIFY(!source.unchangedSince(screen, first->serial));
        QVERIFY(!source.unchangedSince(screen, 0));
        QVERIFY(!source.unchangedSince(kestrova::Display{QStringLiteral("HEADLESS-9"), {}},
                                       second->serial));

        const std::uint64_t serial = second->serial;
        second.reset();
        QVERIFY(show(QStringLiteral("HEADLESS-1"), after, QStringLiteral("changed")));
        QVERIFY(!source.unchangedSince(screen, serial));
        QVERIFY(source.statistics().damageReports > 0);
        // Into the memory of the second picture, which nothing reads any
        // more; the first, still held, keeps what it showed.
        const std::optional<Frame> third = source.image(screen);
        QVERIFY(third);
        QVERIFY(psnr(imageOf(*third), after) >= 35);
        QVERIFY(psnr(imageOf(*first), before) >= 35);
    }

    // The activated window's app_id is the focused application, and an
    // excluded one holds the capture back until it loses the focus.
    void focusedApplicationAndExclusion() {
        auto notes = openWindow(QStringLiteral("kestrova-notes"));
        QVERIFY(notes);
        WlrootsFocusedApplication focus;
        QVERIFY(focus.reportsFocus());
        const auto focused = [&] {
            const auto application = focus.focusedApplication();
            return application ? application->localizedName : QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("kestrova-notes"), 20000);
        auto vault = openWindow(QStringLiteral("kestrova-vault"));
        QVERIFY(vault);
        QTRY_COMPARE_WITH_TIMEOUT(focused(), QStringLiteral("kestrova-vault"), 20000);

        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        m_preferences->setValue(prefkeys::excludedApplications, QStringList{"kestrova-vault"});
        SurfaceDependencies dependencies;
        dependencies.captureSource = std::make_shared<WlrootsCaptureSource>();
        dependencies.focusedApplication = std::make_shared<WlrootsFocusedApplication>();
        dependencies.store = m_store.get();
        dependencies.preferences = m_preferences.get();
        Surface surface(dependencies);
        QList<TickOutcome> outcomes;
        connect(&surface, &Surface::tickOutcome, this,
                [&](const TickOutcome &outcome) { outcomes.append(outcome); });
        surface.start(0.2);
        QTRY_VERIFY_WITH_TIMEOUT(!outcomes.isEmpty(), 20000);
        QCOMPARE(outcomes.front().kind, TickOutcome::Kind::skipped);
        QCOMPARE(outcomes.front().failure.message,
                 QStringLiteral("kestrova-vault is excluded from recording."));
        QVERIFY(QDir(m_folder + "/Kestrova").entryList(QDir::Files).isEmpty());

        // Closing it hands the focus back to the notes, which are recorded.
        vault->closeWriteChannel();
        QVERIFY(vault->waitForFinished(20000));
        QTRY_VERIFY_WITH_TIMEOUT(outcomes.back().kind == TickOutcome::Kind::saved, 20000);
        surface.stop();
        QVERIFY(drained(surface));
        const auto slices =
            m_store->slices(std::nullopt, PersistenceController::Order::newestFirst);
        QVERIFY(!slices.empty());
        QVERIFY(slices.front().metadata);
        QCOMPARE(slices.front().metadata->activeApplication,
                 std::optional<QString>(QStringLiteral("kestrova-notes")));
        notes->closeWriteChannel();
        QVERIFY(notes->waitForFinished(20000));
    }

    // sway goes away while `kestrova record` runs on it: the command ends
    // at once with why and a failure status. Run alone (it ends this
    // session's sway): KESTROVA_TEST_KILL_SWAY=1.
    void recordEndsWhenTheCompositorGoes() {
        if (!qEnvironmentVariableIsSet("KESTROVA_TEST_KILL_SWAY"))
            QSKIP("ends sway; runs as its own test");
        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        QVERIFY(prepareCommandHome(home, environment, QStringLiteral(KESTROVA_COMMAND_DRIVER)));

        // No --backend: the session's compositor decides.
        QProcess record;
        record.setProcessEnvironment(environment);
        record.start(QStringLiteral(KESTROVA_COMMAND_DRIVER),
                     {"record", "--interval", "1", "--verbose"});
        QVERIFY(record.waitForStarted());
        const QString captures = home.filePath(QStringLiteral("work/Kestrova"));
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(captures).entryList(QDir::Files).isEmpty(), 20000);
        QCOMPARE(::kill(pid_t(qEnvironmentVariableIntValue("KESTROVA_SWAY_PID")), SIGKILL), 0);
        QVERIFY(record.waitForFinished(20000));
        const QString output = QString::fromLocal8Bit(record.readAllStandardOutput());
        const QString errors = QString::fromLocal8Bit(record.readAllStandardError());
        QCOMPARE(record.exitStatus(), QProcess::NormalExit);
        QCOMPARE(record.exitCode(), 1);
        QVERIFY2(output.contains(QStringLiteral("Capture backend: wlroots (the compositor offers "
                                                "wlroots screen copy")),
                 qPrintable(output));
        QVERIFY2(errors.contains(QStringLiteral("The Wayland compositor went away, so recording "
                                                "is off.")),
                 qPrintable(errors));
    }
};

QTEST_GUILESS_MAIN(TestWlrootsCapture)
#include "tst_wlrootscapture.moc"
