// `kestrova export` run as a user would run it, against a store of captures
// in its own data folder.
#include "ExportFixtures.h"

#include "store/PersistenceController.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <csignal>

using namespace kestrova;
using namespace kestrova::test;

namespace {

constexpr int runTimeoutMs = 60000;

struct Run {
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
};

} // namespace

class ExportCommandTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        m_temporary = std::make_unique<QTemporaryDir>();
        QVERIFY(m_temporary->isValid());
        for (const char *folder : {"data/Kestrova", "config", "runtime", "movies", "shots"})
            QVERIFY(QDir().mkpath(m_temporary->filePath(QString::fromLatin1(folder))));
        QFile::setPermissions(m_temporary->filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_movies = m_temporary->filePath(QStringLiteral("movies"));
    }

    void writesTheMovieAndPrintsItsPath_data() {
        QTest::addColumn<bool>("dayGiven");
        QTest::newRow("day given") << true;
        QTest::newRow("today by default") << false;
    }
    void writesTheMovieAndPrintsItsPath() {
        QFETCH(bool, dayGiven);
        const QDateTime when =
            dayGiven ? QDateTime(QDate(2026, 5, 4), QTime(10, 0)) : QDateTime::currentDateTime();
        seed(when, {red, green, white});
        QStringList arguments{QStringLiteral("export")};
        if (dayGiven)
            arguments << QStringLiteral("2026-05-04");
        arguments << QStringLiteral("--to") << m_movies;

        const Run run = kestrova(arguments);
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QVERIFY2(run.exitCode == 0, run.err.right(2000).constData());
        const QString printed = QString::fromLocal8Bit(run.out).trimmed();
        QVERIFY2(printed.startsWith(m_movies + QStringLiteral("/daily-kestrova_")),
                 qPrintable(printed));
        QCOMPARE(run.out.count('\n'), 1);
        const DecodedMovie movie = decodeMovie(printed);
        QCOMPARE(int(movie.frames.size()), 3);
        QVERIFY(near(movie.frames[1].at(16, 16), green));
    }

    void failsWithAMessage_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        const QString movies = QStringLiteral("@movies");
        QTest::newRow("a day without captures")
            << QStringList{"export", "2026-05-05", "--to", movies} << 1 << "no captures";
        QTest::newRow("no folder") << QStringList{"export", "2026-05-04"} << 2 << "--to FOLDER";
        QTest::newRow("not a day")
            << QStringList{"export", "May 4th", "--to", movies} << 2 << "YYYY-MM-DD";
        QTest::newRow("a day and a time")
            << QStringList{"export", "2026-05-04T10:00", "--to", movies} << 2 << "YYYY-MM-DD";
        QTest::newRow("a day without leading zeros")
            << QStringList{"export", "2026-5-4", "--to", movies} << 2 << "YYYY-MM-DD";
        QTest::newRow("folder missing")
            << QStringList{"export", "2026-05-04", "--to", "@movies/none"} << 2 << "not a folder";
        QTest::newRow("unknown option")
            << QStringList{"export", "--fast", "--to", movies} << 2 << "--fast";
    }
    void failsWithAMessage() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        seed(QDateTime(QDate(2026, 5, 4), QTime(10, 0)), {red});
        arguments.replaceInStrings(QStringLiteral("@movies"), m_movies);
        const Run run = kestrova(arguments);
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY(run.out.isEmpty());
        QVERIFY2(run.err.contains(message.toLocal8Bit()), run.err.right(2000).constData());
        QVERIFY(QDir(m_movies).entryList({QStringLiteral("daily-*")}, QDir::Files).isEmpty());
    }

    void reportsAFolderThatCannotTakeTheMovie() {
        seed(QDateTime(QDate(2026, 5, 4), QTime(10, 0)), {red, green});
        ReadOnlyFolder readOnly(m_movies);
        if (!readOnly.isReadOnly())
            QSKIP("this file system cannot make a folder read-only here");
        const Run run = kestrova({QStringLiteral("export"), QStringLiteral("2026-05-04"),
                                  QStringLiteral("--to"), m_movies});
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.out.isEmpty());
        // A plain sentence naming the file and what it is for.
        QVERIFY2(run.err.contains(("kestrova export: The export could not write its working file " +
                                   m_movies +
                                   "/background.mov (a blue movie with one frame per "
                                   "capture, which the screenshots are then drawn onto)")
                                      .toLocal8Bit()),
                 run.err.right(2000).constData());
        QVERIFY(!run.err.contains("canvas"));
    }

    // The export's workers end before the process does, however late they
    // let go of the folder and the encoder: each is held past its work here,
    // and a process that returned from main without waiting for them would
    // exit before they said so (or abort while they ran under exit()).
    void workersEndBeforeTheProcess() {
        seed(QDateTime(QDate(2026, 5, 4), QTime(10, 0)), {red, green});
        const Run run =
            kestrova({QStringLiteral("export"), QStringLiteral("2026-05-04"),
                      QStringLiteral("--to"), m_movies},
                     {{QStringLiteral("KESTROVA_HOLD_WORKER_END_MS"), QStringLiteral("300")}});
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QVERIFY2(run.exitCode == 0, run.err.right(2000).constData());
        QVERIFY(!run.err.contains("double free"));
        // The filmstrip, the composition and the encoder each ran on one.
        QVERIFY2(run.err.count("kestrova: held worker ended\n") >= 3,
                 run.err.right(2000).constData());
        QVERIFY(QFileInfo(QString::fromLocal8Bit(run.out).trimmed()).size() > 0);
    }

    // Ctrl+C stops the export like closing the progress sheet, also while the
    // canvas is still being written, and leaves no unfinished movie.
    void interruptStopsTheExport_data() {
        QTest::addColumn<QByteArray>("interruptAfter");
        QTest::newRow("while the canvas is written") << QByteArray("saving moving to ");
        QTest::newRow("while frames are drawn") << QByteArray("Finished frame: 1\n");
    }
    void interruptStopsTheExport() {
        QFETCH(QByteArray, interruptAfter);
        // Long enough that the interrupt always comes before the end.
        std::vector<Rgb> colours(1500, grey);
        seed(QDateTime(QDate(2026, 5, 4), QTime(10, 0)), colours, 640, 480);

        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(KESTROVA_BINARY),
                      {QStringLiteral("export"), QStringLiteral("2026-05-04"),
                       QStringLiteral("--to"), m_movies});
        QVERIFY(process.waitForStarted());
        QByteArray err;
        QVERIFY(QTest::qWaitFor(
            [&] {
                process.waitForReadyRead(100);
                err += process.readAllStandardError();
                return err.contains(interruptAfter) || process.state() == QProcess::NotRunning;
            },
            runTimeoutMs));
        QCOMPARE(process.state(), QProcess::Running);
        ::kill(pid_t(process.processId()), SIGINT);
        QVERIFY(process.waitForFinished(runTimeoutMs));
        err += process.readAllStandardError();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 130);
        QVERIFY(process.readAllStandardOutput().isEmpty());
        QVERIFY(err.contains("Skipping frame: "));
        QVERIFY(err.contains("kestrova export: stopped"));
        QCOMPARE(QDir(m_movies).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("background.mov")});
    }

