#include "archive/Compaction.h"
#include "foundation/TurboJpeg.h"
#include "store/PersistenceController.h"
#include "store/Sqlite.h"
#include "textindex/TextIndexStore.h"

#include <QDir>
#include <QFileInfo>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;
using namespace kestrova::textindex;

namespace {

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

// `kestrova search` against a store of its own (a private data folder).
class TestSearchCommand : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(m_data.isValid());
        const QString path = m_data.filePath("Kestrova/Tessaly.sqlite");
        auto opened = PersistenceController::open(path, 100);
        QVERIFY(opened.ok());
        auto &store = opened.value();
        auto text = TextIndexStore::open(path);
        QVERIFY(text.ok());
        // Local noon on two days, so --from and --to by date are exact.
        m_dayOne = QDateTime(QDate(2026, 3, 2), QTime(12, 0)).toSecsSinceEpoch();
        m_dayTwo = QDateTime(QDate(2026, 3, 3), QTime(12, 0)).toSecsSinceEpoch();
        const struct {
            qint64 second;
            const char *application;
            QStringList lines;
        } captures[] = {
            {m_dayOne, "Terminal", {"error: disk quota exceeded", "ls -la"}},
            {m_dayTwo, "Firefox", {"Disk usage report", "quota: 80% used"}},
            {m_dayTwo + 60, "Terminal", {"error: disk quota exceeded again"}},
        };
        for (const auto &capture : captures) {
            (void)store->saveScreenshot(
                QUrl::fromLocalFile(
                    QStringLiteral("/shots/Kestrova/%1_screen_1.jpg").arg(capture.second)),
                MediaTime{capture.second, 1}, RunningApplication{capture.application});
            const qint64 id =
                store->slices(std::nullopt, PersistenceController::Order::newestFirst).front().id;
            std::vector<PageLine> lines;
            for (const QString &line : capture.lines)
                lines.push_back(PageLine{
                    RecognizedLine{QRect(4, 8 + 20 * int(lines.size()), 200, 14), line}, 0});
            QVERIFY(text->recordReading(UnreadSlice{id, capture.second, std::nullopt}, lines).ok());
        }
        // A line first read on day one and still on screen on day two.
        {
            sqlite3 *raw = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &raw), SQLITE_OK);
            sqlite::DatabaseHandle db(raw);
            sqlite::Statement insert(
                db.get(), "INSERT INTO tag(id, slice_id, rect, text, first_seen, "
                          "last_seen) SELECT ?1 * 65536 + 50, id, '0,0,10,10', "
                          "'kiwi since yesterday', ?1, ?2 FROM slice WHERE timestamp = ?1");
            insert.bind(1, m_dayOne).bind(2, m_dayTwo);
            QCOMPARE(insert.step(), SQLITE_DONE);
        }
        // One capture the indexer has not read yet.
        (void)store->saveScreenshot(QUrl::fromLocalFile("/shots/Kestrova/1_screen_1.jpg"),
                                    MediaTime{m_dayTwo + 120, 1}, std::nullopt);
    }

    void matchesArePrintedNewestFirst() {
        const Run run = search({"disk", "quota"});
        QCOMPARE(run.exitCode, 0);
        const QStringList rows = run.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(rows.size(), 2);
        const QString time =
            QDateTime::fromSecsSinceEpoch(m_dayTwo + 60).toString("yyyy-MM-dd HH:mm:ss");
        QCOMPARE(rows[0], time + "\tTerminal\t/shots/Kestrova/" + QString::number(m_dayTwo + 60) +
                              "_screen_1.jpg\terror: disk quota exceeded again");
        QVERIFY(rows[1].endsWith("\terror: disk quota exceeded"));
        QVERIFY2(run.err.contains("1 older capture is not indexed yet"), qPrintable(run.err));
    }

    void optionsNarrowTheSearch_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("application")
            << QStringList{"disk", "--app", "firefox"} << QStringList{"Disk usage report"};
        QTest::newRow("from a day")
            << QStringList{"quota", "--from", "2026-03-03"}
            << QStringList{"error: disk quota exceeded again", "quota: 80% used"};
        QTest::newRow("to a day, inclusive")
            << QStringList{"quota", "--to=2026-03-02"} << QStringList{"error: disk quota exceeded"};
        QTest::newRow("from a time") << QStringList{"quota", "--from", "2026-03-03T12:01"}
                                     << QStringList{"error: disk quota exceeded again"};
        QTest::newRow("to a time, its whole minute")
            << QStringList{"quota", "--to", "2026-03-03 12:00"}
            << QStringList{"quota: 80% used", "error: disk quota exceeded"};
        QTest::newRow("to a time with seconds")
            << QStringList{"quota", "--to", "2026-03-03 11:59:59"}
            << QStringList{"error: disk quota exceeded"};
        QTest::newRow("a line on screen since the day before")
            << QStringList{"kiwi", "--from", "2026-03-03"} << QStringList{"kiwi since yesterday"};
        QTest::newRow("a line seen only after the range")
            << QStringList{"kiwi", "--to", "2026-03-01"} << QStringList{};
        QTest::newRow("limit") << QStringList{"quota", "--limit", "1"}
                               << QStringList{"error: disk quota exceeded again"};
        QTest::newRow("the application's beginning, any case")
            << QStringList{"disk", "--app", "FIRE"} << QStringList{"Disk usage report"};
        QTest::newRow("the last word is a beginning, as in the window")
            << QStringList{"disk", "quo"}
            << QStringList{"error: disk quota exceeded again", "error: disk quota exceeded"};
        QTest::newRow("options before words") << QStringList{"--app", "Terminal", "again"}
                                              << QStringList{"error: disk quota exceeded again"};
        QTest::newRow("query syntax is text")
            << QStringList{"\"disk", "NOT", "quota\""} << QStringList{};
        QTest::newRow("lone quote") << QStringList{"\""} << QStringList{};
    }
    void optionsNarrowTheSearch() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, lines);
        const Run run = search(arguments);
        QCOMPARE(run.exitCode, lines.isEmpty() ? 1 : 0);
        QStringList found;
        for (const QString &row : run.out.split('\n', Qt::SkipEmptyParts))
            found << row.section('\t', 3);
        QCOMPARE(found, lines);
    }

    void jsonCarriesEveryField() {
        const Run run = search({"usage", "--json"});
        QCOMPARE(run.exitCode, 0);
        const QJsonArray matches = QJsonDocument::fromJson(run.out.toUtf8()).array();
        QCOMPARE(matches.size(), 1);
        const QJsonObject match = matches[0].toObject();
        QCOMPARE(match["application"].toString(), QStringLiteral("Firefox"));
        QCOMPARE(match["line"].toString(), QStringLiteral("Disk usage report"));
        QCOMPARE(qint64(match["timestamp"].toDouble()), m_dayTwo);
        QCOMPARE(match["file"].toString(),
                 QStringLiteral("/shots/Kestrova/%1_screen_1.jpg").arg(m_dayTwo));
        QCOMPARE(match["box"].toArray(), (QJsonArray{4, 8, 200, 14}));
    }

    void wrongUsageIsExplained_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no words") << QStringList{} << "give the words";
        QTest::newRow("bad date") << QStringList{"disk", "--from", "March"}
                                  << "--from wants a date";
        QTest::newRow("date with trailing characters")
            << QStringList{"disk", "--from", "2026-12-17xyz"} << "--from wants a date";
        QTest::newRow("time with trailing characters")
            << QStringList{"disk", "--to", "2026-12-17T09:30z"} << "--to wants a date";
        QTest::newRow("hour out of range")
            << QStringList{"disk", "--to", "2026-12-17T25:00"} << "--to wants a date";
        QTest::newRow("zero limit") << QStringList{"disk", "--limit", "0"} << "--limit wants";
        QTest::newRow("missing value") << QStringList{"disk", "--app"} << "--app needs a value";
        QTest::newRow("unknown option") << QStringList{"disk", "--colour"} << "unknown option";
        QTest::newRow("reversed range")
            << QStringList{"disk", "--from", "2026-03-03", "--to", "2026-03-02"}
            << "--from comes after --to";
    }
    void wrongUsageIsExplained() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Run run = search(arguments);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QVERIFY(run.err.contains("Usage: kestrova search"));
    }

    // An index that is no database is an error (2), not "no match" (1).
    void aDamagedIndexIsAnError() {
        QTemporaryDir damaged;
        QVERIFY(QDir().mkpath(damaged.filePath("Kestrova")));
        QFile garbage(damaged.filePath("Kestrova/Tessaly.sqlite"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray("this is not an index of captures\n").repeated(200));
        garbage.close();
        const Run run = search({"disk"}, damaged.path());
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        QVERIFY2(run.err.startsWith("kestrova search: "), qPrintable(run.err));
    }

    // Captures compacted into an archive: a match names the archive and the
    // frame, and --extract writes them as JPEG files named as they were
    // captured. A damaged archive says so and the exit status tells.
    void archivedMatchesNameTheirArchiveAndCanBeExtracted() {
        QTemporaryDir data;
        const QString path = data.filePath("Kestrova/Tessaly.sqlite");
        const QString folder = data.filePath("work/Kestrova");
        QVERIFY(QDir().mkpath(folder));
        {
            auto opened = PersistenceController::open(path, 100);
            QVERIFY(opened.ok());
            auto &store = opened.value();
            auto text = TextIndexStore::open(path);
            QVERIFY(text.ok());
            for (int i = 0; i < 2; ++i) {
                const qint64 second = m_dayOne + 3 * i;
                const QString file = folder + QStringLiteral("/%1_screen_1.jpg").arg(second);
                QFile out(file);
                QVERIFY(out.open(QIODevice::WriteOnly));
                out.write(greyJpeg(64 + 100 * i));
                out.close();
                (void)store->saveScreenshot(QUrl::fromLocalFile(file), MediaTime{second, 1},
                                      RunningApplication{"Mail"});
                const qint64 id =
                    store->slices(std::nullopt, PersistenceController::Order::newestFirst)
                        .front()
                        .id;
                std::vector<PageLine> lines{PageLine{
                    RecognizedLine{QRect(4, 8, 200, 14), QStringLiteral("invoice %1").arg(i)}, 0}};
                QVERIFY(text->recordReading(UnreadSlice{id, second, std::nullopt}, lines).ok());
            }
        }
        Compaction::Options options;
        options.before = m_dayOne + 60;
        options.idlePriority = false;
        Result<Compaction::Report> compacted = Compaction::run(path, options);
        QVERIFY(compacted.ok());
        QCOMPARE(compacted->archives.size(), std::size_t(1));
        const QString archive = compacted->archives.front();

        const Run run = search({"invoice"}, data.path());
        QCOMPARE(run.exitCode, 0);
        const QStringList rows = run.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].section('\t', 2, 2), archive + " frame 1");
        QCOMPARE(rows[1].section('\t', 2, 2), archive + " frame 0");
        QCOMPARE(rows[0].section('\t', 0, 0),
                 QDateTime::fromSecsSinceEpoch(m_dayOne + 3).toString("yyyy-MM-dd HH:mm:ss"));

        QTemporaryDir found;
        const QString into = found.filePath("found");
        const Run extracted = search({"invoice", "--extract", into}, data.path());
        QCOMPARE(extracted.exitCode, 0);
        QCOMPARE(QDir(into).entryList(QDir::Files),
                 (QStringList{QStringLiteral("%1_screen_1.jpg").arg(m_dayOne),
                              QStringLiteral("%1_screen_1.jpg").arg(m_dayOne + 3)}));
        TurboJpegHandle decompressor = makeJpegDecompressor();
        for (int i = 0; i < 2; ++i) {
            QFile file(into + QStringLiteral("/%1_screen_1.jpg").arg(m_dayOne + 3 * i));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            std::vector<unsigned char> grey(64 * 64);
            QCOMPARE(tjDecompress2(decompressor.get(),
                                   reinterpret_cast<const unsigned char *>(bytes.constData()),
                                   static_cast<unsigned long>(bytes.size()), grey.data(), 64, 64,
                                   64, TJPF_GRAY, 0),
                     0);
            QVERIFY(std::abs(int(grey[32 * 64 + 32]) - (64 + 100 * i)) <= 3);
        }

        QFile damage(archive);
        QVERIFY(damage.resize(200));
        const Run broken = search({"invoice", "--extract", into}, data.path());
        QCOMPARE(broken.exitCode, 1);
        QVERIFY2(broken.err.contains("is damaged"), qPrintable(broken.err));
        QVERIFY(broken.err.contains(archive));
    }

    void noStoreMeansNoMatches() {
        QTemporaryDir empty;
        const Run run = search({"disk"}, empty.path());
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.err.contains("nothing has been captured yet"));
        QVERIFY(!QFile::exists(empty.filePath("Kestrova/Tessaly.sqlite")));
    }

private:
    // A 64 x 64 capture of one grey level.
    static QByteArray greyJpeg(int level) {
        std::vector<unsigned char> pixels(64 * 64 * 3, static_cast<unsigned char>(level));
        TurboJpegHandle compressor = makeJpegCompressor();
        unsigned char *buffer = nullptr;
        unsigned long size = 0;
        tjCompress2(compressor.get(), pixels.data(), 64, 64 * 3, 64, TJPF_RGB, &buffer, &size,
                    TJSAMP_420, 75, 0);
        TurboJpegBuffer owned(buffer);
        return QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(size));
    }

    Run search(const QStringList &arguments, const QString &dataHome = {}) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", dataHome.isEmpty() ? m_data.path() : dataHome);
        process.setProcessEnvironment(environment);
        process.start(KESTROVA_COMMAND_DRIVER, QStringList{"search"} + arguments);
        Run run;
        if (!process.waitForFinished(60000))
            return run;
        run.exitCode = process.exitCode();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    QTemporaryDir m_data;
    qint64 m_dayOne = 0;
    qint64 m_dayTwo = 0;
};

QTEST_GUILESS_MAIN(TestSearchCommand)
#include "tst_searchcommand.moc"
