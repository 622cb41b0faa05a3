#include "store/PersistenceController.h"
#include "store/SliceDeletion.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;

namespace {

// The schema as the first released version wrote it, with a few captures and
// two tags, so that the upgrade is checked against a real older file.
constexpr const char *versionOneStore = R"sql(
    CREATE TABLE screenshot (id INTEGER PRIMARY KEY, uri TEXT);
    CREATE TABLE metadata (id INTEGER PRIMARY KEY, active_application TEXT);
    CREATE TABLE slice (
        id INTEGER PRIMARY KEY, timestamp INTEGER, day TEXT,
        screenshot_id INTEGER REFERENCES screenshot(id),
        metadata_id INTEGER REFERENCES metadata(id));
    CREATE INDEX slice_by_timestamp ON slice(timestamp);
    CREATE TABLE tag (
        id INTEGER PRIMARY KEY, slice_id INTEGER REFERENCES slice(id), rect TEXT, text TEXT);
    CREATE INDEX tag_by_slice ON tag(slice_id);
    INSERT INTO screenshot VALUES (1, 'file:///c/Kestrova/1700000000_screen_1.jpg'),
                                  (2, 'file:///c/Kestrova/1700000003_screen_1.jpg'),
                                  (3, NULL);
    INSERT INTO metadata VALUES (1, 'Terminal'), (2, 'None Found'), (3, NULL);
    INSERT INTO slice VALUES (1, 1700000000, 'Tuesday, November 14, 2023', 1, 1),
                             (2, 1700000003, 'Tuesday, November 14, 2023', 2, 2),
                             (3, NULL, NULL, 3, 3),
                             (4, 1700000009, NULL, NULL, NULL);
    INSERT INTO tag VALUES (1, 1, '0,0,10,10', 'segmentation fault in parser'),
                           (2, 2, NULL, 'quarterly report draft');
    PRAGMA user_version=1;
)sql";

// What the previous version of the store holds besides the first version's
// tables: text read from captures, kept in a text index that had no lists of
// word beginnings, and no archives. A current store is taken back to that.
constexpr const char *versionFourStore = R"sql(
    DROP INDEX screenshot_archived;
    DROP INDEX screenshot_by_archive;
    DROP TABLE archive_file;
    ALTER TABLE screenshot DROP COLUMN archive;
    ALTER TABLE screenshot DROP COLUMN frame;
    DROP TABLE archive_journal;
    DROP TABLE tag_text;
    CREATE VIRTUAL TABLE tag_text USING fts5(
        text, content='tag', content_rowid='id', tokenize='unicode61 remove_diacritics 2');
    PRAGMA user_version=4;
    INSERT INTO screenshot VALUES (1, 'file:///c/Kestrova/1700000000_screen_1.jpg'),
                                  (2, 'file:///c/Kestrova/1700000003_screen_1.jpg'),
                                  (3, NULL);
    INSERT INTO metadata VALUES (1, 'Terminal'), (2, 'Text Editor');
    INSERT INTO slice(id, timestamp, day, screenshot_id, metadata_id, text_state) VALUES
        (1, 1700000000, 'Tuesday, November 14, 2023', 1, 1, 1),
        (2, 1700000003, 'Tuesday, November 14, 2023', 2, 2, 1),
        (3, 1700000006, NULL, 3, NULL, 2),
        (4, 1700003600, NULL, NULL, NULL, NULL),
        (5, NULL, NULL, NULL, NULL, NULL);
    INSERT INTO tag(id, slice_id, rect, text, first_seen, last_seen) VALUES
        (111411200000000, 1, '0,0,300,16', 'segmentation fault in parser', 1700000000, 1700000003),
        (111411200000001, 1, '0,20,300,16', 'quarterly report draft', 1700000000, 1700000000),
        (111411200196608, 2, NULL, 'Straße café 4471', 1700000003, 1700000003);
)sql";

struct Connection {
    explicit Connection(const QString &path) {
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &raw);
        db.reset(raw);
        sqlite::execute(db.get(), "PRAGMA foreign_keys=ON");
    }
    int exec(const char *sql) { return sqlite::execute(db.get(), sql); }
    QList<qint64> ids(const char *sql, const QString &argument = {}) {
        QList<qint64> result;
        sqlite::Statement statement(db.get(), sql);
        if (!argument.isNull())
            statement.bind(1, argument);
        while (statement.step() == SQLITE_ROW)
            result << statement.int64(0);
        return result;
    }
    // Every row of the store's own tables, to compare a store before and after.
    QStringList rows() {
        QStringList all;
        for (const char *table :
             {"screenshot", "metadata", "slice", "slice_span", "tag", "deletion_journal"}) {
            // Columns added later (where archived pixels live) start empty.
            const QByteArray columns = QByteArray(table) == "screenshot" ? "id, uri" : "*";
            sqlite::Statement statement(db.get(),
                                        "SELECT " + columns + " FROM " + table + " ORDER BY 1");
            while (statement.step() == SQLITE_ROW) {
                QStringList values{QString::fromLatin1(table)};
                for (int c = 0; c < sqlite3_column_count(statement.handle()); ++c)
                    values << statement.optionalText(c).value_or(QStringLiteral("NULL"));
                all << values.join(QLatin1Char('|'));
            }
        }
        return all;
    }
    QList<qint64> matches(const QString &words) {
        return ids("SELECT rowid FROM tag_text WHERE tag_text MATCH ? ORDER BY rowid", words);
    }
    bool indexIsConsistent() {
        return exec("INSERT INTO tag_text(tag_text) VALUES('integrity-check')") == SQLITE_OK;
    }
    sqlite::DatabaseHandle db;
};