private:
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_temporary->filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"),
                   m_temporary->filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                   m_temporary->filePath(QStringLiteral("runtime")));
        return env;
    }

    Run kestrova(const QStringList &arguments,
                 const QList<std::pair<QString, QString>> &extraEnvironment = {}) const {
        QProcess process;
        QProcessEnvironment env = environment();
        for (const auto &[name, value] : extraEnvironment)
            env.insert(name, value);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(KESTROVA_BINARY), arguments);
        Run run;
        if (!process.waitForFinished(runTimeoutMs))
            return run;
        run.exitCode = process.exitCode();
        run.exitStatus = process.exitStatus();
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        return run;
    }

    // One capture per colour, three seconds apart, from `first` on.
    void seed(const QDateTime &first, const std::vector<Rgb> &colours, int width = 32,
              int height = 32) {
        auto opened = PersistenceController::open(
            m_temporary->filePath(QStringLiteral("data/Kestrova/Tessaly.sqlite")));
        QVERIFY(opened.ok());
        auto &store = opened.value();
        QMap<QString, QUrl> files;
        for (std::size_t i = 0; i < colours.size(); ++i) {
            const QString key = text(colours[i]);
            if (!files.contains(key)) {
                const QString path = m_temporary->filePath(QStringLiteral("shots/%1.jpg").arg(i));
                QVERIFY(writeJpeg(path, width, height, solid(colours[i])));
                files.insert(key, QUrl::fromLocalFile(path));
            }
            (void)store->saveScreenshot(files.value(key),
                                        MediaTime{first.toSecsSinceEpoch() + 3 * qint64(i), 1},
                                        std::nullopt);
        }
    }

    std::unique_ptr<QTemporaryDir> m_temporary;
    QString m_movies;
};

QTEST_GUILESS_MAIN(ExportCommandTest)
#include "tst_exportcommand.moc"
