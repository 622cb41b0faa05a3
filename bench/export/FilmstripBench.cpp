// Times the filmstrip stage alone: N identical blue frames at the size of one
// screenshot. Prints "FRAMES SECONDS BYTES".
//
// Usage: kestrova_bench_filmstrip SCREENSHOT.jpg FRAMES FOLDER
#include "export/FilmstripWriter.h"
#include "foundation/ConstructionError.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fputs("usage: kestrova_bench_filmstrip SCREENSHOT.jpg FRAMES FOLDER\n", stderr);
        return 2;
    }
    const QUrl screenshot = QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1]));
    const std::vector<QUrl> urls(std::size_t(QString::fromLatin1(argv[2]).toLongLong()),
                                 screenshot);
    const QUrl folder = QUrl::fromLocalFile(QString::fromLocal8Bit(argv[3]));
    QElapsedTimer timer;
    timer.start();
    QString path;
    const auto written = kestrova::writeFilmstrip(
        kestrova::RgbaColor{0, 0, 1, 1}, urls, folder,
        [&](const QUrl &url, kestrova::FilmstripClaim) { path = url.toLocalFile(); });
    if (!written) {
        std::fputs("the filmstrip could not be written\n", stderr);
        return 1;
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::fprintf(stderr, "%zu %.3f %lld\n", urls.size(), seconds,
                 static_cast<long long>(QFileInfo(path).size()));
    return 0;
}
