#include "foundation/Analytics.h"
#include "foundation/Preferences.h"
#include "foundation/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kestrova;

namespace {

mode_t modeOf(const QString &path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return mode_t(-1);
    return info.st_mode & 07777;
}

QByteArray contentOf(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &content, mode_t mode) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

} // namespace

// Everything runs with the most permissive umask: what we create must be
// private because we say so, not because the user's umask happens to be strict.
class TestPrivateFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { m_oldUmask = ::umask(0); }
    void cleanupTestCase() { ::umask(m_oldUmask); }
    void init() { m_dir.emplace(); }
    void cleanup() { m_dir.reset(); }

    void newFilesAndFoldersAreOwnerOnly() {
        const QString nested = m_dir->filePath("a/b/c");
        QVERIFY(privatefiles::makeFolder(nested));
        for (const char *folder : {"a", "a/b", "a/b/c"})
            QCOMPARE(modeOf(m_dir->filePath(folder)), mode_t(0700));

        Result<UniqueFd> created = privatefiles::createExclusive(nested + "/file");
        QVERIFY(created);
        QCOMPARE(modeOf(nested + "/file"), mode_t(0600));

        // An existing folder is left as it is; a file in the way is reported.
        QCOMPARE(::chmod(QFile::encodeName(m_dir->filePath("a")).constData(), 0755), 0);
        QVERIFY(privatefiles::makeFolder(m_dir->filePath("a/b")));
        QCOMPARE(modeOf(m_dir->filePath("a")), mode_t(0755));
        Result<void> blocked = privatefiles::makeFolder(nested + "/file/inner");
        QVERIFY(!blocked);
        QVERIFY2(blocked.failure().message.contains("is a file, not a folder"),
                 qPrintable(blocked.failure().message));

        // Our own folder is tightened when asked for a private one.
        QVERIFY(privatefiles::makePrivateFolder(m_dir->filePath("a")));
        QCOMPARE(modeOf(m_dir->filePath("a")), mode_t(0700));
    }

    // Tightening takes permissions away and never adds one.
    void tighteningNeverWidens_data() {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("readable by all") << 0644 << 0600;
        QTest::newRow("writable by the group") << 0660 << 0600;
        QTest::newRow("already private") << 0600 << 0600;
        QTest::newRow("read-only for its owner") << 0400 << 0400;
        QTest::newRow("read-only for all") << 0444 << 0400;
    }
    void tighteningNeverWidens() {
        QFETCH(int, before);
        QFETCH(int, after);
        const QString path = m_dir->filePath("file");
        writeFile(path, "x", mode_t(before));
        QVERIFY(privatefiles::tighten(path));
        QCOMPARE(modeOf(path), mode_t(after));
    }

    // A link planted where a new file goes must not lead the write elsewhere.
    void plantedLinksAreNeitherFollowedNorChanged() {
        const QString victim = m_dir->filePath("victim");
        writeFile(victim, "secret", 0644);
        const QString planted = m_dir->filePath("planted");
        QCOMPARE(::symlink(QFile::encodeName(victim).constData(),
                           QFile::encodeName(planted).constData()),
                 0);

        Result<UniqueFd> created = privatefiles::createExclusive(planted);
        QVERIFY(!created);
        QVERIFY(privatefiles::ensurePrivateFile(planted));
        QVERIFY(privatefiles::tighten(planted));
        QCOMPARE(contentOf(victim), QByteArray("secret"));
        QCOMPARE(modeOf(victim), mode_t(0644));

        // An existing file of ours is only made private, never emptied.
        QVERIFY(privatefiles::ensurePrivateFile(victim));
        QCOMPARE(modeOf(victim), mode_t(0600));
        QCOMPARE(contentOf(victim), QByteArray("secret"));
    }

    void unusableNamesAreSaidAsSuch() {
        const QString tooLong = m_dir->filePath(QString(300, QLatin1Char('x')));
        Result<UniqueFd> created = privatefiles::createExclusive(tooLong);
        QVERIFY(!created);
        QVERIFY2(created.failure().message.contains("longer than the system allows"),
                 qPrintable(created.failure().message));

        // Bytes that are not UTF-8 decode to replacement characters, which
        // name another file; say so instead of "does not exist".
        const QString undecodable = QFile::decodeName(QByteArray("/tmp/caf\xe9"));
        Result<QByteArray> encoded = privatefiles::encodePath(undecodable);
        QVERIFY(!encoded);
        QVERIFY2(encoded.failure().message.contains("not valid UTF-8"),
                 qPrintable(encoded.failure().message));
    }

    void preferencesAndUsageCountsArePrivate() {
        const QString configFolder = m_dir->filePath("config/Kestrova");
        {
            Preferences preferences(configFolder + "/Kestrova.conf");
            preferences.setValue(prefkeys::hasViewedTutorial, true);
        }
        QCOMPARE(modeOf(configFolder), mode_t(0700));
        QCOMPARE(modeOf(configFolder + "/Kestrova.conf"), mode_t(0600));

        // A file left readable by an older version is tightened on the next write.
        QCOMPARE(::chmod(QFile::encodeName(configFolder + "/Kestrova.conf").constData(), 0644), 0);
        {
            Preferences preferences(configFolder + "/Kestrova.conf");
            preferences.setValue(prefkeys::pickedFolder, false);
            QCOMPARE(preferences.storedValue(prefkeys::hasViewedTutorial).toString(),
                     QStringLiteral("true"));
        }
        QCOMPARE(modeOf(configFolder + "/Kestrova.conf"), mode_t(0600));

        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir->filePath("data")));
        Analytics::track(events::exportTimelapse);
        QCOMPARE(Analytics::count(events::exportTimelapse), qint64(1));
        QCOMPARE(modeOf(m_dir->filePath("data")), mode_t(0700));
        QCOMPARE(modeOf(m_dir->filePath("data/Kestrova")), mode_t(0700));
        QCOMPARE(modeOf(Analytics::filePath()), mode_t(0600));
    }

private:
    std::optional<QTemporaryDir> m_dir;
    mode_t m_oldUmask = 022;
};

QTEST_GUILESS_MAIN(TestPrivateFiles)
#include "tst_privatefiles.moc"
