#include "ArchiveFixtures.h"

#include "archive/ArchiveReader.h"
#include "archive/GatedArchive.h"

#include <QTemporaryDir>
#include <QTest>

#include <random>

using namespace kestrova;

namespace {

constexpr int width = 640;
constexpr int height = 360;
constexpr qint64 origin = 1'768'464'000'000; // 2026-01-15 08:00 UTC, in ms

// A photo's worth of fine grain: what no codec keeps at 42 dB for few bits.
QByteArray grainJpeg(int seed) {
    std::vector<uint8_t> pixels(std::size_t(width) * height * 3);
    std::mt19937 random{std::uint32_t(seed)};
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        const uint8_t grey = uint8_t(64 + random() % 128);
        pixels[i] = grey;
        pixels[i + 1] = uint8_t(grey + random() % 24);
        pixels[i + 2] = uint8_t(grey - random() % 24);
    }
    TurboJpegHandle compressor = makeJpegCompressor();
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    tjCompress2(compressor.get(), pixels.data(), width, width * 3, height, TJPF_RGB, &buffer, &size,
                TJSAMP_420, 90, 0);
    TurboJpegBuffer owned(buffer);
    return QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(size));
}

// Captures 3 s apart as GatedArchive reads them.
struct Captures {
    std::vector<QByteArray> jpegs;
    TurboJpegHandle decompressor = makeJpegDecompressor();

    GatedArchive::Source source() {
        GatedArchive::Source source;
        source.count = int(jpegs.size());
        source.width = width;
        source.height = height;
        source.originMs = origin;
        source.timeMs = [](int index) {
            return origin + 1000 + qint64(index) * 3000;
        };
        source.picture = [this](int index) {
            return YuvPicture::fromJpeg(jpegs[std::size_t(index)], decompressor.get());
        };
        return source;
    }
};

std::vector<qint64> frameBytes(const QString &path) {
    auto reader = ArchiveReader::open(path).value();
    std::vector<qint64> bytes;
    for (int i = 0; i < reader->frameCount(); ++i)
        bytes.push_back(reader->frameBytes(i));
    return bytes;
}

} // namespace

class TestGatedArchive : public QObject {
    Q_OBJECT

private slots:
    void pictureUnderTheTargetIsWrittenAgainAlone();
    void pictureStillUnderTheTargetGivesTheArchiveUp();
    void heavyGroupsAreSplitAndEveryPictureStaysExact();
    void groupPlan_data();
    void groupPlan();
    void groupBudgetGrowsWithTheScreen();
};

