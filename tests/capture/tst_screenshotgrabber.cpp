#include "CaptureTestSupport.h"
#include "CaptureWorkspace.h"
#include "LogRecorder.h"

#include "capture/ScreenshotGrabber.h"
#include "capture/UnchangedScreen.h"
#include "foundation/WorkingDirectory.h"
#include "store/PersistenceController.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <map>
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

QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 inodeOf(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_ino) : -1;
}

int linkCount(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_nlink) : -1;
}

// A small vfat file system mounted for the test's life, when this process may
// mount one (root, a kernel with vfat, loop devices); otherwise not mounted.
class VfatMount {
public:
    explicit VfatMount(const QString &folder)
        : m_image(folder + QStringLiteral(".img"))
        , m_path(folder) {
        if (::geteuid() != 0 || !QDir().mkpath(m_path))
            return;
        QFile image(m_image);
        if (!image.open(QIODevice::WriteOnly) || !image.resize(8 * 1024 * 1024))
            return;
        image.close();
        m_mounted = run(QStringLiteral("mkfs.vfat"), {m_image}) &&
                    run(QStringLiteral("mount"),
                        {QStringLiteral("-o"), QStringLiteral("loop,umask=077"), m_image, m_path});
    }
    ~VfatMount() {
        if (m_mounted)
            run(QStringLiteral("umount"), {m_path});
        QFile::remove(m_image);
    }
    VfatMount(const VfatMount &) = delete;
    VfatMount &operator=(const VfatMount &) = delete;
    bool isMounted() const { return m_mounted; }
    QString path() const { return m_path; }

private:
    static bool run(const QString &program, const QStringList &arguments) {
        QProcess process;
        process.start(program, arguments);
        return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    QString m_image;
    QString m_path;
    bool m_mounted = false;
};

// The IJG example tables in natural order, which libjpeg scales by quality.
constexpr int ijgLuminance[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                  58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                  22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                  77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                  103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
constexpr int ijgChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Position in natural order of the k-th value stored (zigzag order).
constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A table as a JPEG file stores it (zigzag order) at `quality`, the way
// libjpeg's quality scaling computes it.
std::vector<int> ijgTableAtQuality(const int (&natural)[64], int quality) {
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    std::vector<int> stored(64);
    for (int k = 0; k < 64; ++k)
        stored[k] = std::clamp((natural[zigzag[k]] * scale + 50) / 100, 1, 255);
    return stored;
}

// The quantisation tables of a JPEG file by table number, in stored order.
std::map<int, std::vector<int>> quantisationTables(const QByteArray &jpeg) {
    std::map<int, std::vector<int>> tables;
    const auto byte = [&](qsizetype at) {
        return int(uchar(jpeg.at(at)));
    };
    qsizetype at = 2; // after SOI
    while (at + 4 <= jpeg.size() && byte(at) == 0xff) {
        const int marker = byte(at + 1);
        const int length = (byte(at + 2) << 8) | byte(at + 3);
        if (marker == 0xda) // start of scan: no more tables
            break;
        if (marker == 0xdb) {
            qsizetype p = at + 4;
            while (p < at + 2 + length) {
                const int precision = byte(p) >> 4;
                const int id = byte(p) & 0x0f;
                std::vector<int> values(64);
                for (int k = 0; k < 64; ++k)
                    values[k] = precision ? (byte(p + 1 + 2 * k) << 8) | byte(p + 2 + 2 * k)
                                          : byte(p + 1 + k);
                tables[id] = values;
                p += 1 + 64 * (precision ? 2 : 1);
            }
        }
        at += 2 + length;
    }
    return tables;
}

} // namespace

Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(ConstructionError)

class TestScreenshotGrabber : public CaptureWorkspace {
    Q_OBJECT
private:
    std::shared_ptr<FakeCaptureSource> m_source;
    qint64 m_now = 1700000000;

