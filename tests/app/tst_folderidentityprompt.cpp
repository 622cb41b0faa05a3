#include "app/FolderIdentityPrompt.h"
#include "foundation/Bookmark.h"
#include "foundation/Preferences.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;

class TestFolderIdentityPrompt : public QObject {
    Q_OBJECT
private:
    std::optional<QTemporaryDir> m_root;
    std::unique_ptr<Preferences> m_preferences;
    QString m_folder;

    QByteArray storedBookmark() const {
        return m_preferences->storedValue(prefkeys::workingDirectoryBookmark).toByteArray();
    }
    // The chosen folder moves away and another one takes its path.
    void replaceFolder() {
        QVERIFY(QDir(m_root->path()).mkpath("Elsewhere"));
        QVERIFY(QDir().rename(m_folder, m_root->filePath("Elsewhere/Screens")));
        QVERIFY(QDir(m_root->path()).mkpath("Screens"));
    }
    static QAbstractButton *button(QMessageBox *box, const QString &text) {
        for (QAbstractButton *candidate : box->buttons()) {
            if (candidate->text() == text)
                return candidate;
        }
        return nullptr;
    }

private slots:
    void init() {
        m_root.emplace();
        m_folder = m_root->filePath("Screens");
        QVERIFY(QDir().mkpath(m_folder));
        m_preferences = std::make_unique<Preferences>(m_root->filePath("prefs.conf"));
        auto bookmark = Bookmark::create(QUrl::fromLocalFile(m_folder));
        m_preferences->setValue(prefkeys::workingDirectoryBookmark, std::get<QByteArray>(bookmark));
    }

    void nothingIsAskedWhileTheFolderIsTheChosenOne() {
        FolderIdentityPrompt prompt(*m_preferences, [] { return nullptr; });
        prompt.check();
        QVERIFY(!prompt.question());
    }

    void replacedFolderIsUsedOnlyOnceTheUserSaysSo() {
        replaceFolder();
        const QByteArray before = storedBookmark();
        QWidget window;
        window.show();
        FolderIdentityPrompt prompt(*m_preferences, [&] { return &window; });
        prompt.check();
        QVERIFY(prompt.question());
        QVERIFY(prompt.question()->informativeText().contains(m_folder));
        QCOMPARE(prompt.question()->parentWidget(), &window);
        prompt.check(); // asked once, not once per failed tick
        QCOMPARE(window.findChildren<QMessageBox *>().size(), 1);
        QCOMPARE(storedBookmark(), before);

        button(prompt.question(), QStringLiteral("Use This Folder"))->click();
        QTRY_VERIFY(storedBookmark() != before);
        const auto resolved = Bookmark::resolve(storedBookmark());
        QVERIFY(std::holds_alternative<Bookmark::Resolved>(resolved));
        QCOMPARE(std::get<Bookmark::Resolved>(resolved).folder, QUrl::fromLocalFile(m_folder));
    }

    void notNowIsNotAskedAgainForTheSameFolder() {
        replaceFolder();
        const QByteArray before = storedBookmark();
        FolderIdentityPrompt prompt(*m_preferences, [] { return nullptr; });
        prompt.check();
        QVERIFY(prompt.question());
        button(prompt.question(), QStringLiteral("Not Now"))->click();
        QTRY_VERIFY(!prompt.question());
        prompt.check();
        QVERIFY(!prompt.question());
        QCOMPARE(storedBookmark(), before);
    }
};

QTEST_MAIN(TestFolderIdentityPrompt)
#include "tst_folderidentityprompt.moc"
