#include "ArchiveFixtures.h"

#include "archive/ArchiveReader.h"
#include "archive/ArchiveWriter.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <random>

#include <sys/stat.h>

using namespace kestrova;

namespace {

constexpr int width = 640;
constexpr int height = 360;
constexpr qint64 origin = 1'768'464'000'000; // 2026-01-15 08:00 UTC, in ms

// Captures 3 s apart, starting a second after the archive's origin.
qint64 captureMs(int index) {
    return origin + 1000 + qint64(index) * 3000;
}

struct Written {
    QString path;
    std::vector<QByteArray> jpegs;
};

Written writeArchive(const QString &path, int frames, const ArchiveCodec &codec = {}) {
    Written written{path, {}};
    Result<std::unique_ptr<ArchiveWriter>> writer =
        ArchiveWriter::create(path, width, height, origin, codec);
    if (!writer)
        qFatal("%s", qPrintable(writer.failure().describe()));
    TurboJpegHandle decompressor = makeJpegDecompressor();
    for (int i = 0; i < frames; ++i) {
        written.jpegs.push_back(test::desktopJpeg(width, height, i));
        Result<YuvPicture> picture = YuvPicture::fromJpeg(written.jpegs.back(), decompressor.get());
        if (!picture)
            qFatal("%s", qPrintable(picture.failure().describe()));
        Result<int> frame = (*writer)->append(*picture, captureMs(i));
        if (!frame || *frame != i)
            qFatal("frame %d not appended", i);
    }
    if (Result<void> finished = (*writer)->finish(); !finished)
        qFatal("%s", qPrintable(finished.failure().describe()));
    return written;
}

double psnrAgainstJpeg(const YuvPicture &picture, const QByteArray &jpeg) {
    TurboJpegHandle decompressor = makeJpegDecompressor();
    return picture.psnr(YuvPicture::fromJpeg(jpeg, decompressor.get()).value());
}

} // namespace

class TestArchive : public QObject {
    Q_OBJECT

private slots:
    void roundTripKeepsEveryPictureAndTime_data();
    void roundTripKeepsEveryPictureAndTime();
    void anyOrderDecodesTheSamePictures();
    void steppingToANeighbourDecodesOnlyIt();
    void ffmpegPlaysItAtTheCaptureTimes();
    void writerRefusesWhatWouldBreakTheArchive();
    void damagedArchiveSaysSoAndKeepsWhatItCan();
    void onDemandJpegLooksLikeTheArchivedPicture();
};

void TestArchive::roundTripKeepsEveryPictureAndTime_data() {
    QTest::addColumn<QString>("encoder");
    QTest::addColumn<bool>("writtenBefore");
    QTest::newRow("standard") << QString() << false;
    // Archives already on disk were written with x264's own tuning, CABAC,
    // crf 27: they read as before.
    QTest::newRow("earlier settings") << QString() << true;
    QTest::newRow("libsvtav1") << QStringLiteral("libsvtav1") << false;
    QTest::newRow("libx265") << QStringLiteral("libx265") << false;
}

void TestArchive::roundTripKeepsEveryPictureAndTime() {
    QFETCH(QString, encoder);
    QFETCH(bool, writtenBefore);
    ArchiveCodec codec;
    if (!encoder.isEmpty()) {
        codec.encoder = encoder;
        codec.crf = 20;
    }
    if (writtenBefore) {
        codec.crf = 27;
        codec.x264Tuning.clear();
        codec.groupBytes = 0;
    }
    codec.keyInterval = 8;
    QTemporaryDir dir;
    const int frames = 20;
    const Written written = writeArchive(dir.filePath(QStringLiteral("a.mkv")), frames, codec);

    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(written.path).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 0777), 0600);

    Result<std::unique_ptr<ArchiveReader>> reader = ArchiveReader::open(written.path);
    QVERIFY2(reader.ok(), qPrintable(reader ? QString() : reader.failure().describe()));
    QCOMPARE((*reader)->frameCount(), frames);
    QCOMPARE((*reader)->width(), width);
    QCOMPARE((*reader)->height(), height);
    for (int i = 0; i < frames; ++i) {
        QCOMPARE((*reader)->frameTimeMs(i), captureMs(i) - origin);
        Result<YuvPicture> picture = (*reader)->picture(i);
        QVERIFY2(picture.ok(), qPrintable(picture ? QString() : picture.failure().describe()));
        const double psnr = psnrAgainstJpeg(*picture, written.jpegs[std::size_t(i)]);
        QVERIFY2(psnr >= minimumArchivePsnr,
                 qPrintable(QStringLiteral("frame %1: %2 dB").arg(i).arg(psnr)));
    }
}