SliceSelection selectionOf(const QList<qint64> &ids) {
    SliceSelection selection;
    selection.ids.assign(ids.begin(), ids.end());
    return selection;
}

} // namespace

class TestTextSchema : public QObject {
    Q_OBJECT
private slots:
    void init() {
        m_dir.emplace();
        m_path = m_dir->filePath("Tessaly.sqlite");
    }

    void upgradeKeepsEveryRowAndIndexesTheTagsThereWere() {
        {
            Connection old(m_path);
            QCOMPARE(old.exec(versionOneStore), SQLITE_OK);
        }
        std::vector<Slice> before;
        {
            auto opened = PersistenceController::open(m_path, 100);
            QVERIFY(opened.ok());
            auto &store = opened.value();
            before = store->slices(std::nullopt, PersistenceController::Order::oldestFirst);
        }
        QCOMPARE(before.size(), size_t(4));
        QCOMPARE(before[1].screenshotUrl()->toString(),
                 QStringLiteral("file:///c/Kestrova/1700000000_screen_1.jpg"));
        QCOMPARE(before[1].metadata->activeApplication, QStringLiteral("Terminal"));
        QVERIFY(!before[0].timestamp);

        Connection upgraded(m_path);
        QCOMPARE(upgraded.ids("PRAGMA user_version"),
                 QList<qint64>{PersistenceController::schemaVersion});
        QCOMPARE(upgraded.ids("SELECT count(*) FROM screenshot"), QList<qint64>{3});
        QCOMPARE(upgraded.ids("SELECT count(*) FROM metadata"), QList<qint64>{3});
        QCOMPARE(upgraded.ids("SELECT id FROM tag ORDER BY id"), (QList<qint64>{1, 2}));
        // Every slice of the old store still waits for the indexer.
        QCOMPARE(upgraded.ids("SELECT count(*) FROM slice WHERE text_state IS NULL"),
                 QList<qint64>{4});
        QCOMPARE(upgraded.matches("segmentation"), QList<qint64>{1});
        QCOMPARE(upgraded.matches("quarter*"), QList<qint64>{2});
        QVERIFY(upgraded.indexIsConsistent());
    }

    void upgradeFromThePreviousVersionKeepsEveryRowAndFindsWordBeginnings() {
        {
            auto opened = PersistenceController::open(m_path, 100);
            QVERIFY(opened.ok());
        }
        QStringList before;
        {
            Connection old(m_path);
            QCOMPARE(old.exec(versionFourStore), SQLITE_OK);
            QVERIFY(old.indexIsConsistent());
            before = old.rows();
        }
        QCOMPARE(before.size(), 3 + 2 + 5 + 3 + 3);
        {
            auto opened = PersistenceController::open(m_path, 100);
            QVERIFY(opened.ok());
        }
        Connection upgraded(m_path);
        QCOMPARE(upgraded.ids("PRAGMA user_version"),
                 QList<qint64>{PersistenceController::schemaVersion});
        QCOMPARE(upgraded.rows(), before);
        QVERIFY(upgraded.indexIsConsistent());

        const qint64 fault = 111411200000000, report = 111411200000001, street = 111411200196608;
        const struct {
            const char *typed;
            QList<qint64> expected;
        } beginnings[] = {
            {"s*", {fault, street}}, {"se*", {fault}},
            {"seg*", {fault}},       {"segm*", {fault}},
            {"q*", {report}},        {"qu*", {report}},
            {"str*", {street}},      {"straß*", {street}},
            {"caf*", {street}},      {"CAFÉ*", {street}},
            {"4*", {street}},        {"44*", {street}},
            {"p*", {fault}},         {"x*", {}},
            {"\"in\" r*", {}},       {"\"fault\" p*", {fault}},
            {"\"draft\"", {report}},
        };
        for (const auto &[typed, expected] : beginnings)
            QVERIFY2(upgraded.matches(QString::fromUtf8(typed)) == expected, typed);

        // The triggers of the previous version keep the new index in step.
        QCOMPARE(upgraded.exec("INSERT INTO tag(id, slice_id, text) VALUES "
                               "(111411200393216, 3, 'xylophone lesson');"
                               "DELETE FROM slice WHERE id = 1;"),
                 SQLITE_OK);
        QCOMPARE(upgraded.matches("x*"), QList<qint64>{111411200393216});
        QCOMPARE(upgraded.matches("s*"), QList<qint64>{street});
        QCOMPARE(upgraded.matches("q*"), QList<qint64>{});
        QVERIFY(upgraded.indexIsConsistent());
    }

