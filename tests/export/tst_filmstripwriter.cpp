#include "ExportFixtures.h"
#include "LogRecorder.h"

#include "export/FilmstripWriter.h"
#include "export/MovieMemory.h"
#include "foundation/Bookmark.h"
#include "foundation/ConstructionError.h"
#include "foundation/Preferences.h"
#include "foundation/WorkingDirectory.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

#include <unistd.h>

using namespace kestrova;
using namespace kestrova::test;

namespace {

enum class FolderState { missing, readOnly };

struct Outcome {
    int completions = 0;
    QUrl filmstrip;
    std::optional<ConstructionError> constructionError;
    std::optional<Error> error;
    ScopedFolderAccess folderAccess;
};

Outcome write(const std::vector<QUrl> &urls, const QString &folder) {
    Outcome outcome;
    Result<ScopedFolderAccess> written =
        writeFilmstrip(RgbaColor{0, 0, 1, 1}, urls, QUrl::fromLocalFile(folder),
                       [&](const QUrl &url, FilmstripClaim) {
                           ++outcome.completions;
                           outcome.filmstrip = url;
                       });
    if (written)
        outcome.folderAccess = std::move(written).value();
    else if (written.failure() == noReadableScreenshot())
        outcome.constructionError = ConstructionError::imageCreationFromURLFailed;
    else
        outcome.error = Error{written.failure().message};
    return outcome;
}

// Packets of the first video stream, without decoding: count and last time.
std::pair<qint64, double> scanPackets(const QString &path) {
    AVFormatContext *opened = nullptr;
    if (avformat_open_input(&opened, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return {-1, 0};
    const libav::InputFormat format(opened);
    avformat_find_stream_info(opened, nullptr);
    qint64 count = 0;
    double last = -1;
    const libav::Packet packet = libav::makePacket();
    while (av_read_frame(opened, packet.get()) >= 0) {
        ++count;
        last = double(packet->pts) * av_q2d(opened->streams[packet->stream_index]->time_base);
        av_packet_unref(packet.get());
    }
    return {count, last};
}

} // namespace

Q_DECLARE_METATYPE(FolderState)

class FilmstripWriterTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        usePrivateHome(m_home);
    }

    void init() {
        m_temporary = std::make_unique<QTemporaryDir>();
        QVERIFY(m_temporary->isValid());
        Preferences::standard().remove(prefkeys::workingDirectoryBookmark);
    }

