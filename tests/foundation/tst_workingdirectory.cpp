#include "LogRecorder.h"
#include "foundation/Bookmark.h"
#include "foundation/Preferences.h"
#include "foundation/WorkingDirectory.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;
using test::LogRecorder;

namespace {
QByteArray bookmarkOf(const QString &path) {
    auto created = Bookmark::create(QUrl::fromLocalFile(path));
    return std::get<QByteArray>(created);
}

QByteArray storedBookmark(Preferences &preferences) {
    return PreferenceField<QByteArray>(prefkeys::workingDirectoryBookmark, {}, preferences).value();
}
} // namespace

class TestWorkingDirectory : public QObject {
    Q_OBJECT
private slots:
    void init() {
        m_root.emplace();
        m_preferences = std::make_unique<Preferences>(m_root->filePath("config/Kestrova.conf"));
        QVERIFY(QDir(m_root->path()).mkpath("Screens"));
        m_folder = m_root->filePath("Screens");
    }
    void cleanup() {
        QCoreApplication::processEvents(); // let scheduled renewals run against this fixture
        m_preferences.reset();
        m_root.reset();
        QCOMPARE(FolderAccess::openCount(), 0);
    }

    void freshBookmarkResolvesToTheFolderWithoutRenewal() {
        LogRecorder log;
        const auto folder = resolveWorkingDirectory(bookmarkOf(m_folder), *m_preferences);
        QCOMPARE(folder, std::optional<QUrl>(QUrl::fromLocalFile(m_folder)));
        QVERIFY(log.lines().isEmpty());
        QCOMPARE(FolderAccess::openCount(), 0); // resolving opens no access
    }

    void unusableBookmarksAnswerNothingWithTheErrorLine_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        const QByteArray valid = bookmarkOf(QDir::tempPath());
        QByteArray wrongLength = valid;
        wrongLength[8 + 16] = char(0x7f);
        QByteArray relative = valid.left(8 + 16);
        relative.append(QByteArray("\x03\x00\x00\x00"
                                   "abc",
                                   7));

