#include "store/PersistenceController.h"
#include "textindex/TextSearch.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(kestrova::textindex::SearchFilter)

using namespace kestrova;
using namespace kestrova::textindex;

namespace {

// A store whose captures already carry text, written the way the indexer
// writes it, so that search is checked apart from recognition.
class TextStore {
public:
    explicit TextStore(const QString &path)
        : m_path(path) {
        auto opened = PersistenceController::open(path, 100);
        if (!opened.ok())
            qFatal("store: %s", qPrintable(opened.failure().describe()));
        m_store = std::move(opened.value());
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &raw);
        m_db.reset(raw);
    }
    // A capture at `second` by `application` showing `lines`.
    qint64 capture(qint64 second, const QString &application, const QStringList &lines) {
        (void)m_store->saveScreenshot(
            QUrl::fromLocalFile(QStringLiteral("/c/Kestrova/%1_screen_1.jpg").arg(second)),
            MediaTime{second, 1}, RunningApplication{application});
        const qint64 slice =
            m_store->slices(std::nullopt, PersistenceController::Order::newestFirst).front().id;
        auto store = TextIndexStore::open(m_path);
        std::vector<PageLine> page;
        int y = 10;
        for (const QString &line : lines) {
            page.push_back(PageLine{RecognizedLine{QRect(10, y, 300, 16), line}, 0});
            y += 20;
        }
        if (!store || !store->recordReading(UnreadSlice{slice, second, std::nullopt}, page))
            qFatal("could not record text");
        return slice;
    }
    qint64 unreadCapture(qint64 second) {
        (void)m_store->saveScreenshot(QUrl(), MediaTime{second, 1}, std::nullopt);
        return m_store->slices(std::nullopt, PersistenceController::Order::newestFirst).front().id;
    }
    sqlite3 *db() const { return m_db.get(); }

private:
    QString m_path;
    std::unique_ptr<PersistenceController> m_store;
    sqlite::DatabaseHandle m_db;
};

QList<qint64> sliceIds(const SearchResults &results) {
    QList<qint64> ids;
    for (const SearchHit &hit : results.hits)
        ids << hit.sliceId;
    return ids;
}

} // namespace

