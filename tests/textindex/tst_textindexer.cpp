#include "PageFixtures.h"
#include "store/PersistenceController.h"
#include "textindex/TextIndexer.h"
#include "textindex/TextSearch.h"

#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <condition_variable>
#include <mutex>

using namespace kestrova;
using namespace kestrova::textindex;

namespace {

constexpr int readTimeoutMs = 240000; // a loaded machine reads a page in seconds

std::vector<test::TextBlock> screenWithStatus(const QString &status) {
    auto blocks = test::typicalScreen();
    blocks[1].lines[2] = status;
    return blocks;
}

QList<qint64> indexedIds(const QSignalSpy &spy) {
    QList<qint64> ids;
    for (const QList<QVariant> &arguments : spy)
        ids << arguments.at(0).value<IndexedSlice>().sliceId;
    return ids;
}

// A small valid JPEG whose frame header claims `width` x `height`.
QByteArray jpegClaimingSize(int width, int height) {
    QByteArray bytes = test::jpegOf(QImage(QSize(16, 16), QImage::Format_RGB32));
    const qsizetype frameHeader = bytes.indexOf(QByteArray("\xff\xc0", 2));
    if (frameHeader < 0)
        return {};
    bytes[frameHeader + 5] = char(height >> 8);
    bytes[frameHeader + 6] = char(height & 255);
    bytes[frameHeader + 7] = char(width >> 8);
    bytes[frameHeader + 8] = char(width & 255);
    return bytes;
}

} // namespace

class TestTextIndexer : public QObject {
    Q_OBJECT
private slots:
    void init() {
        m_dir.emplace();
        m_storePath = m_dir->filePath("Tessaly.sqlite");
        auto opened = PersistenceController::open(m_storePath, 100);
        QVERIFY(opened.ok());
        m_store = std::move(opened.value());
        m_second = 1700000000;
    }
    void cleanup() {
        m_store.reset();
        m_dir.reset();
    }

    void readsNewestFirstAndMarksWhatItCannotRead() {
        const qint64 oldest =
            capture(test::jpegOf(test::renderPage(screenWithStatus("build one passed"))));
        const qint64 missing = captureFile(m_dir->filePath("gone.jpg"));
        const qint64 notJpeg = capture(QByteArray("just some notes\n").repeated(50));
        const QByteArray page =
            test::jpegOf(test::renderPage(screenWithStatus("build two failed")));
        const qint64 truncated = capture(page.left(page.size() / 3));
        const qint64 newest =
            capture(test::jpegOf(test::renderPage(screenWithStatus("build three passed"))));

        TextIndexer indexer(m_storePath);
        QSignalSpy indexed(&indexer, &TextIndexer::sliceIndexed);
        indexer.start();
        QTRY_COMPARE_WITH_TIMEOUT(indexed.size(), 5, readTimeoutMs);
        QCOMPARE(indexedIds(indexed), (QList<qint64>{newest, truncated, notJpeg, missing, oldest}));
        for (int i : {1, 2, 3}) {
            const auto outcome = indexed.at(i).at(0).value<IndexedSlice>();
            QCOMPARE(outcome.outcome, IndexedSlice::Outcome::unreadable);
            QVERIFY(!outcome.why.isEmpty());
        }
        QCOMPARE(found("build three passed"), QList<qint64>{newest});
        QVERIFY2(found("build one passed") == QList<qint64>{oldest}, qPrintable(tags()));
        QCOMPARE(found("harbour committee"), (QList<qint64>{newest}));
        QTRY_COMPARE(indexer.unreadCount(), qint64(0));
        indexer.stop();

        // A second run has nothing left to do: the unreadable ones are done too.
        TextIndexer again(m_storePath);
        QSignalSpy againIndexed(&again, &TextIndexer::sliceIndexed);
        QSignalSpy counted(&again, &TextIndexer::unreadCountChanged);
        again.start();
        QVERIFY(counted.wait(readTimeoutMs));
        QCOMPARE(counted.first().first().toLongLong(), qint64(0));
        again.stop();
        QCOMPARE(againIndexed.size(), 0);
    }