void TestArchive::anyOrderDecodesTheSamePictures() {
    QTemporaryDir dir;
    ArchiveCodec codec;
    codec.keyInterval = 6;
    const Written written = writeArchive(dir.filePath(QStringLiteral("a.mkv")), 24, codec);
    auto sequential = ArchiveReader::open(written.path).value();
    std::vector<YuvPicture> inOrder;
    for (int i = 0; i < sequential->frameCount(); ++i)
        inOrder.push_back(sequential->picture(i).value());

    auto random = ArchiveReader::open(written.path).value();
    std::vector<int> order(inOrder.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    // Backwards, the same picture twice, and a jump into the middle of a group.
    order.insert(order.end(), {23, 22, 22, 13, 7});
    for (int frame : order) {
        Result<YuvPicture> picture = random->picture(frame);
        QVERIFY(picture.ok());
        QCOMPARE(picture->psnr(inOrder[std::size_t(frame)]), 100.0);
    }
}

void TestArchive::steppingToANeighbourDecodesOnlyIt() {
    QTemporaryDir dir;
    ArchiveCodec codec;
    codec.keyInterval = 10;
    const Written written = writeArchive(dir.filePath(QStringLiteral("a.mkv")), 20, codec);
    auto reader = ArchiveReader::open(written.path).value();
    QVERIFY(reader->picture(5).ok());
    const qint64 afterJump = reader->decodedPictures();
    QVERIFY(afterJump <= 6);
    for (int frame = 6; frame < 10; ++frame) {
        QVERIFY(reader->picture(frame).ok());
        QCOMPARE(reader->decodedPictures(), afterJump + (frame - 5));
    }
    // Showing the same picture again decodes nothing.
    QVERIFY(reader->picture(9).ok());
    QCOMPARE(reader->decodedPictures(), afterJump + 4);
    // Back one: from its group's key frame, never from the archive's start.
    QVERIFY(reader->picture(14).ok());
    const qint64 before = reader->decodedPictures();
    QVERIFY(reader->picture(13).ok());
    QCOMPARE(reader->decodedPictures() - before, 4);
}

void TestArchive::ffmpegPlaysItAtTheCaptureTimes() {
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (ffprobe.isEmpty())
        QSKIP("ffprobe is not installed");
    QTemporaryDir dir;
    const Written written = writeArchive(dir.filePath(QStringLiteral("a.mkv")), 5);
    QProcess probe;
    probe.start(ffprobe, {QStringLiteral("-v"), QStringLiteral("error"),
                          QStringLiteral("-select_streams"), QStringLiteral("v:0"),
                          QStringLiteral("-show_entries"), QStringLiteral("frame=pts_time"),
                          QStringLiteral("-of"), QStringLiteral("csv=p=0"), written.path});
    QVERIFY(probe.waitForFinished(60000));
    QCOMPARE(probe.exitCode(), 0);
    QStringList times;
    for (const QString &line :
         QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
        times << line.section(u',', 0, 0);
    QCOMPARE(times, (QStringList{"1.000000", "4.000000", "7.000000", "10.000000", "13.000000"}));
}

void TestArchive::writerRefusesWhatWouldBreakTheArchive() {
    QTemporaryDir dir;
    const QString taken = dir.filePath(QStringLiteral("taken.mkv"));
    QVERIFY(test::writeFile(taken, "keep me"));
    QVERIFY(!ArchiveWriter::create(taken, width, height, origin).ok());
    QFile kept(taken);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("keep me"));

    TurboJpegHandle decompressor = makeJpegDecompressor();
    auto writer =
        ArchiveWriter::create(dir.filePath(QStringLiteral("a.mkv")), width, height, origin).value();
    const YuvPicture picture =
        YuvPicture::fromJpeg(test::desktopJpeg(width, height, 0), decompressor.get()).value();
    QVERIFY(writer->append(picture, captureMs(1)).ok());
    QVERIFY(!writer->append(picture, captureMs(1)).ok()); // same time
    QVERIFY(!writer->append(picture, captureMs(0)).ok()); // earlier
    const YuvPicture small =
        YuvPicture::fromJpeg(test::desktopJpeg(320, 180, 0), decompressor.get()).value();
    QVERIFY(!writer->append(small, captureMs(2)).ok());
    QVERIFY(!YuvPicture::fromJpeg(test::desktopJpeg(321, 180, 0), decompressor.get()).ok());
    QVERIFY(!YuvPicture::fromJpeg("not a picture", decompressor.get()).ok());
    QVERIFY(writer->finish().ok());
    QCOMPARE(ArchiveReader::open(writer->path()).value()->frameCount(), 1);
}

void TestArchive::damagedArchiveSaysSoAndKeepsWhatItCan() {
    QTemporaryDir dir;
    ArchiveCodec codec;
    codec.keyInterval = 10;
    const Written written = writeArchive(dir.filePath(QStringLiteral("a.mkv")), 30, codec);

    Result<std::unique_ptr<ArchiveReader>> missing =
        ArchiveReader::open(dir.filePath(QStringLiteral("gone.mkv")));
    QVERIFY(!missing.ok());
    QVERIFY(missing.failure().message.contains(QStringLiteral("missing")));

    const QString garbage = dir.filePath(QStringLiteral("garbage.mkv"));
    QVERIFY(test::writeFile(garbage, QByteArray(4096, 'x')));
    Result<std::unique_ptr<ArchiveReader>> notAnArchive = ArchiveReader::open(garbage);
    QVERIFY(!notAnArchive.ok());
    QVERIFY(notAnArchive.failure().message.contains(QStringLiteral("damaged")));
    QVERIFY(notAnArchive.failure().message.contains(garbage));

    // Cut off after its first group: what is there still reads, the rest says
    // the archive is damaged.
    QFile file(written.path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const QByteArray whole = file.readAll();
    auto reader = ArchiveReader::open(written.path).value();
    QVERIFY(reader->picture(2).ok());
    QVERIFY(file.resize(whole.size() * 2 / 3));
    file.close();
    Result<std::unique_ptr<ArchiveReader>> cut = ArchiveReader::open(written.path);
    QVERIFY(cut.ok());
    QVERIFY((*cut)->frameCount() < 30);
    Result<YuvPicture> early = (*cut)->picture(3);
    QVERIFY(early.ok());
    QVERIFY(psnrAgainstJpeg(*early, written.jpegs[3]) >= minimumArchivePsnr);
    // The reader opened before the cut meets the end where frames were.
    Result<YuvPicture> late = reader->picture(29);
    QVERIFY(!late.ok());
    QVERIFY(late.failure().message.contains(QStringLiteral("damaged")));
}

void TestArchive::onDemandJpegLooksLikeTheArchivedPicture() {
    QTemporaryDir dir;
    const Written written = writeArchive(dir.filePath(QStringLiteral("a.mkv")), 3);
    auto reader = ArchiveReader::open(written.path).value();
    const YuvPicture picture = reader->picture(2).value();
    TurboJpegHandle compressor = makeJpegCompressor();
    Result<QByteArray> jpeg = picture.toJpeg(compressor.get());
    QVERIFY(jpeg.ok());
    QVERIFY(psnrAgainstJpeg(picture, *jpeg) >= 40);
    QVERIFY(psnrAgainstJpeg(picture, written.jpegs[2]) >= minimumArchivePsnr);

    std::vector<uint8_t> pixels(std::size_t(width) * height * 4);
    QVERIFY(picture.toBgrx(pixels.data(), width * 4));
    // The page is light grey where the JPEG says so, not green or purple.
    const uint8_t *corner = &pixels[(std::size_t(height - 2) * width + 2) * 4];
    for (int channel = 0; channel < 3; ++channel)
        QVERIFY2(std::abs(int(corner[channel]) - 245) <= 4,
                 qPrintable(QString::number(corner[channel])));
}

QTEST_GUILESS_MAIN(TestArchive)
#include "tst_archive.moc"
