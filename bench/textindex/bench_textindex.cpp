// Text index benchmark: see run.sh.
#include "store/PersistenceController.h"
#include "textindex/TextIndexer.h"
#include "textindex/TextSearch.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSignalSpy>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

using namespace kestrova;
using namespace kestrova::textindex;

namespace {

const QStringList vocabulary =
    QString(
        "the of and to in is that for it with as was on be by this are from at or an have not "
        "but had they which you were their one all we can her has there been if more when will "
        "would who so no out up into than them about time only new some could these two may first "
        "then do any like my now over such our man me even most made after also did many before "
        "must through back years where much your way well down should because each just those "
        "people how too little state good very make world still own see men work long get here "
        "between both life being under never day same another know while last might us great old "
        "year off come since against go came right used take three server request timeout config "
        "deploy branch commit merge release invoice budget meeting harbour ferry schedule report "
        "customer payment account kernel module parser socket thread buffer cache memory disk "
        "network latency backup archive checksum database query index table column migration")
        .split(' ');

QString sentence(QRandomGenerator &random, int words) {
    QStringList out;
    for (int i = 0; i < words; ++i)
        out << vocabulary[random.bounded(vocabulary.size())];
    return out.join(' ');
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A person's hour at the desk: an editor being typed in, a terminal with
// bursts of output, an article being read and scrolled, a clock in the top
// bar, and long quiet stretches.
class Desk {
public:
    Desk()
        : m_random(42) {
        for (int i = 0; i < 12; ++i)
            m_editor << sentence(m_random, 8);
        m_editor << QString();
        for (int i = 0; i < 6; ++i)
            m_terminal << "$ " + sentence(m_random, 3) << sentence(m_random, 6);
        for (int i = 0; i < 200; ++i)
            m_article << sentence(m_random, 9);
    }

    QImage next(int index, qint64 second) {
        if (index % 20 == 0) {
            const int roll = m_random.bounded(100);
            m_phase = roll < 40   ? Phase::quiet
                      : roll < 70 ? Phase::typing
                      : roll < 85 ? Phase::terminal
                                  : Phase::reading;
        }
        switch (m_phase) {
        case Phase::quiet:
            break;
        case Phase::typing: {
            QString &line = m_editor.last();
            line += sentence(m_random, 1).left(4) + (m_random.bounded(3) == 0 ? " " : "");
            if (line.size() > 60)
                m_editor << QString();
            break;
        }
        case Phase::terminal:
            if (m_random.bounded(4) == 0) {
                m_terminal << "$ " + sentence(m_random, 3);
                for (int i = 0, n = m_random.bounded(1, 6); i < n; ++i)
                    m_terminal << sentence(m_random, 7);
            }
            break;
        case Phase::reading:
            if (index % 4 == 0)
                m_scroll =
                    std::min<int>(m_scroll + m_random.bounded(2, 8), int(m_article.size()) - 20);
            break;
        }
        return render(second);
    }

private:
    enum class Phase { quiet, typing, terminal, reading };

    QImage render(qint64 second) const {
        QImage page(1280, 800, QImage::Format_RGB32);
        page.fill(QColor("#3b4252"));
        QPainter painter(&page);
        painter.fillRect(0, 0, 1280, 28, QColor("#1d1d1d"));
        QFont bar("DejaVu Sans");
        bar.setPixelSize(13);
        painter.setFont(bar);
        painter.setPen(QColor("#eeeeee"));
        painter.drawText(12, 19, "Activities");
        painter.drawText(600, 19, QDateTime::fromSecsSinceEpoch(second).toString("ddd HH:mm"));
        auto window = [&](QRect area, QColor background, QColor ink, const char *family, int size,
                          const QStringList &lines, int first) {
            painter.fillRect(area, background);
            QFont font(family);
            font.setPixelSize(size);
            painter.setFont(font);
            painter.setPen(ink);
            const int step = size + 7;
            int y = area.top() + step;
            for (int i = first; i < lines.size() && y < area.bottom() - 4; ++i, y += step)
                painter.drawText(area.left() + 10, y, lines[i]);
        };
        const int editorRows = 34;
        window(QRect(10, 40, 640, 750), QColor("#ffffff"), QColor("#1e1e1e"), "DejaVu Sans", 14,
               m_editor, std::max<int>(0, m_editor.size() - editorRows));
        window(QRect(660, 40, 610, 360), QColor("#1e1e1e"), QColor("#d0d0d0"), "DejaVu Sans Mono",
               13, m_terminal, std::max<int>(0, m_terminal.size() - 16));
        window(QRect(660, 410, 610, 380), QColor("#fbfaf4"), QColor("#2b2b2b"), "DejaVu Serif", 15,
               m_article, m_scroll);
        return page;
    }

    QRandomGenerator m_random;
    Phase m_phase = Phase::quiet;
    QStringList m_editor, m_terminal, m_article;
    int m_scroll = 0;
};

QSet<QString> wordsOf(const QString &text) {
    QSet<QString> words;
    for (const QString &word : indexWords(text)) {
        if (word.size() >= 2)
            words.insert(word);
    }
    return words;
}

// The indexer's thread asks for the idle scheduling class. What is measured
// here is CPU time, which the class does not change; but on a machine whose
// cores are kept busy by other work an idle thread waits for hours, so the
// benchmark moves it back to the normal class.
void leaveIdleClass() {
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const pid_t tid = task.toInt();
        if (sched_getscheduler(tid) == SCHED_IDLE) {
            sched_param parameters{};
            sched_setscheduler(tid, SCHED_OTHER, &parameters);
            setpriority(PRIO_PROCESS, tid, 0);
        }
    }
}

int hour(const QString &folder, int captures, int cliEvery) {
    const bool normalPriority = qEnvironmentVariableIntValue("KESTROVA_TEXT_IDLE_INDEXER") == 0;
    QDir().mkpath(folder + "/Kestrova");
    const QString storePath = folder + "/Tessaly.sqlite";
    auto opened = PersistenceController::open(storePath);
    if (const QString *error = opened.ok() ? nullptr : &opened.failure().message) {
        std::fprintf(stderr, "store: %s\n", qPrintable(*error));
        return 1;
    }
    auto store = std::move(opened.value());
    Desk desk;
    const qint64 start = 1765965600; // a weekday morning
    std::vector<QString> files;
    for (int i = 0; i < captures; ++i) {
        const qint64 second = start + 3 * i;
        const QString path = QStringLiteral("%1/Kestrova/%2_screen_1.jpg").arg(folder).arg(second);
        desk.next(i, second).save(path, "JPEG", 75);
        (void)store->saveScreenshot(QUrl::fromLocalFile(path), MediaTime{second, 1},
                                    RunningApplication{QStringLiteral("Editor")});
        files.push_back(path);
    }
    auto sizeOf = [&](sqlite3 *db) {
        sqlite::Statement size(db, "SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'tag%' "
                                   "OR name = 'slice_text_unread'");
        return size.isValid() && size.step() == SQLITE_ROW ? size.int64(0) : -1;
    };

    // Kestrova: the indexer as the app runs it, on its own thread.
    const double before = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer wall;
    wall.start();
    {
        TextIndexer indexer(storePath);
        QSignalSpy done(&indexer, &TextIndexer::sliceIndexed);
        indexer.start();
        while (done.size() < captures) {
            done.wait(1000);
            if (normalPriority)
                leaveIdleClass();
        }
        indexer.stop();
    }
    const double kestrovaCpu = cpuSeconds(RUSAGE_SELF) - before;
    const double kestrovaWall = wall.elapsed() / 1000.0;

    // The command, on every cliEvery-th capture; its CPU per capture times
    // the hour's captures is what running it on each would cost.
    sqlite3 *raw = nullptr;
    sqlite3_open(QFile::encodeName(storePath).constData(), &raw);
    sqlite::DatabaseHandle db(raw);
    sqlite::Statement ours(db.get(),
                           "SELECT text FROM tag WHERE first_seen <= ?1 AND last_seen >= ?1");
    double cliCpu = 0;
    int sampled = 0;
    qint64 wanted = 0, found = 0;
    std::vector<double> perCapture;
    for (int i = 0; i < captures; i += cliEvery) {
        const double childBefore = cpuSeconds(RUSAGE_CHILDREN);
        QProcess cli;
        cli.start("tesseract", {files[i], "stdout"});
        cli.waitForFinished(-1);
        cliCpu += cpuSeconds(RUSAGE_CHILDREN) - childBefore;
        ++sampled;
        const QSet<QString> theirs = wordsOf(QString::fromUtf8(cli.readAllStandardOutput()));
        QSet<QString> mine;
        ours.reset();
        ours.bind(1, start + 3 * i);
        while (ours.step() == SQLITE_ROW)
            mine.unite(wordsOf(ours.text(0)));
        const qint64 hit = (theirs & mine).size();
        wanted += theirs.size();
        found += hit;
        if (!theirs.isEmpty())
            perCapture.push_back(double(hit) / theirs.size());
    }
    std::sort(perCapture.begin(), perCapture.end());
    const double cliPerCapture = cliCpu / std::max(sampled, 1);
    const double cliHour = cliPerCapture * captures;
    const qint64 indexBytes = sizeOf(db.get());
    std::fprintf(stderr,
                 "hour of screens: %d captures at 3 s (1280x800), the command run on %d of them; "
                 "indexer at %s priority\n",
                 captures, sampled, normalPriority ? "normal" : "idle");
    std::fprintf(stderr, "  kestrova indexer CPU      %8.1f s  (%.3f s per capture, %.0f s wall)\n",
                 kestrovaCpu, kestrovaCpu / captures, kestrovaWall);
    std::fprintf(stderr,
                 "  tesseract command CPU     %8.1f s  (%.3f s per capture, estimated for all)\n",
                 cliHour, cliPerCapture);
    std::fprintf(stderr, "  CPU ratio kestrova/command  %.3f  (target <= 0.2)\n",
                 kestrovaCpu / cliHour);
    std::fprintf(stderr,
                 "  word recall vs command      %.3f  overall; per capture median %.3f, "
                 "worst %.3f (target >= 0.95)\n",
                 double(found) / std::max<qint64>(wanted, 1),
                 perCapture.empty() ? 0.0 : perCapture[perCapture.size() / 2],
                 perCapture.empty() ? 0.0 : perCapture.front());
    std::fprintf(stderr, "  text index size            %8.0f bytes per capture (target <= 2048)\n",
                 double(indexBytes) / captures);
    return 0;
}

int scale(const QString &storePath, qint64 captures) {
    const bool seeded = QFile::exists(storePath);
    sqlite3 *raw = nullptr;
    sqlite3_open(QFile::encodeName(storePath).constData(), &raw);
    sqlite::DatabaseHandle db(raw);
    sqlite::Statement version(db.get(), "PRAGMA user_version");
    const qint64 versionBefore = version.step() == SQLITE_ROW ? version.int64(0) : 0;
    version = sqlite::Statement();
    // A store seeded by an earlier version is upgraded first, as the app
    // would on its first start; how long that takes is worth knowing.
    QElapsedTimer upgrade;
    upgrade.start();
    auto opened = PersistenceController::open(storePath);
    if (const QString *error = opened.ok() ? nullptr : &opened.failure().message) {
        std::fprintf(stderr, "store: %s\n", qPrintable(*error));
        return 1;
    }
    opened = Failure{};
    if (seeded && versionBefore < PersistenceController::schemaVersion)
        std::fprintf(stderr, "  upgrading the store from schema %lld to %d took %.1f s\n",
                     static_cast<long long>(versionBefore), PersistenceController::schemaVersion,
                     upgrade.elapsed() / 1000.0);
    QRandomGenerator random(7);
    std::vector<QString> lines;
    if (!seeded) {
        QElapsedTimer seeding;
        seeding.start();
        // Each capture brings a few new lines; the rest of its screen is
        // carried over from the capture before, as the indexer stores it.
        sqlite::execute(db.get(), "BEGIN");
        sqlite::Statement slice(
            db.get(), "INSERT INTO slice(id, timestamp, day, text_state) VALUES(?, ?, 'day', 1)");
        sqlite::Statement tag(db.get(),
                              "INSERT INTO tag(id, slice_id, rect, text, first_seen, last_seen) "
                              "VALUES(?, ?, '10,10,300,14', ?, ?, ?)");
        const qint64 first = 1700000000;
        for (qint64 i = 1; i <= captures; ++i) {
            const qint64 second = first + 3 * i;
            slice.reset();
            slice.bind(1, i).bind(2, second);
            slice.step();
            for (int n = 0, count = random.bounded(1, 5); n < count; ++n) {
                tag.reset();
                tag.bind(1, second * tagIdsPerSecond + n + 1)
                    .bind(2, i)
                    .bind(3, sentence(random, 7))
                    .bind(4, second)
                    .bind(5, second);
                tag.step();
            }
            if (i % 100000 == 0) {
                sqlite::execute(db.get(), "COMMIT");
                sqlite::execute(db.get(), "BEGIN");
                std::fprintf(stderr, "  seeded %lld captures\n", static_cast<long long>(i));
            }
        }
        sqlite::execute(db.get(), "COMMIT");
        std::fprintf(stderr, "  seeding took %.0f s\n", seeding.elapsed() / 1000.0);
    }
    sqlite::Statement count(db.get(), "SELECT count(*), (SELECT count(*) FROM tag) FROM slice");
    count.step();
    const qint64 slices = count.int64(0), tags = count.int64(1);
    // Phrases a person would look for: two words of a stored line, typed
    // letter by letter.
    sqlite::Statement pick(db.get(), "SELECT text FROM tag WHERE id >= ? ORDER BY id LIMIT 1");
    std::vector<double> kestrova, bare, best;
    double slowest = 0;
    QString slowestTyped;
    auto search = TextSearch::open(storePath);
    if (!search) {
        std::fprintf(stderr, "search: %s\n", qPrintable(search.failure().describe()));
        return 1;
    }
    sqlite::Statement fts(db.get(), "SELECT rowid FROM tag_text WHERE tag_text MATCH ? "
                                    "ORDER BY rowid DESC LIMIT 50");
    SearchFilter bestFilter;
    bestFilter.order = SearchFilter::Order::bestMatch;
    for (int phrase = 0; phrase < 60; ++phrase) {
        pick.reset();
        pick.bind(1, (1700000000 + 3 * qint64(random.bounded(int(slices)))) * tagIdsPerSecond);
        if (pick.step() != SQLITE_ROW)
            continue;
        const QStringList words = pick.text(0).split(' ');
        const QString typed = words.mid(random.bounded(int(words.size()) - 1), 2).join(' ');
        for (int length = 1; length <= typed.size(); ++length) {
            const TextQuery query = TextQuery::fromUserText(typed.left(length), true);
            if (query.isEmpty())
                continue;
            auto timeKestrova = [&] {
                QElapsedTimer timer;
                timer.start();
                auto results = search->search(query, SearchFilter{});
                kestrova.push_back(timer.nsecsElapsed() / 1e6);
                if (kestrova.back() > slowest) {
                    slowest = kestrova.back();
                    slowestTyped = typed.left(length);
                }
            };
            auto timeBare = [&] {
                QElapsedTimer timer;
                timer.start();
                fts.reset();
                fts.bind(1, query.matchExpression());
                while (fts.step() == SQLITE_ROW) {
                }
                bare.push_back(timer.nsecsElapsed() / 1e6);
            };
            // Whichever runs first reads the pages from disk for both.
            if (length % 2) {
                timeKestrova();
                timeBare();
            } else {
                timeBare();
                timeKestrova();
            }
            QElapsedTimer timer;
            timer.start();
            auto ranked = search->search(query, bestFilter);
            best.push_back(timer.nsecsElapsed() / 1e6);
        }
    }
    auto percentile = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(p * v.size()))];
    };
    std::fprintf(stderr,
                 "search as you type over %lld indexed captures (%lld lines), %zu keystrokes\n",
                 static_cast<long long>(slices), static_cast<long long>(tags), kestrova.size());
    std::fprintf(stderr,
                 "  kestrova search    median %7.2f ms  p99 %7.2f ms  (target < 20 / < 100); "
                 "slowest %.1f ms for \"%s\"\n",
                 percentile(kestrova, 0.5), percentile(kestrova, 0.99), slowest,
                 qPrintable(slowestTyped));
    std::fprintf(stderr, "  bare FTS5 query    median %7.2f ms  p99 %7.2f ms\n",
                 percentile(bare, 0.5), percentile(bare, 0.99));
    std::fprintf(stderr, "  best match order   median %7.2f ms  p99 %7.2f ms\n",
                 percentile(best, 0.5), percentile(best, 0.99));
    std::fprintf(stderr, "  index file         %lld bytes per capture (synthetic text)\n",
                 static_cast<long long>(QFileInfo(storePath).size() / std::max<qint64>(slices, 1)));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() >= 3 && arguments[1] == "hour")
        return hour(arguments[2], arguments.value(3, "1200").toInt(),
                    std::max(1, arguments.value(4, "10").toInt()));
    if (arguments.size() >= 3 && arguments[1] == "scale")
        return scale(arguments[2], arguments.value(3, "1000000").toLongLong());
    std::fprintf(
        stderr,
        "usage: bench_textindex hour FOLDER [CAPTURES] [CLI_EVERY] | scale STORE [CAPTURES]\n");
    return 2;
}
