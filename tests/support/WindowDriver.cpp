// A stand-in application for tests on a private X server (or, with
// QT_QPA_PLATFORM=wayland, a Wayland compositor): one top-level
// window with the class, title, text, colours and place it is given on the
// command line, run as a process of its own (so its _NET_WM_PID is not the
// test's). It prints "shown <window id>" once the window is on screen and
// lives until its standard input closes.
//
//   kestrova_window_driver --class Notes --caption "Notes" --text "hello"
//                          --place 40,60,600,300 [--paper "#ffffff"]
//                          [--ink "#000000"] [--pixel-size 28]
//
// (Not -geometry, -title or -background: QApplication takes those for itself.)
#include <QApplication>
#include <QCommandLineParser>
#include <QLabel>
#include <QSocketNotifier>
#include <QTest>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    // The class must be known before the first window is made: it becomes
    // WM_CLASS then.
    QString className = QStringLiteral("WindowDriver");
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--class") == 0)
            className = QString::fromLocal8Bit(argv[i + 1]);
    }
    QCoreApplication::setApplicationName(className);
    // On Wayland the class is the app_id, which the desktop names the
    // application by.
    QGuiApplication::setDesktopFileName(className);
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"class", "WM_CLASS class", "name"},
                       {"caption", "window title", "text"},
                       {"text", "what the window shows", "text"},
                       {"place", "x,y,width,height", "rect"},
                       {"paper", "colour", "colour", "#ffffff"},
                       {"ink", "colour", "colour", "#101010"},
                       {"pixel-size", "pixels", "size", "28"}});
    parser.process(app);

    QLabel window;
    window.setText(parser.value("text"));
    window.setWindowTitle(parser.value("caption"));
    window.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    window.setMargin(16);
    window.setWordWrap(true);
    window.setStyleSheet(QStringLiteral("background: %1; color: %2;")
                             .arg(parser.value("paper"), parser.value("ink")));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(parser.value("pixel-size").toInt());
    window.setFont(font);
    const QStringList geometry = parser.value("place").split(',');
    if (geometry.size() == 4)
        window.setGeometry(geometry[0].toInt(), geometry[1].toInt(), geometry[2].toInt(),
                           geometry[3].toInt());
    window.show();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    // Announced once exposed and painted, so a grab that follows sees the text.
    if (!QTest::qWaitForWindowExposed(&window, 20000))
        return 1;
    window.repaint();
    QCoreApplication::processEvents();
    std::printf("shown %llu\n", static_cast<unsigned long long>(window.winId()));
    std::fflush(stdout);
    return app.exec();
}
