#include "ArchiveFixtures.h"
#include "LogRecorder.h"

#include "archive/ArchivePruning.h"
#include "archive/ArchiveReader.h"
#include "archive/CaptureBytes.h"
#include "archive/Compaction.h"
#include "archive/StorageOutlook.h"
#include "export/FilmstripWriter.h"
#include "export/JpegScreenshot.h"
#include "store/ArchiveIndex.h"
#include "store/DeletionFollowUp.h"
#include "store/PersistenceController.h"
#include "store/Retention.h"
#include "store/SliceDeletion.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrova;

namespace {

constexpr int width = 640;
constexpr int height = 360;
constexpr qint64 hour0 = 1'768'464'000; // 2026-01-15 08:00 UTC
constexpr qint64 hour1 = hour0 + 3600;

struct RowState {
    qint64 second = 0;
    QString path;
    std::optional<QString> archive;
    std::optional<qint64> frame;
};

sqlite::DatabaseHandle openIndex(const QString &storePath) {
    sqlite3 *raw = nullptr;
    sqlite3_open(QFile::encodeName(storePath).constData(), &raw);
    return sqlite::DatabaseHandle(raw);
}

qint64 countOf(const QString &storePath, const char *sql) {
    sqlite::DatabaseHandle db = openIndex(storePath);
    sqlite::Statement count(db.get(), sql);
    return count.step() == SQLITE_ROW ? count.int64(0) : -1;
}

int modeOf(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// Any file this process grows past `bytes` fails with EFBIG, as on a full
// disk, while the object lives.
class FullDisk {
public:
    explicit FullDisk(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = m_saved;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    rlimit m_saved{};
    void (*m_handler)(int) = nullptr;
};

} // namespace

class TestCompaction : public QObject {
    Q_OBJECT
private:
    std::optional<QTemporaryDir> m_dir;
    QString m_folder;
    QString m_storePath;
    std::unique_ptr<PersistenceController> m_store;
    std::map<qint64, QByteArray> m_jpegs; // by capture second
    qint64 m_unread = 0;

    void openStore() {
        m_store.reset();
        auto opened = PersistenceController::open(m_storePath);
        if (const QString *error = opened.ok() ? nullptr : &opened.failure().message)
            QFAIL(qPrintable(*error));
        m_store = std::move(opened.value());
    }
    QString fileFor(qint64 second) const {
        return m_folder + QStringLiteral("/%1_screen_1.jpg").arg(second);
    }
    void capture(qint64 second, int step) {
        m_jpegs[second] = test::desktopJpeg(width, height, step);
        QVERIFY(test::writeFile(fileFor(second), m_jpegs[second]));
        (void)m_store->saveScreenshot(QUrl::fromLocalFile(fileFor(second)), MediaTime{second, 1},
                                      RunningApplication{QStringLiteral("Editor")});
    }
    // A still screen: another name for the file of `earlier`.
    void captureStill(qint64 second, qint64 earlier) {
        QCOMPARE(::link(QFile::encodeName(fileFor(earlier)).constData(),
                        QFile::encodeName(fileFor(second)).constData()),
                 0);
        m_jpegs[second] = m_jpegs[earlier];
        (void)m_store->saveScreenshot(QUrl::fromLocalFile(fileFor(second)), MediaTime{second, 1},
                                      RunningApplication{QStringLiteral("Editor")});
    }
    // Two hours of work with still stretches; the text of the last capture
    // is not read yet.
    void seedTwoHours() {
        capture(hour0 + 10, 0);
        capture(hour0 + 13, 1);
        captureStill(hour0 + 16, hour0 + 13);
        captureStill(hour0 + 19, hour0 + 13);
        capture(hour0 + 22, 2);
        capture(hour0 + 25, 3);
        capture(hour1 + 5, 4);
        capture(hour1 + 8, 5);
        captureStill(hour1 + 11, hour1 + 8);
        m_unread = hour1 + 14;
        capture(m_unread, 6);
        sqlite::DatabaseHandle db = openIndex(m_storePath);
        sqlite::Statement read(db.get(), "UPDATE slice SET text_state = 1 WHERE timestamp != ?");
        read.bind(1, m_unread);
        QCOMPARE(read.step(), SQLITE_DONE);
    }
    std::vector<RowState> rows() const {
        std::vector<RowState> states;
        sqlite::DatabaseHandle db = openIndex(m_storePath);
        sqlite::Statement query(
            db.get(), "SELECT s.timestamp, sc.uri, sc.archive, sc.frame FROM slice s "
                      "JOIN screenshot sc ON sc.id = s.screenshot_id ORDER BY s.timestamp");
        while (query.step() == SQLITE_ROW)
            states.push_back(RowState{query.int64(0), QUrl(query.text(1)).toLocalFile(),
                                      query.optionalText(2), query.optionalInt64(3)});
        return states;
    }
    Compaction::Options everything() const {
        Compaction::Options options;
        options.before = std::numeric_limits<qint64>::max();
        options.idlePriority = false;
        return options;
    }
    // Every capture reachable exactly once, with its own picture: a JPEG with
    // its original bytes and no archive, or an archive frame as good as the
    // JPEG was and no JPEG. No archive without rows, no journal left.
    void verifyEveryCaptureOnce() {
        const std::vector<RowState> states = rows();
        QCOMPARE(states.size(), m_jpegs.size());
        std::set<QString> referenced;
        TurboJpegHandle decompressor = makeJpegDecompressor();
        for (const RowState &row : states) {
            const QByteArray &original = m_jpegs.at(row.second);
            if (!row.archive) {
                QFile file(row.path);
                QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(row.path));
                QCOMPARE(file.readAll(), original);
                continue;
            }
            QVERIFY2(!QFile::exists(row.path), qPrintable(row.path));
            referenced.insert(*row.archive);
            auto reader = ArchiveReader::open(*row.archive);
            QVERIFY2(reader.ok(), qPrintable(reader ? QString() : reader.failure().describe()));
            Result<YuvPicture> picture = (*reader)->picture(int(*row.frame));
            QVERIFY(picture.ok());
            const double psnr =
                picture->psnr(YuvPicture::fromJpeg(original, decompressor.get()).value());
            QVERIFY2(psnr >= minimumArchivePsnr, qPrintable(QString::number(psnr)));
        }
        const QStringList archives =
            QDir(m_folder).entryList({QStringLiteral("*.mkv")}, QDir::Files);
        for (const QString &name : archives) {
            QVERIFY2(referenced.count(QDir(m_folder).filePath(name)) == 1, qPrintable(name));
            QCOMPARE(modeOf(QDir(m_folder).filePath(name)), 0600);
        }
        QCOMPARE(qsizetype(referenced.size()), archives.size());
        QCOMPARE(countOf(m_storePath, "SELECT count(*) FROM archive_journal"), 0);
        QCOMPARE(countOf(m_storePath, "SELECT count(*) FROM deletion_journal"), 0);
    }
    qint64 archivedRows() const {
        return countOf(m_storePath, "SELECT count(*) FROM screenshot WHERE archive IS NOT NULL");
    }

private slots:
    void init() {
        m_dir.emplace();
        m_folder = m_dir->filePath("work/Kestrova");
        QVERIFY(QDir().mkpath(m_folder));
        m_storePath = m_dir->filePath("data/Tessaly.sqlite");
        m_jpegs.clear();
        openStore();
        seedTwoHours();
    }
    void cleanup() {
        Compaction::setStepHookForTesting({});
        setDeletionFollowUp({});
        m_store.reset();
        m_dir.reset();
    }

    void dryRunCountsAndChangesNothing() {
        Compaction::Options options = everything();
        options.dryRun = true;
        Result<Compaction::Report> report = Compaction::run(m_storePath, options);
        QVERIFY(report.ok());
        QCOMPARE(report->captures, 9);
        QCOMPARE(report->files, 6); // twins once; the unread capture not at all
        qint64 bytes = 0;
        for (qint64 second : {hour0 + 10, hour0 + 13, hour0 + 22, hour0 + 25, hour1 + 5, hour1 + 8})
            bytes += m_jpegs[second].size();
        QCOMPARE(report->bytesBefore, bytes);
        QCOMPARE(archivedRows(), 0);
        QVERIFY(QDir(m_folder).entryList({QStringLiteral("*.mkv")}).isEmpty());
        verifyEveryCaptureOnce();
    }

    // The estimate Settings shows is the dry run's: what would go, and the
    // JPEG bytes it is in; once compacted, nothing is left to estimate.
    void estimateIsTheDryRunsPlan() {
        Compaction::Options options = everything();
        options.dryRun = true;
        const Compaction::Report plan = Compaction::run(m_storePath, options).value();
        Result<CompactionEstimate> estimate = estimateCompaction(m_storePath, options.before);
        QVERIFY(estimate.ok());
        QCOMPARE(estimate->captures, plan.captures);
        QCOMPARE(estimate->bytesNow, plan.bytesBefore);
        QVERIFY(estimate->bytesSaved > 0 && estimate->bytesSaved < estimate->bytesNow);
        QVERIFY(Compaction::run(m_storePath, everything()).ok());
        QCOMPARE(estimateCompaction(m_storePath, options.before).value().captures, 0);
    }

    void outlookAveragesTheLastRecordedDays_data() {
        QTest::addColumn<std::vector<qint64>>("bytesByDaysAgo"); // index 0: today
        QTest::addColumn<qint64>("perDay");
        QTest::newRow("nothing") << std::vector<qint64>{} << 0LL;
        QTest::newRow("only today so far") << std::vector<qint64>{500} << 500LL;
        QTest::newRow("today's part day left out")
            << std::vector<qint64>{500, 1000, 3000} << 2000LL;
        QTest::newRow("days without captures are not days")
            << std::vector<qint64>{0, 1000, -1, -1, 3000} << 2000LL;
        QTest::newRow("the last week only")
            << std::vector<qint64>{0, 100, 100, 100, 100, 100, 100, 100, 10000, 10000} << 100LL;
    }
    void outlookAveragesTheLastRecordedDays() {
        QFETCH(std::vector<qint64>, bytesByDaysAgo);
        QFETCH(qint64, perDay);
        const QDate today(2026, 3, 12);
        std::vector<DayUsage> usage; // newest first, as measured
        for (std::size_t ago = 0; ago < bytesByDaysAgo.size(); ++ago) {
            if (bytesByDaysAgo[ago] < 0)
                continue; // nothing recorded that day
            DayUsage day;
            day.day = today.addDays(-qint64(ago));
            day.captures = 1;
            day.captureBytes = bytesByDaysAgo[ago] * 9 / 10;
            day.indexBytes = bytesByDaysAgo[ago] - day.captureBytes;
            usage.push_back(day);
        }
        const StorageOutlook outlook = StorageOutlook::from(usage, 100 * perDay, today);
        QCOMPARE(outlook.bytesPerDay, perDay);
        // A first day's figure is only part of a day: no forecast from it.
        const bool forecast = perDay > 0 && bytesByDaysAgo.size() > 1;
        QCOMPARE(outlook.todayOnly, bytesByDaysAgo.size() <= 1);
        QCOMPARE(outlook.daysUntilFull(), forecast ? std::optional<qint64>(100) : std::nullopt);
        QVERIFY(!outlook.suggestsCompaction());
        QCOMPARE(StorageOutlook::from(usage, 89 * perDay, today).suggestsCompaction(), forecast);
    }

    void compactsReadCapturesIntoOneArchivePerHour() {
        std::vector<std::pair<qint64, qint64>> progress;
        Compaction::Options options = everything();
        options.progress = [&](qint64 done, qint64 total) {
            progress.emplace_back(done, total);
        };
        Result<Compaction::Report> report = Compaction::run(m_storePath, options);
        QVERIFY2(report.ok(), qPrintable(report ? QString() : report.failure().describe()));
        QCOMPARE(report->captures, 9);
        QCOMPARE(report->archives.size(), std::size_t(2));
        QVERIFY(report->bytesAfter > 0 && report->bytesAfter < report->bytesBefore);
        QVERIFY(report->problems.empty());
        QCOMPARE(progress.back(), (std::pair<qint64, qint64>{9, 9}));

        verifyEveryCaptureOnce();
        const std::vector<RowState> states = rows();
        // Times, applications and order stay; twins share their frame.
        std::map<qint64, RowState> bySecond;
        for (const RowState &row : states)
            bySecond[row.second] = row;
        QVERIFY(!bySecond[m_unread].archive);
        QCOMPARE(*bySecond[hour0 + 16].frame, *bySecond[hour0 + 13].frame);
        QCOMPARE(*bySecond[hour0 + 19].frame, *bySecond[hour0 + 13].frame);
        QCOMPARE(*bySecond[hour0 + 22].frame, *bySecond[hour0 + 13].frame + 1);
        QCOMPARE(*bySecond[hour1 + 11].frame, *bySecond[hour1 + 8].frame);
        QVERIFY(*bySecond[hour0 + 10].archive != *bySecond[hour1 + 5].archive);
        QCOMPARE(m_store->countSlices(std::nullopt), qint64(m_jpegs.size()));
        QCOMPARE(m_store->applicationsSince(0), QStringList{QStringLiteral("Editor")});

        // The store answers where a capture's pixels are by its original name.
        sqlite::DatabaseHandle db = openIndex(m_storePath);
        Result<std::optional<ArchivedFrame>> found =
            archiveindex::lookup(db.get(), QUrl::fromLocalFile(fileFor(hour0 + 19)));
        QVERIFY(found.ok() && found->has_value());
        QCOMPARE(**found,
                 (ArchivedFrame{*bySecond[hour0 + 19].archive, int(*bySecond[hour0 + 19].frame)}));
        QVERIFY(
            !archiveindex::lookup(db.get(), QUrl::fromLocalFile(fileFor(m_unread)))->has_value());

        // The disk counts of the day (retention, the disk view) are the
        // archives and the JPEG still there.
        Result<std::vector<DayUsage>> usage = measureUsage(m_storePath);
        QVERIFY(usage.ok());
        qint64 onDisk = m_jpegs[m_unread].size();
        for (const QString &archive : report->archives)
            onDisk += QFileInfo(archive).size();
        qint64 counted = 0;
        for (const DayUsage &day : *usage)
            counted += day.captureBytes;
        QCOMPARE(counted, onDisk);

        // Once its text is read, the last capture gets an archive of its own
        // beside the hour's first one; nothing is compacted twice.
        sqlite::execute(db.get(), "UPDATE slice SET text_state = 1");
        Result<Compaction::Report> again = Compaction::run(m_storePath, everything());
        QVERIFY(again.ok());
        QCOMPARE(again->captures, 1);
        QCOMPARE(archivedRows(), qint64(m_jpegs.size()));
        verifyEveryCaptureOnce();
    }

    void onlyCapturesBeforeTheCutOffGo() {
        Compaction::Options options = everything();
        options.before = hour1;
        QVERIFY(Compaction::run(m_storePath, options).ok());
        for (const RowState &row : rows())
            QCOMPARE(row.archive.has_value(), row.second < hour1);
        verifyEveryCaptureOnce();
    }

    // kill -9 at every step: the next start agrees with the folder, and the
    // next compaction finishes the work.
    void killedAtEachStepLeavesEveryCaptureOnce_data() {
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("occurrence");
        QTest::addColumn<qint64>("archivedAfterRestart");
        QTest::newRow("journalled") << "journalled" << 1 << qint64(0);
        QTest::newRow("second picture written") << "pictureWritten" << 2 << qint64(0);
        QTest::newRow("archive written") << "archiveWritten" << 1 << qint64(0);
        QTest::newRow("archive verified") << "archiveVerified" << 1 << qint64(0);
        QTest::newRow("rows committed") << "rowsCommitted" << 1 << qint64(6);
        QTest::newRow("one JPEG removed") << "fileRemoved" << 1 << qint64(6);
        QTest::newRow("second hour's rows committed") << "rowsCommitted" << 2 << qint64(9);
        QTest::newRow("journal cleared") << "journalCleared" << 1 << qint64(6);
    }
    void killedAtEachStepLeavesEveryCaptureOnce() {
        QFETCH(QString, step);
        QFETCH(int, occurrence);
        QFETCH(qint64, archivedAfterRestart);
        m_store.reset();
        QProcess crasher;
        crasher.start(QStringLiteral(KESTROVA_COMPACTION_CRASHER),
                      {m_storePath, step, QString::number(occurrence)});
        QVERIFY(crasher.waitForFinished(120000));
        QCOMPARE(crasher.exitStatus(), QProcess::CrashExit);

        openStore();
        QCOMPARE(archivedRows(), archivedAfterRestart);
        verifyEveryCaptureOnce();

        Result<Compaction::Report> finished = Compaction::run(m_storePath, everything());
        QVERIFY(finished.ok());
        QCOMPARE(archivedRows(), 9);
        verifyEveryCaptureOnce();
    }

    void fullDiskKeepsTheJpegs() {
        // The disk fills up once the archive is journalled: its first
        // kilobytes do not fit.
        std::optional<FullDisk> full;
        Compaction::setStepHookForTesting([&](Compaction::Step step) {
            if (step == Compaction::Step::journalled && !full)
                full.emplace(1024);
        });
        Result<Compaction::Report> report = Compaction::run(m_storePath, everything());
        full.reset();
        QVERIFY(!report.ok());
        QVERIFY2(report.failure().describe().contains(QStringLiteral("too large")) ||
                     report.failure().describe().contains(QStringLiteral("space")),
                 qPrintable(report.failure().describe()));
        Compaction::setStepHookForTesting({});
        openStore();
        QCOMPARE(archivedRows(), 0);
        verifyEveryCaptureOnce();
        QVERIFY(Compaction::run(m_storePath, everything()).ok());
        QCOMPARE(archivedRows(), 9);
    }

    void archiveUnderTheQualityTargetIsGivenUp() {
        Compaction::Options options = everything();
        options.codec.crf = 63;
        // No second pass: its boosted pictures could reach the target.
        options.codec.qualityRetries = 0;
        Result<Compaction::Report> report = Compaction::run(m_storePath, options);
        QVERIFY(report.ok());
        QCOMPARE(report->captures, 0);
        QCOMPARE(report->problems.size(), std::size_t(2));
        QVERIFY(report->problems.front().message.contains(QStringLiteral("dB")));
        QCOMPARE(archivedRows(), 0);
        verifyEveryCaptureOnce();
    }

    // An hour whose pictures need more bits is written again with more bits
    // for those pictures rather than left as JPEG files; every capture still
    // reads back.
    void archiveUnderTheTargetIsWrittenAgainAtBetterQuality() {
        Compaction::Options options = everything();
        options.codec.crf = 51;
        options.codec.qualityStep = 9;
        options.codec.qualityRetries = 4;
        test::LogRecorder log;
        Result<Compaction::Report> report = Compaction::run(m_storePath, options);
        QVERIFY(report.ok());
        QVERIFY(report->problems.empty());
        QCOMPARE(report->captures, 9);
        // Both hours' archives were written again for their pictures.
        std::set<QString> again;
        for (const QString &line : log.lines().filter(QStringLiteral("with more bits")))
            again.insert(line.section(QStringLiteral("Writing the archive "), 1)
                             .section(QStringLiteral(" again"), 0, 0));
        QVERIFY2(again.size() == 2, qPrintable(log.lines().join(u'\n')));
        // Only what is kept is on disk: no first attempt left beside it.
        QCOMPARE(QDir(m_folder).entryList({QStringLiteral("*.mkv")}).size(), 2);
        verifyEveryCaptureOnce();
    }

    void secondCompactionIsRefused() {
        const QString lockPath = Compaction::lockFilePath(m_storePath);
        QFile lock(lockPath);
        QVERIFY(lock.open(QIODevice::ReadWrite));
        QCOMPARE(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);
        Result<Compaction::Report> refused = Compaction::run(m_storePath, everything());
        QVERIFY(!refused.ok());
        QCOMPARE(refused.failure().message, QStringLiteral("Another compaction is running."));
        // An estimate only reads: it is answered meanwhile, and takes no lock
        // that would refuse a compaction.
        Compaction::Options estimate = everything();
        estimate.dryRun = true;
        QVERIFY(Compaction::run(m_storePath, estimate).ok());
        ::flock(lock.handle(), LOCK_UN);
        QVERIFY(Compaction::run(m_storePath, everything()).ok());
    }

    // A day whose captures are all in archives still makes its movie: the
    // movie's size comes from the archives, no file being left to read a
    // header from, and every capture is a frame.
    void archivedDayMakesItsMovie() {
        QVERIFY(Compaction::run(m_storePath, everything()).ok());
        std::vector<QUrl> urls;
        for (const RowState &row : rows()) {
            if (row.archive)
                urls.push_back(QUrl::fromLocalFile(row.path));
        }
        QCOMPARE(qint64(urls.size()), archivedRows());
        const QString movies = m_dir->filePath(QStringLiteral("movies"));
        QVERIFY(QDir().mkpath(movies));
        capturebytes::setStorePath(m_storePath);
        test::LogRecorder log;
        QUrl movie;
        Result<ScopedFolderAccess> written =
            writeFilmstrip(RgbaColor{0, 0, 0, 1}, urls, QUrl::fromLocalFile(movies),
                           [&movie](const QUrl &url, FilmstripClaim) { movie = url; });
        capturebytes::setStorePath({});
        QVERIFY2(written.ok(), qPrintable(written ? QString() : written.failure().describe()));
        QVERIFY(!movie.isEmpty());
        QVERIFY2(log.lines().filter(QStringLiteral("cannot be read")).isEmpty(),
                 qPrintable(log.lines().join(u'\n')));
        QVERIFY2(!log.lines()
                      .filter(QStringLiteral("Filmstrip created with %1 frames").arg(urls.size()))
                      .isEmpty(),
                 qPrintable(log.lines().join(u'\n')));
    }

    // Every reader asks by the name the capture was saved under and gets a
    // JPEG, from the file or made from the archive, looking like the capture.
    void archivedCapturesReadAsJpegs() {
        QVERIFY(Compaction::run(m_storePath, everything()).ok());
        TurboJpegHandle decompressor = makeJpegDecompressor();
        // The movie skips drawing a capture whose fingerprint is the previous
        // one's: the same for twins in one frame, different otherwise.
        std::map<std::pair<QString, qint64>, QByteArray> fingerprints;
        for (const RowState &row : rows()) {
            Result<QByteArray> bytes = capturebytes::read(row.path, m_storePath);
            QVERIFY2(bytes.ok(), qPrintable(bytes ? QString() : bytes.failure().describe()));
            if (!row.archive) {
                QCOMPARE(*bytes, m_jpegs[row.second]);
                continue;
            }
            const YuvPicture made = YuvPicture::fromJpeg(*bytes, decompressor.get()).value();
            const YuvPicture original =
                YuvPicture::fromJpeg(m_jpegs[row.second], decompressor.get()).value();
            QVERIFY(made.psnr(original) >= 40);
            // The movie export's reader takes the same way, to the standard
            // index (here this test's).
            capturebytes::setStorePath(m_storePath);
            std::optional<JpegScreenshot> shot =
                JpegScreenshot::read(QUrl::fromLocalFile(row.path), decompressor.get());
            capturebytes::setStorePath({});
            QVERIFY(shot.has_value());
            QCOMPARE(shot->width(), width);
            const std::pair<QString, qint64> here{*row.archive, *row.frame};
            for (const auto &[where, fingerprint] : fingerprints)
                QCOMPARE(fingerprint == shot->fingerprint(), where == here);
            fingerprints.emplace(here, shot->fingerprint());
            // Its pixels are the archive picture's: the planes as they are,
            // RGBX in the file's channel order.
            const YuvPicture archived =
                capturebytes::archivedPicture(row.path, m_storePath).value();
            std::vector<unsigned char> y(std::size_t(width) * height),
                cb(std::size_t(width / 2) * (height / 2)), cr(cb.size());
            unsigned char *planes[3] = {y.data(), cb.data(), cr.data()};
            int strides[3] = {width, width / 2, width / 2};
            QVERIFY(shot->decodeToPlanes(decompressor.get(), planes, strides));
            for (int line : {0, height / 2, height - 1})
                QVERIFY(std::memcmp(y.data() + std::ptrdiff_t(line) * width,
                                    archived.frame()->data[0] +
                                        std::ptrdiff_t(line) * archived.frame()->linesize[0],
                                    std::size_t(width)) == 0);
            std::vector<unsigned char> rgbx(std::size_t(width) * height * 4), fromFile(rgbx.size());
            QVERIFY(shot->decodeToRgbx(decompressor.get(), rgbx.data(), width * 4));
            QCOMPARE(tjDecompress2(
                         decompressor.get(),
                         reinterpret_cast<const unsigned char *>(m_jpegs[row.second].constData()),
                         static_cast<unsigned long>(m_jpegs[row.second].size()), fromFile.data(),
                         width, width * 4, height, TJPF_RGBX, 0),
                     0);
            // In the photo's corner red, green and blue differ.
            const std::size_t corner = (std::size_t(10) * width + std::size_t(width - 10)) * 4;
            for (int channel = 0; channel < 3; ++channel)
                QVERIFY2(std::abs(int(rgbx[corner + channel]) - int(fromFile[corner + channel])) <=
                             12,
                         qPrintable(QStringLiteral("channel %1: %2 against %3")
                                        .arg(channel)
                                        .arg(rgbx[corner + channel])
                                        .arg(fromFile[corner + channel])));
        }

        // A file for what needs one, named as the capture was, private.
        const QString shared = m_dir->filePath(QStringLiteral("shared"));
        Result<QString> file =
            capturebytes::shareableFile(fileFor(hour0 + 16), m_storePath, shared);
        QVERIFY(file.ok());
        QCOMPARE(QFileInfo(*file).fileName(), QFileInfo(fileFor(hour0 + 16)).fileName());
        QCOMPARE(modeOf(*file), 0600);
        QCOMPARE(modeOf(shared), 0700);
        QCOMPARE(capturebytes::shareableFile(fileFor(m_unread), m_storePath, shared).value(),
                 fileFor(m_unread));

        Result<QByteArray> nowhere =
            capturebytes::read(m_folder + QStringLiteral("/0_screen_1.jpg"), m_storePath);
        QVERIFY(!nowhere.ok());
        QVERIFY(nowhere.failure().message.contains(QStringLiteral("can't be read")));
        capturebytes::forgetOpenArchives();
    }

    // A damaged archive makes its own captures say so; the other hour's
    // archive and the JPEGs read as before.
    void damagedArchiveFailsOnlyItsOwnCaptures() {
        QVERIFY(Compaction::run(m_storePath, everything()).ok());
        const std::vector<RowState> states = rows();
        const QString damaged = *states.front().archive;
        {
            QFile file(damaged);
            QVERIFY(file.open(QIODevice::ReadWrite));
            const qint64 size = file.size();
            QVERIFY(file.seek(size / 3));
            QVERIFY(file.write(QByteArray(int(size / 3), '\x5a')) == size / 3);
        }
        capturebytes::forgetOpenArchives();
        int failed = 0;
        for (const RowState &row : states) {
            Result<QByteArray> bytes = capturebytes::read(row.path, m_storePath);
            if (row.archive == damaged) {
                if (!bytes.ok()) {
                    ++failed;
                    QVERIFY2(bytes.failure().message.contains(QStringLiteral("damaged")),
                             qPrintable(bytes.failure().describe()));
                    QVERIFY(bytes.failure().message.contains(damaged));
                }
                continue;
            }
            QVERIFY2(bytes.ok(), qPrintable(row.path));
        }
        QVERIFY(failed > 0);
        capturebytes::forgetOpenArchives();
    }

    // Deleting archived captures takes their pixels off the disk: the
    // archive is written again without them, its other captures intact, and
    // an archive left without captures goes.
    void deletionTakesPixelsOutOfArchives() {
        QVERIFY(Compaction::run(m_storePath, everything()).ok());
        ArchiveCodec codec = everything().codec;
        setDeletionFollowUp([codec](const QString &storePath) {
            QVERIFY(archivepruning::run(storePath, codec).ok());
        });
        const QString firstHour = *rows().front().archive;
        QCOMPARE(ArchiveReader::open(firstHour).value()->frameCount(), 4);

        QVERIFY(
            SliceDeletion::run(m_storePath, SliceSelection::between(hour0 + 22, hour0 + 23)).ok());
        m_jpegs.erase(hour0 + 22);
        QVERIFY(!QFile::exists(firstHour));
        const std::vector<RowState> states = rows();
        const QString rewritten = *states.front().archive;
        QCOMPARE(ArchiveReader::open(rewritten).value()->frameCount(), 3);
        std::map<qint64, qint64> frames;
        for (const RowState &row : states)
            if (row.archive == rewritten)
                frames[row.second] = *row.frame;
        QCOMPARE(frames, (std::map<qint64, qint64>{{hour0 + 10, 0},
                                                   {hour0 + 13, 1},
                                                   {hour0 + 16, 1},
                                                   {hour0 + 19, 1},
                                                   {hour0 + 25, 2}}));
        verifyEveryCaptureOnce();

        // The whole second hour: its archive goes with its captures.
        QVERIFY(SliceDeletion::run(m_storePath, SliceSelection::between(hour1, std::nullopt)).ok());
        for (auto it = m_jpegs.begin(); it != m_jpegs.end();)
            it = it->first >= hour1 ? m_jpegs.erase(it) : std::next(it);
        QCOMPARE(QDir(m_folder).entryList({QStringLiteral("*.mkv")}),
                 QStringList{QFileInfo(rewritten).fileName()});
        verifyEveryCaptureOnce();
    }

    // A store from before archives gains their columns and keeps its rows.
    void upgradeFromAStoreWithoutArchives() {
        m_store.reset();
        {
            sqlite::DatabaseHandle db = openIndex(m_storePath);
            QCOMPARE(sqlite::execute(db.get(), R"sql(
                DROP INDEX screenshot_archived;
                DROP INDEX screenshot_by_archive;
                DROP TABLE archive_file;
                ALTER TABLE screenshot DROP COLUMN archive;
                ALTER TABLE screenshot DROP COLUMN frame;
                DROP TABLE archive_journal;
                PRAGMA user_version=5;
            )sql"),
                     SQLITE_OK);
        }
        openStore();
        QCOMPARE(countOf(m_storePath, "PRAGMA user_version"), PersistenceController::schemaVersion);
        QCOMPARE(m_store->countSlices(std::nullopt), qint64(m_jpegs.size()));
        QVERIFY(Compaction::run(m_storePath, everything()).ok());
        QCOMPARE(archivedRows(), 9);
        verifyEveryCaptureOnce();
    }
};

QTEST_GUILESS_MAIN(TestCompaction)
#include "tst_compaction.moc"