    // A file or picture no capture can be, or one that takes too long to
    // read, is marked unreadable with the reason, without being read whole;
    // the capture behind it is read as usual.
    void refusesWhatNoCaptureCanBeAndGoesOn_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("budgetMs");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a 3 GB file") << "sparse" << 60000 << "more than the 64 MB";
        QTest::newRow("a picture of 16000 x 16000")
            << "claims 16000" << 60000 << "more than the 66 million";
        QTest::newRow("a page over the time budget") << "page" << 0 << "took longer than 0 s";
    }
    void refusesWhatNoCaptureCanBeAndGoesOn() {
        QFETCH(QString, kind);
        QFETCH(int, budgetMs);
        QFETCH(QString, reason);
        const qint64 older =
            capture(test::jpegOf(test::renderPage(screenWithStatus("kept going"))));
        qint64 refused = 0;
        if (kind == QLatin1String("sparse")) {
            const QString path = m_dir->filePath(QStringLiteral("%1_screen_1.jpg").arg(m_second));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write(test::jpegOf(test::renderPage(screenWithStatus("sparse")))) > 0);
            QVERIFY(file.resize(3LL * 1024 * 1024 * 1024));
            file.close();
            refused = captureFile(path);
        } else if (kind == QLatin1String("claims 16000")) {
            refused = capture(jpegClaimingSize(16000, 16000));
        } else {
            refused = capture(test::jpegOf(test::renderPage(screenWithStatus("slow"))));
        }

        TextIndexer::Options options;
        options.readingBudget = std::chrono::milliseconds(budgetMs);
        TextIndexer indexer(m_storePath, options);
        QSignalSpy indexed(&indexer, &TextIndexer::sliceIndexed);
        indexer.start();
        QTRY_COMPARE_WITH_TIMEOUT(indexed.size(), 2, readTimeoutMs);
        const auto first = indexed.at(0).at(0).value<IndexedSlice>();
        QCOMPARE(first.sliceId, refused);
        QCOMPARE(first.outcome, IndexedSlice::Outcome::unreadable);
        QVERIFY2(first.why.contains(reason), qPrintable(first.why));
        const auto second = indexed.at(1).at(0).value<IndexedSlice>();
        QCOMPARE(second.sliceId, older);
        if (budgetMs > 0) {
            QCOMPARE(second.outcome, IndexedSlice::Outcome::read);
            QCOMPARE(found("kept going"), QList<qint64>{older});
        }
        QTRY_COMPARE(indexer.unreadCount(), qint64(0));
    }

    void unchangedTextIsCarriedAndChangesReadOnceSettled() {
        const QByteArray first = test::jpegOf(test::renderPage(screenWithStatus("coffee at ten")));
        capture(first);
        capture(first);
        const qint64 changed =
            capture(test::jpegOf(test::renderPage(screenWithStatus("lunch at noon"))));

        TextIndexer indexer(m_storePath);
        QSignalSpy indexed(&indexer, &TextIndexer::sliceIndexed);
        indexer.start();
        QTRY_COMPARE_WITH_TIMEOUT(indexed.size(), 3, readTimeoutMs);
        const auto newest = indexed.at(0).at(0).value<IndexedSlice>();
        const auto before = indexed.at(1).at(0).value<IndexedSlice>();
        const auto identical = indexed.at(2).at(0).value<IndexedSlice>();
        QCOMPARE(newest.sliceId, changed);
        QCOMPARE(newest.kind, PageReading::Kind::whole);
        // Read backwards, the changed status line waits for the capture
        // before it: the same file, so the line had settled and only its
        // band is read, once.
        QCOMPARE(before.kind, PageReading::Kind::changes);
        QCOMPARE(before.pixelsRead, qint64(0));
        QCOMPARE(before.newLines, 0);
        QCOMPARE(identical.kind, PageReading::Kind::identical);
        QVERIFY(identical.pixelsRead > 0);
        QVERIFY(identical.pixelsRead * 10 < newest.pixelsRead);
        QVERIFY(identical.newLines >= 1);

        // The carried line is one tag spanning all three captures.
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(m_storePath).constData(), &raw);
        sqlite::DatabaseHandle db(raw);
        sqlite::Statement span(db.get(),
                               "SELECT count(*), min(first_seen), max(last_seen) FROM tag "
                               "JOIN tag_text ON tag_text.rowid = tag.id "
                               "WHERE tag_text MATCH 'harbour AND committee'");
        QCOMPARE(span.step(), SQLITE_ROW);
        QCOMPARE(span.int64(0), qint64(1));
        QCOMPARE(span.int64(1), qint64(1700000000));
        QCOMPARE(span.int64(2), qint64(1700000006));
        QCOMPARE(found("coffee at ten").size(), 1);
        QCOMPARE(found("lunch at noon"), QList<qint64>{changed});
    }

    // Read as it is recorded: a page shown for one capture, replaced by the
    // next before any capture showed it unchanged, is found on the capture
    // that showed it; the page that replaced it waits to settle.
    void pageReplacedBeforeItSettledIsFoundWhereItWasShown() {
        // Captures still coming: the reader waits for text to settle.
        m_second = QDateTime::currentSecsSinceEpoch() + 3600;
        auto blocks = test::typicalScreen();
        TextIndexer indexer(m_storePath);
        QSignalSpy indexed(&indexer, &TextIndexer::sliceIndexed);
        capture(test::jpegOf(test::renderPage(blocks)));
        indexer.start();
        QTRY_COMPARE_WITH_TIMEOUT(indexed.size(), 1, readTimeoutMs);

        blocks[0].lines = QStringList{"Ledger of every vessel that anchors overnight",
                                      "Pear trees planted along the north wall"};
        const qint64 shown = capture(test::jpegOf(test::renderPage(blocks)));
        indexer.wake(1);
        QTRY_COMPARE_WITH_TIMEOUT(indexed.size(), 2, readTimeoutMs);
        QVERIFY(found("vessel anchors overnight").isEmpty()); // still changing

        blocks[0].lines = QStringList{"Schedules for the winter ferry service",
                                      "Maritime charts on show in the autumn"};
        capture(test::jpegOf(test::renderPage(blocks)));
        indexer.wake(1);
        QTRY_COMPARE_WITH_TIMEOUT(indexed.size(), 3, readTimeoutMs);
        QCOMPARE(found("vessel anchors overnight"), QList<qint64>{shown});
        QCOMPARE(found("pear trees planted"), QList<qint64>{shown});
        QVERIFY(found("winter ferry service").isEmpty());
        indexer.stop();
    }

    void restartResumesWhereReadingStopped() {
        for (const char *status : {"alpha", "bravo", "charlie", "delta"})
            capture(test::jpegOf(
                test::renderPage(screenWithStatus(QStringLiteral("status %1").arg(status)))));
        QList<qint64> firstRun;
        {
            TextIndexer::Options options;
            TextIndexer *self = nullptr;
            int seen = 0;
            // Held at a known point: the third capture is never started.
            options.beforeEachSlice = [&](qint64) {
                if (++seen == 3)
                    self->requestStop();
            };
            TextIndexer indexer(m_storePath, options);
            self = &indexer;
            QSignalSpy indexed(&indexer, &TextIndexer::sliceIndexed);
            indexer.start();
            QTRY_COMPARE_WITH_TIMEOUT(indexed.size(), 2, readTimeoutMs);
            indexer.stop();
            QCoreApplication::processEvents();
            firstRun = indexedIds(indexed);
            QCOMPARE(firstRun.size(), 2);
        }
        TextIndexer indexer(m_storePath);
        QSignalSpy indexed(&indexer, &TextIndexer::sliceIndexed);
        indexer.start();
        QTRY_COMPARE_WITH_TIMEOUT(indexed.size(), 2, readTimeoutMs);
        QTRY_COMPARE(indexer.unreadCount(), qint64(0));
        const QList<qint64> secondRun = indexedIds(indexed);
        for (qint64 id : secondRun)
            QVERIFY(!firstRun.contains(id));

        // And new captures are read as they come.
        const qint64 fresh =
            capture(test::jpegOf(test::renderPage(screenWithStatus("status echo"))));
        indexer.wake();
        QTRY_COMPARE_WITH_TIMEOUT(indexed.size(), 3, readTimeoutMs);
        QCOMPARE(indexed.last().at(0).value<IndexedSlice>().sliceId, fresh);
        QCOMPARE(found("status echo"), QList<qint64>{fresh});
        QCOMPARE(found("status alpha").size(), 1);
    }

    // A reader that cannot go on (held here, as one starved at idle priority
    // on a busy machine) still shows the captures piling up behind it; once
    // it goes on it reads the newest first, and near duplicates in the
    // backlog are read only as often as the settle bound asks.
    void backlogIsCountedWhileHeldAndNearDuplicatesAreSkipped() {
        const qint64 first = capture(test::jpegOf(test::renderPage(screenWithStatus("boot"))));
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
        TextIndexer::Options options;
        options.beforeEachSlice = [&](qint64 id) {
            if (id != first)
                return;
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        TextIndexer indexer(m_storePath, options);
        QSignalSpy indexed(&indexer, &TextIndexer::sliceIndexed);
        QSignalSpy counted(&indexer, &TextIndexer::unreadCountChanged);
        indexer.start();
        {
            std::unique_lock lock(mutex);
            QVERIFY(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
        }
        // Two minutes of a clock that ticks every other capture.
        constexpr int backlog = 40;
        QList<qint64> saved;
        for (int i = 0; i < backlog; ++i) {
            const QString status = QStringLiteral("uptime %1 minutes").arg(i / 2);
            saved << capture(test::jpegOf(test::renderPage(screenWithStatus(status))));
            indexer.wake(1);
        }
        QCOMPARE(indexer.unreadCount(), qint64(backlog + 1));
        QCOMPARE(counted.last().at(0).toLongLong(), qint64(backlog + 1));
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        QTRY_COMPARE_WITH_TIMEOUT(indexed.size(), backlog + 1, readTimeoutMs);
        QTRY_COMPARE(indexer.unreadCount(), qint64(0));

        QList<qint64> order = indexedIds(indexed);
        QCOMPARE(order.takeFirst(), first);
        std::reverse(saved.begin(), saved.end());
        QCOMPARE(order, saved); // newest first
        int read = 0;
        for (const QList<QVariant> &arguments : indexed.mid(2))
            read += arguments.at(0).value<IndexedSlice>().pixelsRead > 0;
        // 117 s of backlog behind the newest: a read per settle bound, not
        // one per tick of the clock (19).
        QVERIFY2(read <= 9, qPrintable(QString::number(read)));
        QCOMPARE(found("uptime 19 minutes"), QList<qint64>{saved.front()});
        QVERIFY(!found("uptime 10 minutes").isEmpty() || !found("uptime 9 minutes").isEmpty());
    }

    // Stopping waits for the worker only so long: one that cannot go on (as
    // one at idle priority on a busy machine) is left running, and is waited
    // for again once it can.
    void stopWithinGivesUpOnAWorkerThatCannotGoOn() {
        capture(test::jpegOf(test::renderPage(screenWithStatus("held"))));
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
        TextIndexer::Options options;
        options.beforeEachSlice = [&](qint64) {
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        TextIndexer indexer(m_storePath, options);
        indexer.start();
        {
            std::unique_lock lock(mutex);
            QVERIFY(changed.wait_for(lock, std::chrono::milliseconds(readTimeoutMs),
                                     [&] { return held; }));
        }
        QVERIFY(!indexer.stopWithin(std::chrono::milliseconds(50)));
        QVERIFY(indexer.isRunning());
        {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
        QVERIFY(indexer.stopWithin(std::chrono::milliseconds(readTimeoutMs)));
        QVERIFY(!indexer.isRunning());
    }

private:
    qint64 capture(const QByteArray &bytes) {
        const QString path = m_dir->filePath(QStringLiteral("%1_screen_1.jpg").arg(m_second));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
        file.close();
        return captureFile(path);
    }
    qint64 captureFile(const QString &path) {
        (void)m_store->saveScreenshot(QUrl::fromLocalFile(path), MediaTime{m_second, 1},
                                      RunningApplication{QStringLiteral("Editor")});
        m_second += 3;
        return m_store->slices(std::nullopt, PersistenceController::Order::newestFirst).front().id;
    }
    QString tags() {
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(m_storePath).constData(), &raw);
        sqlite::DatabaseHandle db(raw);
        sqlite::Statement all(db.get(),
                              "SELECT slice_id, rect, text, first_seen, last_seen FROM tag");
        QStringList rows;
        while (all.step() == SQLITE_ROW)
            rows << QStringLiteral("%1 [%2] %3 %4-%5")
                        .arg(all.int64(0))
                        .arg(all.text(1), all.text(2))
                        .arg(all.int64(3))
                        .arg(all.int64(4));
        return rows.join('\n');
    }
    QList<qint64> found(const QString &words) {
        auto search = TextSearch::open(m_storePath);
        if (!search)
            return {-1};
        auto results = search->search(TextQuery::fromUserText(words, false), {});
        QList<qint64> ids;
        if (results) {
            for (const SearchHit &hit : results->hits)
                ids << hit.sliceId;
        }
        return ids;
    }

    std::optional<QTemporaryDir> m_dir;
    QString m_storePath;
    std::unique_ptr<PersistenceController> m_store;
    qint64 m_second = 0;
};

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    TestTextIndexer test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_textindexer.moc"