    std::unique_ptr<ScreenshotGrabber> grabber(std::shared_ptr<CaptureSource> source = {}) {
        return std::make_unique<ScreenshotGrabber>(source ? source : m_source, *m_preferences,
                                                   [this] { return m_now; });
    }
    QString captureFolder() const { return m_folder + QStringLiteral("/Kestrova"); }

private slots:
    void init() {
        QVERIFY(prepareWorkspace({}));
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

    // The capture folder is renamed away while a grab runs and a link to
    // somebody else's folder takes its name: the capture still goes into the
    // folder that was checked, never through the link, whether it is
    // written afresh or is another name for the previous capture.
    void captureFolderSwappedDuringAGrabIsNotFollowed_data() {
        QTest::addColumn<bool>("samePicture");
        QTest::newRow("new picture") << false;
        QTest::newRow("same picture as before") << true;
    }
    void captureFolderSwappedDuringAGrabIsNotFollowed() {
        QFETCH(bool, samePicture);
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        auto grab = grabber();
        QVERIFY(std::holds_alternative<CapturedScreenshot>(grab->takeScreenshot()));
        m_now += 3;
        if (!samePicture)
            m_source->colour = Rgb{0, 0, 255};
        const QString elsewhere = m_root.filePath(QStringLiteral("elsewhere-%1").arg(samePicture));
        QVERIFY(QDir().mkpath(elsewhere));
        const QString moved = m_folder + QStringLiteral("/Kestrova-moved");

        m_source->hold();
        GrabResult result = NoScreenshot{};
        std::thread tick([&] { result = grab->takeScreenshot(); });
        const auto finishTick = [&] {
            m_source->release();
            if (tick.joinable())
                tick.join();
        };
        auto joinOnFailure = qScopeGuard(finishTick);
        QTRY_COMPARE_WITH_TIMEOUT(m_source->grabsWaiting(), 1, 10000);
        QVERIFY(QFile::rename(captureFolder(), moved));
        QVERIFY(QFile::link(elsewhere, captureFolder()));
        finishTick();

        QVERIFY(std::holds_alternative<CapturedScreenshot>(result));
        QCOMPARE(entries(elsewhere), QStringList());
        const QStringList expected{"1700000000_screen_1.jpg", "1700000003_screen_1.jpg"};
        QCOMPARE(entries(moved), expected);
        const QString first = moved + QStringLiteral("/1700000000_screen_1.jpg");
        const QString second = moved + QStringLiteral("/1700000003_screen_1.jpg");
        QCOMPARE(inodeOf(second) == inodeOf(first), samePicture);
        QCOMPARE(permissions(second), 0600);
        QVERIFY(decodeJpeg(second));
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

    // A screen that has not changed: the next capture's file is another name
    // for the earlier file (no encode, no new bytes), with a row of its own;
    // either name can go without the other.
    void unchangedScreenSharesTheEarlierFile() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        auto opened =
            PersistenceController::open(m_root.filePath(QStringLiteral("unchanged.sqlite")));
        QVERIFY(opened.ok());
        auto &store = *opened.value();
        auto grab = grabber();
        auto captureNow = [&] {
            const GrabResult result = grab->takeScreenshot();
            if (!std::holds_alternative<CapturedScreenshot>(result))
                return QString();
            const auto &captured = std::get<CapturedScreenshot>(result);
            (void)store.saveScreenshot(captured.url, captured.time, std::nullopt);
            m_now += 3;
            return captured.url.toLocalFile();
        };
        const QString first = captureNow();
        const QString second = captureNow();
        QVERIFY(!first.isEmpty() && !second.isEmpty() && first != second);
        QCOMPARE(inodeOf(second), inodeOf(first));
        QCOMPARE(linkCount(first), 2);
        QCOMPARE(readAll(second), readAll(first));
        QCOMPARE(permissions(second), 0600);
        QStringList rows;
        for (const Slice &slice :
             store.slices(std::nullopt, PersistenceController::Order::oldestFirst))
            rows << slice.screenshotUrl()->toLocalFile();
        QCOMPARE(rows, (QStringList{first, second}));

        // Deleting the older name keeps the newer one whole; the next
        // unchanged capture links to what is still there.
        const QByteArray bytes = readAll(first);
        QVERIFY(QFile::remove(first));
        QCOMPARE(readAll(second), bytes);
        QVERIFY(decodeJpeg(second));
        const QString third = captureNow();
        QCOMPARE(inodeOf(third), inodeOf(second));

        // One changed pixel is a new picture: encoded afresh.
        m_source->oddPixel = QPoint(5, 7);
        const QString fourth = captureNow();
        QVERIFY(inodeOf(fourth) != inodeOf(third));
        QCOMPARE(linkCount(fourth), 1);
        QVERIFY(readAll(fourth) != readAll(third));
        // And the earlier capture is no longer what an unchanged screen reuses.
        const QString fifth = captureNow();
        QCOMPARE(inodeOf(fifth), inodeOf(fourth));
        QCOMPARE(linkCount(third), 2);
        QCOMPARE(entries(captureFolder()).size(), 4);
    }

    // Where the folder's file system has no hard links (FAT, exFAT, some
    // shares) the earlier file's bytes are written under the new name. A real
    // vfat image when this machine can mount one; otherwise link(2) fails as
    // it does there.
    void withoutHardLinksTheBytesAreCopied() {
        VfatMount vfat(m_root.filePath(QStringLiteral("vfat")));
        int linkCalls = 0;
        if (vfat.isMounted()) {
            m_folder = vfat.path();
        } else {
            UnchangedScreen::setLinkerForTesting([&](const QByteArray &, const QByteArray &) {
                ++linkCalls;
                return EPERM;
            });
        }
        auto restore = qScopeGuard([] { UnchangedScreen::setLinkerForTesting({}); });
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        auto grab = grabber();
        const GrabResult first = grab->takeScreenshot();
        m_now += 3;
        const GrabResult second = grab->takeScreenshot();
        QVERIFY(std::holds_alternative<CapturedScreenshot>(first));
        QVERIFY(std::holds_alternative<CapturedScreenshot>(second));
        const QString firstPath = std::get<CapturedScreenshot>(first).url.toLocalFile();
        const QString secondPath = std::get<CapturedScreenshot>(second).url.toLocalFile();
        QVERIFY(vfat.isMounted() || linkCalls == 1);
        QCOMPARE(readAll(secondPath), readAll(firstPath));
        QCOMPARE(linkCount(secondPath), 1);
        QVERIFY(QFile::remove(firstPath));
        QVERIFY(decodeJpeg(secondPath));
        if (!vfat.isMounted())
            QCOMPARE(inodeOf(secondPath) != inodeOf(firstPath), true);
    }

    // The capture's JPEG settings decide the disk used and the export's fast
    // path: quality 75 (IJG tables scaled by 50%) and 4:2:0 sampling.
    void captureJpegSettingsArePinned() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        m_source->size = QSize(97, 61);
        const GrabResult result = grabber()->takeScreenshot();
        QVERIFY(std::holds_alternative<CapturedScreenshot>(result));
        const QByteArray jpeg = readAll(std::get<CapturedScreenshot>(result).url.toLocalFile());

        TurboJpegHandle decompressor = makeJpegDecompressor();
        int width = 0, height = 0, subsampling = -1, colourspace = -1;
        QCOMPARE(tjDecompressHeader3(decompressor.get(),
                                     reinterpret_cast<const unsigned char *>(jpeg.constData()),
                                     jpeg.size(), &width, &height, &subsampling, &colourspace),
                 0);
        QCOMPARE(subsampling, int(TJSAMP_420));
        QCOMPARE(colourspace, int(TJCS_YCbCr));

        const std::map<int, std::vector<int>> tables = quantisationTables(jpeg);
        QCOMPARE(tables.size(), std::size_t(2));
        QCOMPARE(tables.at(0), ijgTableAtQuality(ijgLuminance, 75));
        QCOMPARE(tables.at(1), ijgTableAtQuality(ijgChrominance, 75));
        // The check itself tells qualities apart.
        QVERIFY(tables.at(0) != ijgTableAtQuality(ijgLuminance, 80));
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
        LogRecorder log;
        GrabResult result = NoScreenshot{};
        {
            SmallDisk full(512);
            QVERIFY(full.isReady());
            result = grab->takeScreenshot();
        }

        QVERIFY(std::holds_alternative<NoScreenshot>(result));
        // The display's new size is a new layout, said once before the failure.
        QCOMPARE(log.lines().size(), 3);
        QCOMPARE(log.lines()[1],
                 QStringLiteral("Displays changed: fake 800x600 at 0,0; capturing it"));
        QVERIFY2(log.lines()[2].startsWith("error: The file “1700000000_screen_1.jpg”"),
                 qPrintable(log.lines()[2]));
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