// A terminal-like hour with one photo: the photo gets more bits, the rest
// is written as it was, and every picture is at the target afterwards.
void TestGatedArchive::pictureUnderTheTargetIsWrittenAgainAlone() {
    constexpr int photo = 6;
    Captures captures;
    for (int i = 0; i < 12; ++i)
        captures.jpegs.push_back(i == photo ? grainJpeg(1) : test::desktopJpeg(width, height, i));
    QTemporaryDir dir;
    ArchiveCodec codec;
    // Where the desktop pictures come out at 44-50 dB and the photo at 36.
    codec.crf = 36;

    // One pass only: the photo alone is under the target.
    ArchiveCodec onePass = codec;
    onePass.qualityRetries = 0;

    const QString first = dir.filePath(QStringLiteral("first.mkv"));
    GatedArchive::Stage failedAt = GatedArchive::Stage::writing;
    Result<GatedArchive::Outcome> refused =
        GatedArchive::write(first, captures.source(), onePass, {}, &failedAt);
    QVERIFY(!refused.ok());
    QCOMPARE(failedAt, GatedArchive::Stage::belowTarget);
    QVERIFY2(refused.failure().message.contains(QStringLiteral("picture %1 at").arg(photo)) &&
                 refused.failure().message.contains(QStringLiteral("(1 pictures under)")),
             qPrintable(refused.failure().message));
    const std::vector<qint64> before = frameBytes(first);

    const QString path = dir.filePath(QStringLiteral("a.mkv"));
    QStringList retries;
    GatedArchive::Hooks hooks;
    hooks.retrying = [&retries](const QString &why) {
        retries << why;
    };
    Result<GatedArchive::Outcome> outcome =
        GatedArchive::write(path, captures.source(), codec, hooks);
    QVERIFY2(outcome.ok(), qPrintable(outcome ? QString() : outcome.failure().describe()));
    QVERIFY(outcome->passes >= 2);
    QCOMPARE(outcome->boosted, 1);
    QCOMPARE(outcome->keysAdded, 0);
    QVERIFY(outcome->lowestPsnr >= minimumArchivePsnr);
    QVERIFY2(retries.first().startsWith(QStringLiteral("1 pictures with more bits")),
             qPrintable(retries.join(u'\n')));

    // Read back independently: every picture at the target.
    auto reader = ArchiveReader::open(path).value();
    QCOMPARE(reader->frameCount(), 12);
    for (int i = 0; i < 12; ++i) {
        const double psnr = reader->picture(i).value().psnr(captures.source().picture(i).value());
        QVERIFY2(psnr >= minimumArchivePsnr, qPrintable(QStringLiteral("%1: %2").arg(i).arg(psnr)));
    }
    // The photo took the bits; the other pictures cost about what they did.
    const std::vector<qint64> after = frameBytes(path);
    QVERIFY(after[photo] > before[photo]);
    qint64 restBefore = 0, restAfter = 0;
    for (int i = 0; i < 12; ++i) {
        if (i == photo)
            continue;
        restBefore += before[std::size_t(i)];
        restAfter += after[std::size_t(i)];
    }
    QVERIFY2(std::abs(restAfter - restBefore) * 10 <= restBefore,
             qPrintable(QStringLiteral("%1 -> %2").arg(restBefore).arg(restAfter)));
}

void TestGatedArchive::pictureStillUnderTheTargetGivesTheArchiveUp() {
    Captures captures;
    for (int i = 0; i < 4; ++i)
        captures.jpegs.push_back(grainJpeg(i));
    QTemporaryDir dir;
    ArchiveCodec codec;
    codec.crf = 51;
    codec.qualityRetries = 1;
    // Without adaptive quantisation x264 takes no boost: the second pass is
    // no better than the first.
    codec.x264Tuning = QStringLiteral("aq-mode=0");
    int passes = 0;
    GatedArchive::Hooks hooks;
    hooks.finished = [&passes] {
        ++passes;
    };
    GatedArchive::Stage failedAt = GatedArchive::Stage::writing;
    Result<GatedArchive::Outcome> outcome = GatedArchive::write(
        dir.filePath(QStringLiteral("a.mkv")), captures.source(), codec, hooks, &failedAt);
    QVERIFY(!outcome.ok());
    QCOMPARE(failedAt, GatedArchive::Stage::belowTarget);
    QVERIFY(outcome.failure().message.contains(QStringLiteral("under 42 dB")));
    QCOMPARE(passes, 2);
}