        QTest::newRow("empty") << QByteArray() << "empty";
        QTest::newRow("one byte") << QByteArray(1, 'K') << "format";
        QTest::newRow("magic only") << valid.left(8) << "format";
        QTest::newRow("truncated path") << valid.left(valid.size() - 1) << "format";
        QTest::newRow("path length beyond the bytes") << wrongLength << "format";
        QTest::newRow("relative path") << relative << "format";
        QTest::newRow("text") << QByteArray("/home/user/Pictures") << "format";
    }
    void unusableBookmarksAnswerNothingWithTheErrorLine() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        LogRecorder log;
        QCOMPARE(resolveWorkingDirectory(bytes, *m_preferences), std::nullopt);
        QCOMPARE(log.lines().size(), 1);
        QVERIFY2(log.lines().first().startsWith("Error resolving bookmark: "),
                 qPrintable(log.lines().first()));
        QVERIFY2(log.lines().first().contains(reason), qPrintable(log.lines().first()));
    }

    void randomBytesNeverCrash() {
        QRandomGenerator random(20261217);
        for (int round = 0; round < 2000; ++round) {
            QByteArray bytes(int(random.bounded(200)), Qt::Uninitialized);
            for (char &byte : bytes)
                byte = char(random.bounded(256));
            if (round % 2 == 0 && bytes.size() >= 8)
                bytes.replace(0, 8, "KSTVBM01"); // get past the magic, into the parser
            QVERIFY(std::holds_alternative<Bookmark::Failure>(Bookmark::resolve(bytes)));
        }
    }

    void vanishedFolderDoesNotResolve() {
        const QByteArray bookmark = bookmarkOf(m_folder);
        QVERIFY(QDir(m_folder).removeRecursively());
        LogRecorder log;
        QCOMPARE(resolveWorkingDirectory(bookmark, *m_preferences), std::nullopt);
        QCOMPARE(log.startingWith("Error resolving bookmark: ").size(), 1);
        QVERIFY(log.lines().first().contains(m_folder));
    }

    void folderReplacedByAFileDoesNotResolve() {
        const QByteArray bookmark = bookmarkOf(m_folder);
        QVERIFY(QDir(m_folder).removeRecursively());
        QFile file(m_folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(resolveWorkingDirectory(bookmark, *m_preferences), std::nullopt);
    }

    // Another folder at the bookmarked path (planted, or made anew) is not
    // the chosen one: it is refused and the bookmark is left as it was, even
    // when the chosen folder lives on elsewhere.
    void anotherFolderAtTheSamePathIsRefused() {
        const QByteArray old = bookmarkOf(m_folder);
        m_preferences->setValue(prefkeys::workingDirectoryBookmark, old);
        // The old one lives on elsewhere, so the new one cannot get its inode back.
        QVERIFY(QDir(m_root->path()).mkpath("Elsewhere"));
        QVERIFY(QDir().rename(m_folder, m_root->filePath("Elsewhere/Screens")));
        QVERIFY(QDir(m_root->path()).mkpath("Screens"));

        LogRecorder log;
        Result<QUrl> folder = resolveWorkingFolder(old, *m_preferences);
        QVERIFY(!folder);
        QVERIFY2(folder.failure().message.contains("another folder took its place"),
                 qPrintable(folder.failure().message));
        QCOMPARE(log.startingWith("Error resolving bookmark: ").size(), 1);
        QVERIFY(!log.contains("Bookmark is stale, need to save a new one"));
        const auto resolved = Bookmark::resolve(old);
        QVERIFY(std::holds_alternative<Bookmark::Failure>(resolved));
        QCOMPARE(std::get<Bookmark::Failure>(resolved).kind, Bookmark::Failure::Kind::replaced);
        QCoreApplication::processEvents();
        QCOMPARE(storedBookmark(*m_preferences), old);
    }

    void staleBookmarkIsUsedAtOnceAndRenewedOnTheMainQueue() {
        const QByteArray old = bookmarkOf(m_folder);
        m_preferences->setValue(prefkeys::workingDirectoryBookmark, old);
        const QString expected = m_root->filePath("Renamed");
        QVERIFY(QDir().rename(m_folder, expected));

        LogRecorder log;
        const auto folder = resolveWorkingDirectory(old, *m_preferences);
        QCOMPARE(folder, std::optional<QUrl>(QUrl::fromLocalFile(expected)));
        const QString url = QUrl::fromLocalFile(expected).toString();
        const QStringList expectedLines = {
            "Bookmark is stale, need to save a new one",
            "Saving bookmark data: " + url,
            "Turning this: " + url,
        };
        QCOMPARE(log.lines().mid(0, 3), expectedLines);
        QVERIFY(QRegularExpression("^Saving bookmark data: \\d+ bytes$")
                    .match(log.lines().value(3))
                    .hasMatch());
        // The write waits for the main queue.
        QCOMPARE(storedBookmark(*m_preferences), old);
        QTRY_VERIFY_WITH_TIMEOUT(storedBookmark(*m_preferences) != old, 5000);

        const auto renewed = Bookmark::resolve(storedBookmark(*m_preferences));
        QVERIFY(std::holds_alternative<Bookmark::Resolved>(renewed));
        QCOMPARE(std::get<Bookmark::Resolved>(renewed).isStale, false);
        QCOMPARE(std::get<Bookmark::Resolved>(renewed).folder, QUrl::fromLocalFile(expected));
    }

    void failedBookmarkingLeavesTheStoredBytesUnchanged() {
        const QByteArray stored = bookmarkOf(m_folder);
        m_preferences->setValue(prefkeys::workingDirectoryBookmark, stored);
        LogRecorder log;
        saveWorkingDirectoryBookmark(QUrl::fromLocalFile(m_root->filePath("missing")),
                                     *m_preferences);
        QCoreApplication::processEvents();
        QCOMPARE(log.startingWith("Error from bookmarking: ").size(), 1);
        QCOMPARE(storedBookmark(*m_preferences), stored);
    }

    void renewalsWriteInTheOrderScheduled() {
        QVERIFY(QDir(m_root->path()).mkpath("Second"));
        saveWorkingDirectoryBookmark(QUrl::fromLocalFile(m_folder), *m_preferences);
        saveWorkingDirectoryBookmark(QUrl::fromLocalFile(m_root->filePath("Second")),
                                     *m_preferences);
        QTRY_VERIFY_WITH_TIMEOUT(!storedBookmark(*m_preferences).isEmpty(), 5000);
        QCoreApplication::processEvents();
        const auto resolved = Bookmark::resolve(storedBookmark(*m_preferences));
        QCOMPARE(std::get<Bookmark::Resolved>(resolved).folder,
                 QUrl::fromLocalFile(m_root->filePath("Second")));
    }

    void accessIsCountedPerOpening() {
        const QUrl folder = QUrl::fromLocalFile(m_folder);
        QVERIFY(FolderAccess::start(folder));
        {
            QVERIFY(FolderAccess::start(folder));
            ScopedFolderAccess second(folder);
            QCOMPARE(FolderAccess::openCount(folder), 2);
        }
        QCOMPARE(FolderAccess::openCount(folder), 1);
        FolderAccess::stop(folder);
        FolderAccess::stop(folder); // an extra close must not go below zero
        QCOMPARE(FolderAccess::openCount(folder), 0);
        QVERIFY(FolderAccess::start(folder));
        FolderAccess::stop(folder);
    }

    void accessToAFolderThatIsNotThereIsRefusedWithTheTwoLines() {
        const QUrl missing = QUrl::fromLocalFile(m_root->filePath("missing"));
        LogRecorder log;
        QVERIFY(!startFolderAccessLogged(missing));
        QCOMPARE(log.lines(), (QStringList{"Can't access security scoped resource",
                                           "Access denied for: " + missing.toString()}));
        QCOMPARE(FolderAccess::openCount(), 0);
    }

private:
    std::optional<QTemporaryDir> m_root;
    std::unique_ptr<Preferences> m_preferences;
    QString m_folder;
};

QTEST_GUILESS_MAIN(TestWorkingDirectory)
#include "tst_workingdirectory.moc"