    void deletingASliceTakesItsTagsAndTheirTextWithIt() {
        {
            auto opened = PersistenceController::open(m_path, 100);
            QVERIFY(opened.ok());
        }
        Connection db(m_path);
        QCOMPARE(db.exec("INSERT INTO slice(id, timestamp) VALUES (1, 100), (2, 103);"
                         "INSERT INTO tag(id, slice_id, text) VALUES"
                         " (6553600, 1, 'invoice number 4471'), (6553601, 1, 'shared line'),"
                         " (6750208, 2, 'shared line');"),
                 SQLITE_OK);
        QCOMPARE(db.matches("shared"), (QList<qint64>{6553601, 6750208}));

        QCOMPARE(db.exec("DELETE FROM slice WHERE id = 1"), SQLITE_OK);
        QCOMPARE(db.ids("SELECT id FROM tag"), QList<qint64>{6750208});
        QCOMPARE(db.matches("invoice"), QList<qint64>{});
        QCOMPARE(db.matches("shared"), QList<qint64>{6750208});
        QVERIFY(db.indexIsConsistent());
    }

    // A line on screen over three captures is stored once, with the first:
    // it stays, and stays found, while any capture inside its span stays,
    // and its span shrinks to the captures left.
    void aLineSurvivesWhileACaptureInsideItsSpanStays_data() {
        QTest::addColumn<QList<qint64>>("deleted");
        QTest::addColumn<qint64>("owner"); // 0: the line is gone
        QTest::addColumn<qint64>("firstSeen");
        QTest::addColumn<qint64>("lastSeen");
        QTest::newRow("the first capture")
            << QList<qint64>{1} << qint64(2) << qint64(103) << qint64(106);
        QTest::newRow("the middle capture")
            << QList<qint64>{2} << qint64(1) << qint64(100) << qint64(106);
        QTest::newRow("the last capture")
            << QList<qint64>{3} << qint64(1) << qint64(100) << qint64(103);
        QTest::newRow("the first two")
            << QList<qint64>{1, 2} << qint64(3) << qint64(106) << qint64(106);
        QTest::newRow("all three") << QList<qint64>{1, 2, 3} << qint64(0) << qint64(0) << qint64(0);
    }
    void aLineSurvivesWhileACaptureInsideItsSpanStays() {
        QFETCH(QList<qint64>, deleted);
        QFETCH(qint64, owner);
        QFETCH(qint64, firstSeen);
        QFETCH(qint64, lastSeen);
        {
            auto opened = PersistenceController::open(m_path, 100);
            QVERIFY(opened.ok());
        }
        {
            Connection db(m_path);
            QCOMPARE(db.exec("INSERT INTO slice(id, timestamp) VALUES (1, 100), (2, 103), (3, 106),"
                             " (4, 200);"
                             "INSERT INTO tag(id, slice_id, text, first_seen, last_seen) VALUES"
                             " (6553600, 1, 'kiwi on screen', 100, 106),"
                             " (13107200, 4, 'later line', 200, 200);"),
                     SQLITE_OK);
        }
        QVERIFY(SliceDeletion::run(m_path, selectionOf(deleted)).ok());
        Connection db(m_path);
        QCOMPARE(db.matches("kiwi"), owner ? QList<qint64>{6553600} : QList<qint64>{});
        QCOMPARE(db.ids("SELECT slice_id FROM tag WHERE id = 6553600"),
                 owner ? QList<qint64>{owner} : QList<qint64>{});
        if (owner) {
            QCOMPARE(db.ids("SELECT first_seen FROM tag WHERE id = 6553600"),
                     QList<qint64>{firstSeen});
            QCOMPARE(db.ids("SELECT last_seen FROM tag WHERE id = 6553600"),
                     QList<qint64>{lastSeen});
        }
        QCOMPARE(db.ids("SELECT first_seen FROM tag WHERE id = 13107200"), QList<qint64>{200});
        QVERIFY(db.indexIsConsistent());
    }

    void changedTagTextIsFoundByItsNewWordsOnly() {
        {
            auto opened = PersistenceController::open(m_path, 100);
            QVERIFY(opened.ok());
        }
        Connection db(m_path);
        QCOMPARE(db.exec("INSERT INTO slice(id, timestamp) VALUES (1, 100);"
                         "INSERT INTO tag(id, slice_id, text) VALUES (7, 1, 'draft one');"
                         "UPDATE tag SET text = 'final two' WHERE id = 7;"
                         "UPDATE tag SET last_seen = 200 WHERE id = 7;"),
                 SQLITE_OK);
        QCOMPARE(db.matches("draft"), QList<qint64>{});
        QCOMPARE(db.matches("final"), QList<qint64>{7});
        QVERIFY(db.indexIsConsistent());
    }

private:
    std::optional<QTemporaryDir> m_dir;
    QString m_path;
};

QTEST_GUILESS_MAIN(TestTextSchema)
#include "tst_textschema.moc"