class TestTextSearch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        m_path = m_dir.filePath("Tessaly.sqlite");
        m_text.emplace(m_path);
        // 2023-11-14 22:13:20 UTC onwards.
        m_terminal = m_text->capture(1700000000, "Terminal",
                                     {"error: segmentation fault (core dumped)",
                                      "cc -O2 \"parser.c\" -o parser", "NEAR the AND gate"});
        m_editor =
            m_text->capture(1700000100, "Text Editor",
                            {"Quarterly report: café prices rose 4%", "segmentation fault notes"});
        m_chat = m_text->capture(1700086400, "Chat",
                                 {"meet at 12 Harbour Street", "C++ (and C#) * wildcard - dash"});
        m_text->unreadCapture(1700090000);
        auto search = TextSearch::open(m_path);
        QVERIFY(search.ok());
        m_search.emplace(std::move(*search));
    }

    void typedTextIsOnlyEverText_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("asYouType");
        QTest::addColumn<QList<qint64>>("expected");
        const QList<qint64> none;
        QTest::newRow("two words, newest first")
            << "segmentation fault" << false << QList<qint64>{m_editor, m_terminal};
        QTest::newRow("prefix while typing")
            << "segmentation fa" << true << QList<qint64>{m_editor, m_terminal};
        QTest::newRow("finished word is whole") << "segmentation fa " << true << none;
        QTest::newRow("not a prefix when not typing") << "segmentation fa" << false << none;
        QTest::newRow("lone quote") << "\"" << true << none;
        QTest::newRow("unbalanced quote")
            << "\"segmentation fault" << true << QList<qint64>{m_editor, m_terminal};
        QTest::newRow("quoted code") << "cc -O2 \"parser.c\"" << false << QList<qint64>{m_terminal};
        QTest::newRow("star alone") << "*" << true << none;
        QTest::newRow("star is no wildcard") << "wild*" << false << none;
        QTest::newRow("minus is not NOT")
            << "segmentation -notes" << false << QList<qint64>{m_editor};
        QTest::newRow("NEAR is a word") << "NEAR gate" << false << QList<qint64>{m_terminal};
        QTest::newRow("AND is a word") << "the AND" << false << QList<qint64>{m_terminal};
        QTest::newRow("OR does not widen") << "harbour OR quarterly" << false << none;
        QTest::newRow("parentheses") << "(and C" << false << QList<qint64>{m_chat};
        QTest::newRow("column filter syntax") << "text: harbour" << false << none;
        QTest::newRow("caret and braces") << "^{harbour}" << false << QList<qint64>{m_chat};
        QTest::newRow("case and accents") << "CAFE" << false << QList<qint64>{m_editor};
        QTest::newRow("percent and colon") << "report: 4%" << false << QList<qint64>{m_editor};
        QTest::newRow("only punctuation") << "()\"*-:^" << true << none;
        QTest::newRow("words on different lines") << "harbour wildcard" << false << none;
    }
    void typedTextIsOnlyEverText() {
        QFETCH(QString, typed);
        QFETCH(bool, asYouType);
        QFETCH(QList<qint64>, expected);
        auto results = m_search->search(TextQuery::fromUserText(typed, asYouType), SearchFilter{});
        QVERIFY2(results.ok(), results.ok() ? "" : qPrintable(results.failure().describe()));
        QCOMPARE(sliceIds(*results), expected);
    }

    void hitsCarryTheirCaptureAndMatchingLines() {
        auto results = m_search->search(TextQuery::fromUserText("harbour street", false), {});
        QVERIFY(results.ok());
        QCOMPARE(results->hits.size(), size_t(1));
        const SearchHit &hit = results->hits[0];
        QCOMPARE(hit.timestamp, std::optional<qint64>(1700086400));
        QCOMPARE(hit.application, QStringLiteral("Chat"));
        QCOMPARE(hit.file->toLocalFile(), QStringLiteral("/c/Kestrova/1700086400_screen_1.jpg"));
        QCOMPARE(hit.lines.size(), size_t(1));
        QCOMPARE(hit.lines[0].text, QStringLiteral("meet at 12 Harbour Street"));
        QCOMPARE(hit.lines[0].box, std::optional<QRect>(QRect(10, 10, 300, 16)));
        QCOMPARE(results->unreadCaptures, qint64(1));
    }

    void filtersAndOrder_data() {
        QTest::addColumn<SearchFilter>("filter");
        QTest::addColumn<QList<qint64>>("expected");
        QTest::addColumn<bool>("more");
        SearchFilter all;
        QTest::newRow("everything") << all << QList<qint64>{m_editor, m_terminal} << false;
        SearchFilter application;
        application.application = "terminal";
        QTest::newRow("one application, any case")
            << application << QList<qint64>{m_terminal} << false;
        application.application = "TERM";
        QTest::newRow("the beginning of its name")
            << application << QList<qint64>{m_terminal} << false;
        application.application = "erminal";
        QTest::newRow("not the middle of its name") << application << QList<qint64>{} << false;
        application.application = "%";
        QTest::newRow("a pattern character is text") << application << QList<qint64>{} << false;
        SearchFilter from;
        from.from = 1700000001;
        QTest::newRow("from a moment") << from << QList<qint64>{m_editor} << false;
        SearchFilter to;
        to.to = 1700000000;
        QTest::newRow("up to a moment, inclusive") << to << QList<qint64>{m_terminal} << false;
        SearchFilter limited;
        limited.limit = 1;
        QTest::newRow("limit") << limited << QList<qint64>{m_editor} << true;
        SearchFilter best;
        best.order = SearchFilter::Order::bestMatch;
        // The shorter line is the better match for the same words.
        QTest::newRow("best match") << best << QList<qint64>{m_editor, m_terminal} << false;
        best.limit = 1;
        QTest::newRow("best match, limit") << best << QList<qint64>{m_editor} << true;
        SearchFilter bestOlder = best;
        bestOlder.limit = 50;
        bestOlder.to = 1700000050;
        QTest::newRow("best match in a time range")
            << bestOlder << QList<qint64>{m_terminal} << false;
        SearchFilter window;
        window.order = SearchFilter::Order::bestMatch;
        window.rankedLines = 1;
        QTest::newRow("best match ranks the newest lines only")
            << window << QList<qint64>{m_editor} << true;
        window.rankedLines = 2;
        QTest::newRow("best match window holds every match")
            << window << QList<qint64>{m_editor, m_terminal} << false;
        window.rankedLines = 3;
        QTest::newRow("best match window larger than the matches")
            << window << QList<qint64>{m_editor, m_terminal} << false;
    }
    void filtersAndOrder() {
        QFETCH(SearchFilter, filter);
        QFETCH(QList<qint64>, expected);
        QFETCH(bool, more);
        auto results = m_search->search(TextQuery::fromUserText("segmentation", false), filter);
        QVERIFY(results.ok());
        QCOMPARE(sliceIds(*results), expected);
        QCOMPARE(results->more, more);
    }

    void aStoreWithoutTextIsExplained() {
        // The last schema before text: captures and the deletion journal.
        const QString older = m_dir.filePath("older.sqlite");
        {
            sqlite3 *raw = nullptr;
            sqlite3_open(QFile::encodeName(older).constData(), &raw);
            sqlite::DatabaseHandle db(raw);
            QCOMPARE(sqlite::execute(db.get(), "CREATE TABLE slice (id INTEGER PRIMARY KEY);"
                                               "PRAGMA user_version=3;"),
                     SQLITE_OK);
        }
        auto search = TextSearch::open(older);
        QVERIFY(!search.ok());
        QVERIFY2(search.failure().describe().contains("run Kestrova once"),
                 qPrintable(search.failure().describe()));
    }

    void highlightsFollowTheTypedWords() {
        const TextQuery query = TextQuery::fromUserText("Cafe pri", true);
        const QString line = "Quarterly report: café prices rose 4%";
        const auto spans = query.matchesIn(line);
        QCOMPARE(spans.size(), 2);
        QCOMPARE(line.mid(spans[0].first, spans[0].second), QStringLiteral("café"));
        QCOMPARE(line.mid(spans[1].first, spans[1].second), QStringLiteral("prices"));
        // Only the word being typed is a beginning: an earlier one is whole.
        const auto typed = TextQuery::fromUserText("caf pri", true).matchesIn(line);
        QCOMPARE(typed.size(), 1);
        QCOMPARE(line.mid(typed[0].first, typed[0].second), QStringLiteral("prices"));
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
    std::optional<TextStore> m_text;
    std::optional<TextSearch> m_search;
    qint64 m_terminal = 0, m_editor = 0, m_chat = 0;
};

QTEST_GUILESS_MAIN(TestTextSearch)
#include "tst_textsearch.moc"
