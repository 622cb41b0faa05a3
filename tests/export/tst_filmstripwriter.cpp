#include "ExportFixtures.h"
#include "LogRecorder.h"

#include "export/FilmstripWriter.h"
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
    try {
        outcome.folderAccess =
            writeFilmstrip(RgbaColor{0, 0, 1, 1}, urls, QUrl::fromLocalFile(folder),
                           [&](const QUrl &url, FilmstripClaim) {
                               ++outcome.completions;
                               outcome.filmstrip = url;
                           });
    } catch (ConstructionError e) {
        outcome.constructionError = e;
    } catch (const Error &e) {
        outcome.error = e;
    }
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

        // Only the first screenshot counts: later ones differ in size and
        // one of them is not even there.
        std::vector<QUrl> urls;
        urls.push_back(shot(QStringLiteral("first.jpg"), width, height, solid(red)));
        const QUrl larger = shot(QStringLiteral("larger.jpg"), width * 2, height * 2, solid(green));
        for (int i = 1; i < frames; ++i)
            urls.push_back(i == 2
                               ? QUrl::fromLocalFile(m_dir().filePath(QStringLiteral("gone.jpg")))
                               : larger);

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

    void refusesScreenshotsItCannotRead_data() {
        QTest::addColumn<QString>("firstFile");   // empty: no screenshots at all
        QTest::addColumn<QByteArray>("contents"); // written unless null
        QTest::addColumn<bool>("earlyExitLine");
        QTest::newRow("no screenshots") << QString() << QByteArray() << true;
        QTest::newRow("first file missing") << "missing.jpg" << QByteArray() << false;
        QTest::newRow("first file empty") << "empty.jpg" << QByteArray("") << false;
        QTest::newRow("first file not a JPEG")
            << "text.jpg" << QByteArray("not a picture") << false;
        QTest::newRow("first file cut after its header")
            << "cut.jpg" << QByteArray("\xff\xd8\xff\xe0\x00\x10JFIF", 10) << false;
        // Decoding what it claims would need 16 GB.
        QTest::newRow("first file claims an absurd size")
            << "huge.jpg" << jpegClaimingSize(65000, 65000) << false;
    }
    void refusesScreenshotsItCannotRead() {
        QFETCH(QString, firstFile);
        QFETCH(QByteArray, contents);
        QFETCH(bool, earlyExitLine);

        std::vector<QUrl> urls;
        if (!firstFile.isEmpty()) {
            const QString path = m_dir().filePath(firstFile);
            if (!contents.isNull()) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(contents);
            }
            urls.push_back(QUrl::fromLocalFile(path));
            // A readable later screenshot does not rescue the export.
            urls.push_back(shot(QStringLiteral("fine.jpg"), 32, 32, solid(red)));
        }
        LogRecorder log;
        const Outcome outcome = write(urls, m_temporary->path());
        QCOMPARE(outcome.completions, 0);
        QVERIFY(outcome.constructionError.has_value());
        QCOMPARE(*outcome.constructionError, ConstructionError::imageCreationFromURLFailed);
        QCOMPARE(log.contains(QStringLiteral("No Urls found -- early exit")), earlyExitLine);
        QVERIFY(log.startingWith(QStringLiteral("CIImage width")).isEmpty());
    }

    void replacesAnOldFilmstrip() {
        const QString old = m_dir().filePath(QStringLiteral("background.mov"));
        QFile file(old);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(100000, 'x'));
        file.close();

        const Outcome outcome =
            write({shot(QStringLiteral("a.jpg"), 16, 16, solid(red))}, m_temporary->path());
        QCOMPARE(outcome.completions, 1);
        const DecodedMovie movie = decodeMovie(old);
        QVERIFY(movie.opened);
        QCOMPARE(int(movie.frames.size()), 1);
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
