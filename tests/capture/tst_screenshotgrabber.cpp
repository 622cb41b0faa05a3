#include "CaptureTestSupport.h"
#include "LogRecorder.h"

#include "capture/ScreenshotGrabber.h"
#include "foundation/WorkingDirectory.h"

#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kestrova;
using namespace kestrova::test;

namespace {

enum class Setup {
    emptyBookmark,
    folderGone,
    accessRefused,
    captureFolderUncreatable,
    captureFolderIsPlainFile,
    noDisplays,
    displayListFails,
    noImage,
};

enum class Outcome { captured, nothing, error };

} // namespace

Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(ConstructionError)

class TestScreenshotGrabber : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_root;
    QString m_folder; // the working folder of the current test
    std::unique_ptr<Preferences> m_preferences;
    std::shared_ptr<FakeCaptureSource> m_source;
    qint64 m_now = 1700000000;

    std::unique_ptr<ScreenshotGrabber> grabber(std::shared_ptr<CaptureSource> source = {}) {
        return std::make_unique<ScreenshotGrabber>(source ? source : m_source, *m_preferences,
                                                   [this] { return m_now; });
    }
    QString captureFolder() const { return m_folder + QStringLiteral("/Kestrova"); }

private slots:
    void init() {
        static int counter = 0;
        m_folder = m_root.filePath(QStringLiteral("work%1").arg(++counter));
        QVERIFY(QDir().mkpath(m_folder));
        m_preferences = std::make_unique<Preferences>(
            m_root.filePath(QStringLiteral("prefs%1.conf").arg(counter)));
        m_source = std::make_shared<FakeCaptureSource>();
        m_now = 1700000000;
    }
    void cleanup() { QCOMPARE(FolderAccess::openCount(), 0); }

    // Every way a grab can fail: the lines written, what it answers, and that
    // it leaves no file behind and no access open.
    void failuresAreLoggedAndLeaveNothing_data() {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<ConstructionError>("error");
        QTest::addColumn<QStringList>("linePrefixes");
        const auto none = ConstructionError::invalidURL;
        QTest::newRow("empty bookmark") << Setup::emptyBookmark << Outcome::error
                                        << ConstructionError::bookmarkedFolderAccessFailed
                                        << QStringList{"Error resolving bookmark: "};
        QTest::newRow("working folder deleted") << Setup::folderGone << Outcome::error
                                                << ConstructionError::bookmarkedFolderAccessFailed
                                                << QStringList{"Error resolving bookmark: "};
        QTest::newRow("access refused")
            << Setup::accessRefused << Outcome::error
            << ConstructionError::cantAccessSecurityScopedResource
            << QStringList{"Can't access security scoped resource", "Access denied for: file:///"};
        QTest::newRow("capture folder cannot be created")
            << Setup::captureFolderUncreatable << Outcome::error
            << ConstructionError::folderCreationFailed << QStringList{"The capture folder “"};
        QTest::newRow("Kestrova is a plain file")
            << Setup::captureFolderIsPlainFile << Outcome::nothing << none
            << QStringList{"Taking screenshot", "error: The file “1700000000_screen_1.jpg” "
                                                "couldn’t be saved in the folder "};
        QTest::newRow("no displays") << Setup::noDisplays << Outcome::nothing << none
                                     << QStringList{"Taking screenshot", "error: no displays"};
        QTest::newRow("display list fails")
            << Setup::displayListFails << Outcome::nothing << none
            << QStringList{"Taking screenshot", "error: display list refused (code 1001)"};
        QTest::newRow("no image is silent")
            << Setup::noImage << Outcome::nothing << none << QStringList{"Taking screenshot"};
    }
    void failuresAreLoggedAndLeaveNothing() {
        QFETCH(Setup, setup);
        QFETCH(Outcome, outcome);
        QFETCH(ConstructionError, error);
        QFETCH(QStringList, linePrefixes);

        std::shared_ptr<CaptureSource> source = m_source;
        std::unique_ptr<UnwritableFolder> unwritable;
        if (setup != Setup::emptyBookmark)
            QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        switch (setup) {
        case Setup::folderGone:
            QVERIFY(QDir(m_folder).removeRecursively());
            break;
        case Setup::accessRefused:
            unwritable = std::make_unique<UnwritableFolder>(m_folder);
            QVERIFY(unwritable->isReady());
            break;
        case Setup::captureFolderUncreatable:
            // A link to a drive that is not mounted: nothing is there, and
            // nothing is made there (a link is never followed).
            QVERIFY(
                QFile::link(m_root.filePath(QStringLiteral("unmounted/drive")), captureFolder()));
            break;
        case Setup::captureFolderIsPlainFile: {
            QFile file(captureFolder());
            QVERIFY(file.open(QIODevice::WriteOnly));
            break;
        }
        case Setup::noDisplays:
            source = std::make_shared<NullCaptureSource>();
            break;
        case Setup::displayListFails:
            m_source->failList = true;
            break;
        case Setup::noImage:
            m_source->noImage = true;
            break;
        case Setup::emptyBookmark:
            break;
        }
        const QStringList before = entries(m_folder);

        LogRecorder log;
        const GrabResult result = grabber(source)->takeScreenshot();

        QCOMPARE(log.lines().size(), linePrefixes.size());
        for (int i = 0; i < linePrefixes.size(); ++i)
            QVERIFY2(log.lines()[i].startsWith(linePrefixes[i]), qPrintable(log.lines()[i]));
        if (outcome == Outcome::error) {
            QVERIFY(std::holds_alternative<ConstructionError>(result));
            QCOMPARE(std::get<ConstructionError>(result), error);
        } else {
            QVERIFY(std::holds_alternative<NoScreenshot>(result));
        }
        unwritable.reset();
        if (setup != Setup::folderGone) {
            // The capture folder may have been created, but holds nothing.
            QStringList after = entries(m_folder);
            after.removeAll(QStringLiteral("Kestrova"));
            QStringList expected = before;
            expected.removeAll(QStringLiteral("Kestrova"));
            QCOMPARE(after, expected);
            if (QFileInfo(captureFolder()).isDir())
                QCOMPARE(entries(captureFolder()), QStringList());
        }
    }

    void captureIsPrivateJpegOfTheFirstDisplay() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        m_source->size = QSize(97, 61); // odd sizes catch row stride mistakes
        m_source->colour = Rgb{20, 160, 240};
        LogRecorder log;

        const GrabResult result = grabber()->takeScreenshot();

        QCOMPARE(log.lines(), QStringList{"Taking screenshot"});
        QVERIFY(std::holds_alternative<CapturedScreenshot>(result));
        const auto &captured = std::get<CapturedScreenshot>(result);
        const QString expectedPath = captureFolder() + QStringLiteral("/1700000000_screen_1.jpg");
        QCOMPARE(captured.url, QUrl::fromLocalFile(expectedPath));
        QCOMPARE(captured.time.value, 1700000000);
        QCOMPARE(captured.time.timescale, 1);
        QCOMPARE(entries(captureFolder()), QStringList{"1700000000_screen_1.jpg"});
        QCOMPARE(permissions(captureFolder()), 0700);
        QCOMPARE(permissions(expectedPath), 0600);
        const std::optional<DecodedImage> image = decodeJpeg(expectedPath);
        QVERIFY(image);
        QCOMPARE(QSize(image->width, image->height), QSize(97, 61));
        QVERIFY(closeTo(image->pixel(48, 30), m_source->colour));
        QVERIFY(closeTo(image->pixel(96, 60), m_source->colour));
    }

    // A name already taken (another recorder, a clock stepped back, two ticks
    // in one second) is never replaced: the capture takes the next free
    // number, also when grabs race for the same name.
    void takenNamesAreNeverReplaced() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        QVERIFY(QDir().mkpath(captureFolder()));
        const QString earlier = captureFolder() + QStringLiteral("/1700000000_screen_1.jpg");
        {
            QFile file(earlier);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("an earlier capture");
        }
        auto grab = grabber();
        const GrabResult first = grab->takeScreenshot();
        QVERIFY(std::holds_alternative<CapturedScreenshot>(first));
        QCOMPARE(std::get<CapturedScreenshot>(first).url.fileName(),
                 QStringLiteral("1700000000_screen_2.jpg"));
        QCOMPARE(std::get<CapturedScreenshot>(first).time.value, 1700000000);

        // Two grabs held inside the same second, then let go at once.
        m_source->hold();
        std::vector<GrabResult> raced(2, GrabResult{NoScreenshot{}});
        std::thread one([&] { raced[0] = grab->takeScreenshot(); });
        std::thread two([&] { raced[1] = grab->takeScreenshot(); });
        QTRY_COMPARE_WITH_TIMEOUT(m_source->grabsWaiting(), 2, 10000);
        m_source->release();
        one.join();
        two.join();
        QStringList names;
        for (const GrabResult &result : raced) {
            QVERIFY(std::holds_alternative<CapturedScreenshot>(result));
            names.append(std::get<CapturedScreenshot>(result).url.fileName());
        }
        names.sort();
        QCOMPARE(names, (QStringList{"1700000000_screen_3.jpg", "1700000000_screen_4.jpg"}));
        QCOMPARE(entries(captureFolder()),
                 (QStringList{"1700000000_screen_1.jpg", "1700000000_screen_2.jpg",
                              "1700000000_screen_3.jpg", "1700000000_screen_4.jpg"}));
        QFile file(earlier);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("an earlier capture"));
    }

    // Everything that was on screen is in there: a capture folder of ours
    // that others can read or write is made private again.
    void existingCaptureFolderOpenToOthersIsTightened() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        QVERIFY(QDir().mkpath(captureFolder()));
        QCOMPARE(::chmod(QFile::encodeName(captureFolder()).constData(), 0777), 0);
        QVERIFY(std::holds_alternative<CapturedScreenshot>(grabber()->takeScreenshot()));
        QCOMPARE(permissions(captureFolder()), 0700);
    }

    // A capture folder that is a link (planted to lead the captures into
    // another folder) or belongs to someone else is refused; nothing is
    // written anywhere.
    void captureFolderThatIsNotOursIsRefused_data() {
        QTest::addColumn<bool>("link");
        QTest::newRow("symbolic link") << true;
        QTest::newRow("another user's folder") << false;
    }
    void captureFolderThatIsNotOursIsRefused() {
        QFETCH(bool, link);
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        const QString target = m_folder + QStringLiteral("-target");
        QVERIFY(QDir().mkpath(target));
        if (link) {
            QVERIFY(QFile::link(target, captureFolder()));
        } else {
            if (::geteuid() != 0)
                QSKIP("only root can give a folder to another user");
            QVERIFY(QDir().mkpath(captureFolder()));
            QCOMPARE(::chown(QFile::encodeName(captureFolder()).constData(), 65534, 65534), 0);
        }
        LogRecorder log;
        Failure reason;
        const GrabResult result = grabber()->takeScreenshot(&reason);
        QVERIFY(std::holds_alternative<ConstructionError>(result));
        QCOMPARE(std::get<ConstructionError>(result), ConstructionError::folderCreationFailed);
        QVERIFY2(reason.message.contains(link ? "is a symbolic link" : "belongs to another user"),
                 qPrintable(reason.message));
        QCOMPARE(log.lines(), QStringList{reason.message});
        QCOMPARE(entries(target), QStringList());
        if (!link)
            QCOMPARE(entries(captureFolder()), QStringList());
    }

    void deletedCaptureFolderIsCreatedAgain() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        auto grab = grabber();
        QVERIFY(std::holds_alternative<CapturedScreenshot>(grab->takeScreenshot()));
        QVERIFY(QDir(captureFolder()).removeRecursively());
        m_now += 3;
        QVERIFY(std::holds_alternative<CapturedScreenshot>(grab->takeScreenshot()));
        QCOMPARE(entries(captureFolder()), QStringList{"1700000003_screen_1.jpg"});
    }

    // The name and the stored time carry the same 64-bit second, also past
    // the last second a 32-bit count can hold.
    void captureSecondNamesFileAndTime_data() {
        QTest::addColumn<qint64>("second");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("2023") << qint64(1700000000) << "1700000000_screen_1.jpg";
        QTest::newRow("last 32-bit second") << qint64(2147483647) << "2147483647_screen_1.jpg";
        QTest::newRow("after 2038") << qint64(2147483648) << "2147483648_screen_1.jpg";
        QTest::newRow("year 2100") << qint64(4102444800) << "4102444800_screen_1.jpg";
        QTest::newRow("before 1970") << qint64(-1) << "-1_screen_1.jpg";
    }
    void captureSecondNamesFileAndTime() {
        QFETCH(qint64, second);
        QFETCH(QString, fileName);
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        m_now = second;
        const GrabResult result = grabber()->takeScreenshot();
        QVERIFY(std::holds_alternative<CapturedScreenshot>(result));
        const auto &captured = std::get<CapturedScreenshot>(result);
        QCOMPARE(captured.url.fileName(), fileName);
        QCOMPARE(captured.time.value, second);
        QVERIFY(QFile::exists(captureFolder() + QLatin1Char('/') + fileName));
    }

    void sameSecondKeepsBothFiles() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        auto grab = grabber();
        QVERIFY(std::holds_alternative<CapturedScreenshot>(grab->takeScreenshot()));
        m_source->colour = Rgb{0, 255, 0};
        LogRecorder log;
        QVERIFY(std::holds_alternative<CapturedScreenshot>(grab->takeScreenshot()));
        QCOMPARE(log.lines(), QStringList{"Taking screenshot"});
        QCOMPARE(entries(captureFolder()),
                 (QStringList{"1700000000_screen_1.jpg", "1700000000_screen_2.jpg"}));
        const auto first = decodeJpeg(captureFolder() + QStringLiteral("/1700000000_screen_1.jpg"));
        const auto second =
            decodeJpeg(captureFolder() + QStringLiteral("/1700000000_screen_2.jpg"));
        QVERIFY(first && second);
        QVERIFY(closeTo(first->pixel(10, 10), Rgb{255, 0, 0}));
        QVERIFY(closeTo(second->pixel(10, 10), Rgb{0, 255, 0}));
    }

    // A disk that fills up in the middle of the write: the earlier file of the
    // same name stays whole and no temporary file is left.
    void failedWriteKeepsTheOldFileAndLeavesNoTemporary() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        auto grab = grabber();
        QVERIFY(std::holds_alternative<CapturedScreenshot>(grab->takeScreenshot()));
        const QString path = captureFolder() + QStringLiteral("/1700000000_screen_1.jpg");
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::ReadOnly));
        const QByteArray earlierBytes = earlier.readAll();
        earlier.close();

        m_source->size = QSize(800, 600);
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 512;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        LogRecorder log;
        const GrabResult result = grab->takeScreenshot();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, savedHandler);

        QVERIFY(std::holds_alternative<NoScreenshot>(result));
        QCOMPARE(log.lines().size(), 2);
        QVERIFY2(log.lines()[1].startsWith("error: The file “1700000000_screen_1.jpg”"),
                 qPrintable(log.lines()[1]));
        QCOMPARE(entries(captureFolder()), QStringList{"1700000000_screen_1.jpg"});
        QVERIFY(earlier.open(QIODevice::ReadOnly));
        QCOMPARE(earlier.readAll(), earlierBytes);
    }

    // The folder was renamed: this grab still lands in it, and the renewed
    // bookmark is stored for the next one.
    void staleBookmarkIsUsedAndRenewed() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        const QByteArray oldBookmark =
            m_preferences->storedValue(prefkeys::workingDirectoryBookmark).toByteArray();
        const QString renamed = m_folder + QStringLiteral("-renamed");
        QVERIFY(QDir().rename(m_folder, renamed));

        LogRecorder log;
        const GrabResult result = grabber()->takeScreenshot();
        QVERIFY(std::holds_alternative<CapturedScreenshot>(result));
        QCOMPARE(std::get<CapturedScreenshot>(result).url.toLocalFile(),
                 renamed + QStringLiteral("/Kestrova/1700000000_screen_1.jpg"));
        QVERIFY(log.contains(QStringLiteral("Bookmark is stale, need to save a new one")));
        QTRY_VERIFY_WITH_TIMEOUT(
            m_preferences->storedValue(prefkeys::workingDirectoryBookmark).toByteArray() !=
                oldBookmark,
            5000);
        const auto resolved = Bookmark::resolve(
            m_preferences->storedValue(prefkeys::workingDirectoryBookmark).toByteArray());
        QVERIFY(std::holds_alternative<Bookmark::Resolved>(resolved));
        QVERIFY(!std::get<Bookmark::Resolved>(resolved).isStale);
    }
};

int main(int argc, char **argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    TestScreenshotGrabber test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screenshotgrabber.moc"
