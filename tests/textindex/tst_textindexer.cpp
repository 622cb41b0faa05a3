#include "PageFixtures.h"
#include "store/PersistenceController.h"
#include "textindex/TextIndexer.h"
#include "textindex/TextSearch.h"

#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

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

    void unchangedTextIsCarriedAndIdenticalCapturesCostNothing() {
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
        QCOMPARE(before.kind, PageReading::Kind::changes);
        QVERIFY(before.pixelsRead * 10 < newest.pixelsRead);
        QVERIFY(before.newLines >= 1);
        QCOMPARE(identical.kind, PageReading::Kind::identical);
        QCOMPARE(identical.pixelsRead, qint64(0));
        QCOMPARE(identical.newLines, 0);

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