// Pages of new text one after another make a heavy group: it is split by key
// pictures, and a jump decodes exactly the picture sequential decoding does.
void TestGatedArchive::heavyGroupsAreSplitAndEveryPictureStaysExact() {
    Captures captures;
    for (int i = 0; i < 16; ++i)
        captures.jpegs.push_back(grainJpeg(i));
    QTemporaryDir dir;
    ArchiveCodec codec;
    codec.crf = 12;
    // Every picture new, as pages of text are, and no key picture of the
    // encoder's own choosing.
    codec.parameters = QStringLiteral("scenecut=0");
    const QString whole = dir.filePath(QStringLiteral("whole.mkv"));
    QVERIFY(GatedArchive::write(whole, captures.source(), codec).ok());
    qint64 total = 0;
    for (qint64 bytes : frameBytes(whole))
        total += bytes;

    codec.groupBytes = total / 4;
    const QString path = dir.filePath(QStringLiteral("split.mkv"));
    Result<GatedArchive::Outcome> outcome = GatedArchive::write(path, captures.source(), codec);
    QVERIFY2(outcome.ok(), qPrintable(outcome ? QString() : outcome.failure().describe()));
    QVERIFY2(outcome->keysAdded >= 3, qPrintable(QString::number(outcome->keysAdded)));
    QCOMPARE(outcome->passes, 2);

    auto sequential = ArchiveReader::open(path).value();
    std::vector<YuvPicture> inOrder;
    int groups = 0;
    for (int i = 0; i < sequential->frameCount(); ++i) {
        groups += sequential->startsGroup(i) ? 1 : 0;
        inOrder.push_back(sequential->picture(i).value());
    }
    QCOMPARE(groups, outcome->keysAdded + 1);
    auto jumping = ArchiveReader::open(path).value();
    for (int frame : {15, 3, 9, 8, 0, 14}) {
        QCOMPARE(jumping->picture(frame).value().psnr(inOrder[std::size_t(frame)]), 100.0);
    }
    // A jump to the last picture decodes its group only, not the archive.
    auto last = ArchiveReader::open(path).value();
    QVERIFY(last->picture(15).ok());
    QVERIFY2(last->decodedPictures() <= 16 - outcome->keysAdded,
             qPrintable(QString::number(last->decodedPictures())));
}

void TestGatedArchive::groupPlan_data() {
    QTest::addColumn<std::vector<qint64>>("bytes");
    QTest::addColumn<std::vector<bool>>("starts");
    QTest::addColumn<qint64>("budget");
    QTest::addColumn<std::vector<bool>>("keys");
    QTest::newRow("no limit") << std::vector<qint64>{900, 900, 900}
                              << std::vector<bool>{true, false, false} << qint64(0)
                              << std::vector<bool>{false, false, false};
    QTest::newRow("light group") << std::vector<qint64>{100, 10, 10, 10}
                                 << std::vector<bool>{true, false, false, false} << qint64(200)
                                 << std::vector<bool>{false, false, false, false};
    QTest::newRow("heavy run split where it runs over")
        << std::vector<qint64>{100, 50, 50, 50, 50}
        << std::vector<bool>{true, false, false, false, false} << qint64(160)
        << std::vector<bool>{false, false, true, false, false};
    QTest::newRow("existing key starts the count again")
        << std::vector<qint64>{100, 100, 100, 100} << std::vector<bool>{true, false, true, false}
        << qint64(250) << std::vector<bool>{false, false, false, false};
    QTest::newRow("each picture over the budget")
        << std::vector<qint64>{500, 500, 500} << std::vector<bool>{true, false, false}
        << qint64(100) << std::vector<bool>{false, true, true};
}

void TestGatedArchive::groupPlan() {
    QFETCH(std::vector<qint64>, bytes);
    QFETCH(std::vector<bool>, starts);
    QFETCH(qint64, budget);
    QFETCH(std::vector<bool>, keys);
    std::vector<bool> planned(bytes.size(), false);
    const bool added = GatedArchive::planGroups(bytes, starts, budget, &planned);
    QCOMPARE(planned, keys);
    QCOMPARE(added, std::find(keys.begin(), keys.end(), true) != keys.end());
}

void TestGatedArchive::groupBudgetGrowsWithTheScreen() {
    ArchiveCodec codec;
    codec.groupBytes = 1000;
    QCOMPARE(GatedArchive::groupBudget(codec, 1920, 1080), qint64(1000));
    QCOMPARE(GatedArchive::groupBudget(codec, 1280, 720), qint64(1000));
    QCOMPARE(GatedArchive::groupBudget(codec, 2560, 1440), qint64(1777));
    QCOMPARE(GatedArchive::groupBudget(codec, 3840, 2160), qint64(3000));
    QCOMPARE(GatedArchive::groupBudget(codec, 7680, 4320), qint64(3000));
    codec.groupBytes = 0;
    QCOMPARE(GatedArchive::groupBudget(codec, 3840, 2160), qint64(0));
}

QTEST_GUILESS_MAIN(TestGatedArchive)
#include "tst_gatedarchive.moc"
