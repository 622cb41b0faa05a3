// Launcher search benchmark: see run.sh.
#include "BenchSupport.h"

#include "foundation/DesktopIds.h"
#include "launcher/IconData.h"
#include "store/Sqlite.h"

#include <QBuffer>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <cstdio>

using namespace kestrova;

namespace {

double msSince(const QElapsedTimer &timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// `kestrova search-provider` as the bus would start it, with the user's
// folders of `home`; answers once it holds its name.
bool startProvider(QProcess &provider, const QString &kestrova, const QString &home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", home + "/data");
    environment.insert("XDG_CONFIG_HOME", home + "/config");
    provider.setProcessEnvironment(environment);
    provider.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    provider.start(kestrova, {"search-provider", "--idle-seconds", "600"});
    if (!provider.waitForStarted(10000))
        return false;
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    QElapsedTimer waited;
    waited.start();
    while (!bus->isServiceRegistered(desktopids::launcherService).value()) {
        if (waited.elapsed() > 20000 || provider.state() == QProcess::NotRunning)
            return false;
        QThread::msleep(5);
    }
    return true;
}

void stopProvider(QProcess &provider) {
    provider.terminate();
    if (!provider.waitForFinished(10000))
        provider.kill();
    provider.waitForFinished(10000);
}

QDBusMessage ask(const QString &method, const QVariantList &arguments) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(desktopids::launcherService, desktopids::searchProviderPath,
                                       "org.gnome.Shell.SearchProvider2", method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 30000);
}

// A full-HD screen of text, as a capture of an editor would look.
QByteArray screenJpeg(QRandomGenerator &random) {
    QImage screen(1920, 1080, QImage::Format_RGB32);
    screen.fill(QColor(30, 30, 36));
    QPainter painter(&screen);
    painter.setPen(QColor(220, 220, 210));
    painter.setFont(QFont("DejaVu Sans Mono", 13));
    for (int y = 24; y < 1080; y += 22)
        painter.drawText(16, y,
                         QString("%1  request timeout on server %2 after %3 ms")
                             .arg(y)
                             .arg(random.bounded(1000))
                             .arg(random.bounded(5000)));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    screen.save(&buffer, "JPEG", 85);
    return bytes;
}

} // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: bench_launcher STORE KESTROVA WORK\n");
        return 2;
    }
    const QString storePath = arguments[1], kestrova = arguments[2], work = arguments[3];
    if (!QDBusConnection::sessionBus().isConnected()) {
        std::fprintf(stderr, "bench_launcher: no session bus\n");
        return 1;
    }
    // The provider reads the store where the app keeps it.
    const QString home = work + "/home";
    QDir().mkpath(home + "/data/Kestrova");
    QFile::remove(home + "/data/Kestrova/Tessaly.sqlite");
    QFile::link(storePath, home + "/data/Kestrova/Tessaly.sqlite");
    QDir().mkpath(home + "/shots");
    {
        QProcess folder;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", home + "/data");
        environment.insert("XDG_CONFIG_HOME", home + "/config");
        folder.setProcessEnvironment(environment);
        folder.start(kestrova, {"folder", home + "/shots"});
        if (!folder.waitForFinished(30000) || folder.exitCode() != 0) {
            std::fprintf(stderr, "bench_launcher: could not choose a folder\n");
            return 1;
        }
    }

    // Phrases a person would look for: two words of a stored line.
    sqlite3 *raw = nullptr;
    sqlite3_open_v2(QFile::encodeName(storePath).constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite::DatabaseHandle db(raw);
    QStringList phrases;
    {
        sqlite::Statement count(db.get(), "SELECT count(*), (SELECT count(*) FROM tag) FROM slice");
        count.step();
        std::fprintf(stderr, "launcher search over %lld captures (%lld lines)\n",
                     static_cast<long long>(count.int64(0)),
                     static_cast<long long>(count.int64(1)));
        sqlite::Statement pick(db.get(), "SELECT text FROM tag WHERE rowid >= ?1 ORDER BY rowid "
                                         "LIMIT 1");
        sqlite::Statement last(db.get(), "SELECT max(rowid) FROM tag");
        last.step();
        const qint64 maxRow = last.int64(0);
        QRandomGenerator random(27);
        while (phrases.size() < 40) {
            pick.reset();
            pick.bind(1, qint64(random.bounded(double(maxRow))));
            if (pick.step() != SQLITE_ROW)
                continue;
            const QStringList words = pick.text(0).split(' ', Qt::SkipEmptyParts);
            if (words.size() >= 2)
                phrases << words.mid(random.bounded(int(words.size()) - 1), 2).join(' ');
        }
    }

    QProcess provider;
    if (!startProvider(provider, kestrova, home)) {
        std::fprintf(stderr, "bench_launcher: the provider did not start\n");
        return 1;
    }
    // The overview's first question to a provider just started by the bus:
    // the index is opened then.
    QElapsedTimer timer;
    timer.start();
    const QDBusMessage first = ask("GetInitialResultSet", {phrases.first().split(' ').mid(0, 1)});
    const double coldMs = msSince(timer);
    std::fprintf(stderr, "  first answer of a provider just started   %8.2f ms (%lld ids)\n",
                 coldMs, static_cast<long long>(first.arguments().value(0).toStringList().size()));

    // Typed letter by letter from the second letter, as the overview asks:
    // the first keystroke a new search, each further one a subsearch, each
    // answer followed by the metas of the results shown.
    std::vector<double> results, shown, terminal;
    int keystroke = 0;
    for (const QString &phrase : phrases) {
        QStringList previous;
        for (int length = 2; length <= phrase.size(); ++length) {
            const QStringList terms = phrase.left(length).split(' ', Qt::SkipEmptyParts);
            timer.restart();
            const QDBusMessage reply = previous.isEmpty()
                                           ? ask("GetInitialResultSet", {terms})
                                           : ask("GetSubsearchResultSet", {previous, terms});
            results.push_back(msSince(timer));
            previous = reply.arguments().value(0).toStringList();
            ask("GetResultMetas", {previous.mid(0, 5)});
            shown.push_back(msSince(timer));
            // What a user would otherwise run: the terminal search, as a
            // process, for every fourth keystroke.
            if (keystroke++ % 4 == 0) {
                QProcess search;
                QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
                environment.insert("XDG_DATA_HOME", home + "/data");
                environment.insert("XDG_CONFIG_HOME", home + "/config");
                search.setProcessEnvironment(environment);
                timer.restart();
                search.start(kestrova,
                             QStringList{"search"} + terms + QStringList{"--limit", "20"});
                search.waitForFinished(60000);
                terminal.push_back(msSince(timer));
            }
        }
    }
    stopProvider(provider);
    const bench::Stats resultStats = bench::stats(results);
    const bench::Stats shownStats = bench::stats(shown);
    const bench::Stats terminalStats = bench::stats(terminal);
    bench::printStats("  result ids per keystroke (D-Bus round trip)", resultStats);
    bench::printStats("  ids and metas of the first 5", shownStats);
    bench::printStats("  kestrova search --limit 20 (a process)", terminalStats);
    std::fprintf(stderr, "  %zu keystrokes; provider / terminal search, medians: %.3f\n",
                 results.size(), resultStats.medianMs / terminalStats.medianMs);

    // No capture folder chosen: nothing, without opening the index.
    const QString bare = work + "/bare";
    QDir().mkpath(bare + "/data/Kestrova");
    QFile::link(storePath, bare + "/data/Kestrova/Tessaly.sqlite");
    if (!startProvider(provider, kestrova, bare)) {
        std::fprintf(stderr, "bench_launcher: the provider did not start\n");
        return 1;
    }
    std::vector<double> nothing;
    for (const QString &phrase : phrases) {
        timer.restart();
        ask("GetInitialResultSet", {phrase.split(' ')});
        nothing.push_back(msSince(timer));
    }
    stopProvider(provider);
    bench::printStats("  no folder chosen: an empty answer", bench::stats(nothing));

    // The thumbnail of one full-HD capture, as GetResultMetas makes it.
    QRandomGenerator random(7);
    const QByteArray jpeg = screenJpeg(random);
    std::vector<double> thumbnails;
    for (int i = 0; i < 30; ++i) {
        timer.restart();
        const Result<launcher::IconData> icon = launcher::thumbnailOf(jpeg, 96);
        thumbnails.push_back(msSince(timer));
        if (!icon)
            return 1;
    }
    bench::printStats("  thumbnail of a 1920x1080 capture", bench::stats(thumbnails));
    return 0;
}