    void writesOneBlueFramePerScreenshot_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("movieWidth");
        QTest::addColumn<int>("movieHeight");
        QTest::addColumn<QString>("sizeLine");
        QTest::newRow("one screenshot")
            << 64 << 48 << 1 << 64 << 48 << "CIImage width: 64.0, height: 48.0";
        QTest::newRow("800 x 600")
            << 800 << 600 << 4 << 800 << 600 << "CIImage width: 800.0, height: 600.0";
        // 4:2:0 video has no odd sizes: the canvas grows by a pixel.
        QTest::newRow("odd size") << 33 << 17 << 3 << 34 << 18
                                  << "CIImage width: 33.0, height: 17.0";
    }
    void writesOneBlueFramePerScreenshot() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, frames);
        QFETCH(int, movieWidth);
        QFETCH(int, movieHeight);
        QFETCH(QString, sizeLine);

        // No size is more common than the first screenshot's, so it counts:
        // later ones each have a size of their own and one of them is not
        // even there.
        std::vector<QUrl> urls;
        urls.push_back(shot(QStringLiteral("first.jpg"), width, height, solid(red)));
        const QUrl larger = shot(QStringLiteral("larger.jpg"), width * 2, height * 2, solid(green));
        const QUrl wider = shot(QStringLiteral("wider.jpg"), width * 2, height, solid(green));
        for (int i = 1; i < frames; ++i)
            urls.push_back(i == 2
                               ? QUrl::fromLocalFile(m_dir().filePath(QStringLiteral("gone.jpg")))
                           : i == 1 ? larger
                                    : wider);

        LogRecorder log;
        const Outcome outcome = write(urls, m_temporary->path());
        QCOMPARE(outcome.completions, 1);
        QVERIFY(!outcome.constructionError && !outcome.error);
        QCOMPARE(outcome.filmstrip,
                 QUrl::fromLocalFile(m_dir().filePath(QStringLiteral("background.mov"))));
        QVERIFY(log.contains(sizeLine));
        QVERIFY(log.contains(QStringLiteral("saving moving to ") + outcome.filmstrip.toString()));
        QVERIFY(log.contains(QStringLiteral("Filmstrip created with %1 frames").arg(frames)));
        QCOMPARE(log.startingWith(QStringLiteral("assistant video settings: ")).size(), 1);
        QVERIFY(!log.contains(QStringLiteral("Unable to restore file access at this time...")));

        const DecodedMovie movie = decodeMovie(outcome.filmstrip.toLocalFile());
        QVERIFY(movie.opened);
        QVERIFY(movie.container.contains(QLatin1String("mov")));
        QCOMPARE(movie.width, movieWidth);
        QCOMPARE(movie.height, movieHeight);
        QCOMPARE(int(movie.frames.size()), frames);
        for (int i = 0; i < frames; ++i) {
            const DecodedFrame &frame = movie.frames[std::size_t(i)];
            QVERIFY2(frame.isAtFrame(i, 30), qPrintable(QStringLiteral("frame %1 at %2/%3")
                                                            .arg(i)
                                                            .arg(frame.ptsNumerator)
                                                            .arg(frame.ptsDenominator)));
            for (int y = 0; y < frame.height; ++y) {
                for (int x = 0; x < frame.width; ++x) {
                    if (!near(frame.at(x, y), blue, 4))
                        QFAIL(qPrintable(QStringLiteral("frame %1 at (%2, %3) is %4")
                                             .arg(i)
                                             .arg(x)
                                             .arg(y)
                                             .arg(text(frame.at(x, y)))));
                }
            }
        }
    }

    // A day is refused only when none of its captures can be read; one
    // that claims more pixels than any screen is taken for damaged.
    void refusesScreenshotsItCannotRead_data() {
        QTest::addColumn<QString>("firstFile");   // empty: no screenshots at all
        QTest::addColumn<QByteArray>("contents"); // written unless null
        QTest::addColumn<bool>("earlyExitLine");
        QTest::addColumn<QString>("message"); // empty: imageCreationFromURLFailed
        QTest::newRow("no screenshots") << QString() << QByteArray() << true << QString();
        QTest::newRow("only file missing") << "missing.jpg" << QByteArray() << false << QString();
        QTest::newRow("only file empty") << "empty.jpg" << QByteArray("") << false << QString();
        QTest::newRow("only file not a JPEG")
            << "text.jpg" << QByteArray("not a picture") << false << QString();
        QTest::newRow("only file cut after its header")
            << "cut.jpg" << QByteArray("\xff\xd8\xff\xe0\x00\x10JFIF", 10) << false << QString();
        // Decoding what they claim would need 1 GB and 16 GB.
        QTest::newRow("only file claims 16000 x 16000")
            << "huge.jpg" << jpegClaimingSize(16000, 16000) << false
            << "larger than any screen (more than 8192 pixels on a side)";
        QTest::newRow("only file claims 65000 x 65000")
            << "huge.jpg" << jpegClaimingSize(65000, 65000) << false
            << "larger than any screen (more than 8192 pixels on a side)";
    }
    void refusesScreenshotsItCannotRead() {
        QFETCH(QString, firstFile);
        QFETCH(QByteArray, contents);
        QFETCH(bool, earlyExitLine);
        QFETCH(QString, message);

        std::vector<QUrl> urls;
        if (!firstFile.isEmpty()) {
            const QString path = m_dir().filePath(firstFile);
            if (!contents.isNull()) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(contents);
            }
            urls.assign(3, QUrl::fromLocalFile(path));
        }
        LogRecorder log;
        const Outcome outcome = write(urls, m_temporary->path());
        QCOMPARE(outcome.completions, 0);
        if (message.isEmpty()) {
            QVERIFY(outcome.constructionError.has_value());
            QCOMPARE(*outcome.constructionError, ConstructionError::imageCreationFromURLFailed);
        } else {
            QVERIFY(outcome.error.has_value());
            QVERIFY2(outcome.error->localizedDescription.contains(message),
                     qPrintable(outcome.error->localizedDescription));
        }
        QCOMPARE(log.contains(QStringLiteral("No Urls found -- early exit")), earlyExitLine);
        QVERIFY(log.startingWith(QStringLiteral("CIImage width")).isEmpty());
        QVERIFY(!QFile::exists(m_dir().filePath(QStringLiteral("background.mov"))));
    }

    // Captures before the first one that decodes are passed over: the
    // movie's size is that one's.
    void takesTheSizeFromTheFirstScreenshotThatDecodes_data() {
        QTest::addColumn<QByteArray>("contents"); // of the broken first files; null: missing
        QTest::newRow("first files missing") << QByteArray();
        QTest::newRow("first files empty") << QByteArray("");
        QTest::newRow("first files not JPEGs") << QByteArray("GIF89a");
        QTest::newRow("first files claim 16000 x 16000") << jpegClaimingSize(16000, 16000);
        // The most common size, but neither decodes without damage.
        QTest::newRow("first files damaged, claiming 8000 x 8000") << jpegClaimingSize(8000, 8000);
    }
    void takesTheSizeFromTheFirstScreenshotThatDecodes() {
        QFETCH(QByteArray, contents);
        std::vector<QUrl> urls;
        for (int i = 0; i < 2; ++i) {
            const QString path = m_dir().filePath(QStringLiteral("broken%1.jpg").arg(i));
            if (!contents.isNull()) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(contents);
            }
            urls.push_back(QUrl::fromLocalFile(path));
        }
        urls.push_back(shot(QStringLiteral("fine.jpg"), 40, 24, solid(red)));
        urls.push_back(shot(QStringLiteral("later.jpg"), 64, 64, solid(green)));

        LogRecorder log;
        const Outcome outcome = write(urls, m_temporary->path());
        QCOMPARE(outcome.completions, 1);
        QVERIFY(log.contains(QStringLiteral("CIImage width: 40.0, height: 24.0")));
        QCOMPARE(log.startingWith(QStringLiteral("Screenshot ")).size(), 2);
        const DecodedMovie movie = decodeMovie(outcome.filmstrip.toLocalFile());
        QCOMPARE(movie.width, 40);
        QCOMPARE(movie.height, 24);
        QCOMPARE(int(movie.frames.size()), 4);
    }

    // The movie has the size most captures have, not the first one's.
    void takesTheSizeMostCapturesHave() {
        std::vector<QUrl> urls;
        urls.push_back(shot(QStringLiteral("small.jpg"), 40, 24, solid(red)));
        for (int i = 0; i < 3; ++i)
            urls.push_back(shot(QStringLiteral("usual%1.jpg").arg(i), 64, 48, solid(green)));
        urls.push_back(shot(QStringLiteral("other.jpg"), 32, 32, solid(white)));
        LogRecorder log;
        const Outcome outcome = write(urls, m_temporary->path());
        QCOMPARE(outcome.completions, 1);
        const DecodedMovie movie = decodeMovie(outcome.filmstrip.toLocalFile());
        QCOMPARE(movie.width, 64);
        QCOMPARE(movie.height, 48);
        QCOMPARE(int(movie.frames.size()), 5);
    }

    // A size the machine cannot hold in memory is refused before anything is
    // decoded or written, with the figures.
    void refusesAMovieLargerThanTheMemory_data() {
        QTest::addColumn<int>("side");
        QTest::addColumn<qint64>("memory");
        QTest::addColumn<bool>("fits");
        const qint64 gigabyte = 1024ll * 1024 * 1024;
        QTest::newRow("1080p in 1 GB") << 1920 << gigabyte << true;
        QTest::newRow("8192 wide in 16 GB") << 8192 << 16 * gigabyte << true;
        QTest::newRow("8192 wide in 1 GB") << 8192 << gigabyte << false;
        QTest::newRow("1080p in 64 MB") << 1920 << gigabyte / 16 << false;
    }
    void refusesAMovieLargerThanTheMemory() {
        QFETCH(int, side);
        QFETCH(qint64, memory);
        QFETCH(bool, fits);
        const Result<void> checked = checkMovieFitsInMemory(side, side * 9 / 16, memory);
        QCOMPARE(checked.ok(), fits);
        if (!fits) {
            QVERIFY2(checked.failure().message.contains(
                         QStringLiteral("%1 x %2 pixels").arg(side).arg(side * 9 / 16)),
                     qPrintable(checked.failure().message));
            QVERIFY(checked.failure().message.contains(
                QStringLiteral("(%1 MB)").arg(memory / (1024 * 1024))));
        }
    }

    // Whatever is at the name is replaced by a new file of ours, readable by
    // the user alone: an old filmstrip, or a symlink another user planted in a
    // shared folder, which must not be written through.
    void replacesAnOldFilmstrip_data() {
        QTest::addColumn<bool>("symlink");
        QTest::newRow("old filmstrip") << false;
        QTest::newRow("symlink to a private file") << true;
    }
    void replacesAnOldFilmstrip() {
        QFETCH(bool, symlink);
        const QString old = m_dir().filePath(QStringLiteral("background.mov"));
        const QString victim = privateFile();
        if (symlink) {
            QVERIFY(QFile::link(victim, old));
        } else {
            QFile file(old);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(100000, 'x'));
        }

        const Outcome outcome =
            write({shot(QStringLiteral("a.jpg"), 16, 16, solid(red))}, m_temporary->path());
        QCOMPARE(outcome.completions, 1);
        QVERIFY(!QFileInfo(old).isSymLink());
        QCOMPARE(modeOf(old), 0600);
        const DecodedMovie movie = decodeMovie(old);
        QVERIFY(movie.opened);
        QCOMPARE(int(movie.frames.size()), 1);
        QCOMPARE(readAll(victim), victimContents);
    }

    // Another local user plants a symlink in the moment between removing the
    // old file and creating the new one. The file is created exclusively, so
    // the planted link is never followed: the writer removes it and tries
    // again, and gives up with a message if it keeps coming back.
    void neverWritesThroughASymlinkPlantedMeanwhile_data() {
        QTest::addColumn<int>("plantings");
        QTest::addColumn<bool>("written");
        QTest::newRow("planted once") << 1 << true;
        QTest::newRow("planted every time") << 1000 << false;
    }
    void neverWritesThroughASymlinkPlantedMeanwhile() {
        QFETCH(int, plantings);
        QFETCH(bool, written);
        const QString victim = privateFile();
        int planted = 0;
        const ScopedRaceHook hook([&](const QString &path) {
            if (path.endsWith(QLatin1String("/background.mov")) && planted < plantings) {
                ++planted;
                QFile::link(victim, path);
            }
        });

        const Outcome outcome =
            write({shot(QStringLiteral("a.jpg"), 16, 16, solid(red))}, m_temporary->path());
        QCOMPARE(outcome.completions, written ? 1 : 0);
        QVERIFY(planted >= 1);
        QCOMPARE(readAll(victim), victimContents);
        if (!written) {
            QVERIFY(outcome.error.has_value());
            QVERIFY2(outcome.error->localizedDescription.contains(
                         QStringLiteral("Something else keeps creating")),
                     qPrintable(outcome.error->localizedDescription));
        } else {
            QCOMPARE(int(decodeMovie(outcome.filmstrip.toLocalFile()).frames.size()), 1);
        }
    }

    void reportsAFolderThatCannotTakeTheFile_data() {
        QTest::addColumn<FolderState>("state");
        QTest::newRow("folder vanished") << FolderState::missing;
        QTest::newRow("read-only folder") << FolderState::readOnly;
    }
    void reportsAFolderThatCannotTakeTheFile() {
        QFETCH(FolderState, state);
        const QUrl screenshot = shot(QStringLiteral("a.jpg"), 16, 16, solid(red));
        const QString folder = m_dir().filePath(QStringLiteral("target"));
        std::optional<ReadOnlyFolder> readOnly;
        if (state == FolderState::readOnly) {
            QVERIFY(QDir().mkpath(folder));
            readOnly.emplace(folder);
            if (!readOnly->isReadOnly())
                QSKIP("this file system cannot make a folder read-only here");
        }
        const Outcome outcome = write({screenshot, screenshot}, folder);
        QCOMPARE(outcome.completions, 0);
        QVERIFY(!outcome.constructionError);
        QVERIFY(outcome.error.has_value());
        QVERIFY2(outcome.error->localizedDescription.contains(folder),
                 qPrintable(outcome.error->localizedDescription));
        readOnly.reset();
        QVERIFY(!QFile::exists(QDir(folder).filePath(QStringLiteral("background.mov"))));
    }

    // The disk fills up while the filmstrip is written: the export is told
    // why, and no filmstrip is left half written.
    void reportsAFullDisk() {
        const QString folder = m_dir().filePath(QStringLiteral("small-disk"));
        const SmallDisk disk(folder, QStringLiteral("64k"));
        if (!disk.mounted())
            QSKIP("mounting a small file system needs root and tmpfs");
        // A few hundred bytes a frame: a few hundred frames overflow the disk.
        const QUrl first = shot(QStringLiteral("hd.jpg"), 1920, 1080, solid(grey));
        const Outcome outcome = write(std::vector<QUrl>(400, first), folder);
        QCOMPARE(outcome.completions, 0);
        QVERIFY(outcome.error.has_value());
        QVERIFY2(outcome.error->localizedDescription.contains(QLatin1String("No space left")),
                 qPrintable(outcome.error->localizedDescription));
        QVERIFY(!QFile::exists(QDir(folder).filePath(QStringLiteral("background.mov"))));
    }

    // Identical frames cost a few hundred bytes each: a long day stays small.
    void aFullDayOfFramesStaysSmall() {
        const QUrl first = shot(QStringLiteral("hd.jpg"), 1920, 1080, solid(grey));
        const std::vector<QUrl> urls(28800, first);
        const Outcome outcome = write(urls, m_temporary->path());
        QCOMPARE(outcome.completions, 1);
        const QString path = outcome.filmstrip.toLocalFile();
        QVERIFY2(QFileInfo(path).size() < 25 * 1024 * 1024,
                 qPrintable(QString::number(QFileInfo(path).size())));
        const auto [packets, lastSeconds] = scanPackets(path);
        QCOMPARE(packets, qint64(28800));
        QCOMPARE(lastSeconds, 28799.0 / 30.0);
    }

    void opensTheWorkingFolderWhenItCan_data() {
        QTest::addColumn<bool>("folderExists");
        QTest::addColumn<bool>("unableLine");
        QTest::newRow("bookmarked folder") << true << false;
        QTest::newRow("bookmarked folder gone") << false << true;
    }
    void opensTheWorkingFolderWhenItCan() {
        QFETCH(bool, folderExists);
        QFETCH(bool, unableLine);
        const QString working = m_dir().filePath(QStringLiteral("working"));
        QVERIFY(QDir().mkpath(working));
        const QUrl workingUrl = QUrl::fromLocalFile(working);
        auto bookmark = Bookmark::create(workingUrl);
        QVERIFY(std::holds_alternative<QByteArray>(bookmark));
        Preferences::standard().setValue(prefkeys::workingDirectoryBookmark,
                                         std::get<QByteArray>(bookmark));
        if (!folderExists)
            QVERIFY(QDir(working).removeRecursively());
        const int openBefore = FolderAccess::openCount(workingUrl);

        LogRecorder log;
        Outcome outcome =
            write({shot(QStringLiteral("a.jpg"), 16, 16, solid(red))}, m_temporary->path());
        QCOMPARE(outcome.completions, 1);
        QCOMPARE(log.contains(QStringLiteral("Unable to restore file access at this time...")),
                 unableLine);
        // The opening stays in force for the composition, and is closed by
        // whoever holds it when the screenshots have been read.
        QCOMPARE(FolderAccess::openCount(workingUrl), openBefore + (folderExists ? 1 : 0));
        outcome.folderAccess.release();
        QCOMPARE(FolderAccess::openCount(workingUrl), openBefore);
    }

private:
    static inline const QByteArray victimContents = QByteArrayLiteral("my private notes\n");

    // A file of the user's that an attacker would like overwritten.
    QString privateFile() {
        const QString path = m_dir().filePath(QStringLiteral("private/notes.txt"));
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(victimContents);
        return path;
    }
    static QByteArray readAll(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QUrl shot(const QString &name, int width, int height, const Painter &paint) {
        const QString path = m_dir().filePath(name);
        if (!QFile::exists(path))
            writeJpeg(path, width, height, paint);
        return QUrl::fromLocalFile(path);
    }

    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_temporary;
    QDir m_dir() const { return QDir(m_temporary->path()); }
};

QTEST_GUILESS_MAIN(FilmstripWriterTest)
#include "tst_filmstripwriter.moc"
