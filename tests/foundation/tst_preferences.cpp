#include "foundation/Preferences.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;

class TestPreferences : public QObject {
    Q_OBJECT
private slots:
    void init() {
        m_dir.emplace();
        m_store = std::make_unique<Preferences>(m_dir->filePath("Kestrova/Kestrova.conf"));
    }
    void cleanup() {
        m_store.reset();
        m_dir.reset();
    }

    void emptyDomainReadsDefaults() {
        QCOMPARE(PreferenceField<bool>(prefkeys::showGettingStarted, true, *m_store).value(), true);
        QCOMPARE(PreferenceField<bool>(prefkeys::pickedFolder, true, *m_store).value(), true);
        QCOMPARE(PreferenceField<bool>(prefkeys::hasViewedTutorial, false, *m_store).value(),
                 false);
        QCOMPARE(
            PreferenceField<QByteArray>(prefkeys::workingDirectoryBookmark, {}, *m_store).value(),
            QByteArray());
        QCOMPARE(PreferenceField<qint64>(prefkeys::processCompletedCount, 0, *m_store).value(), 0);
        QCOMPARE(PreferenceField<std::optional<QString>>(prefkeys::lastVersionPromptedForReview,
                                                         std::nullopt, *m_store)
                     .value(),
                 std::nullopt);
        // Reading defaults never writes them.
        for (const PreferenceSpec &spec : preferenceRegistry())
            QVERIFY2(!m_store->storedValue(spec.key).isValid(), qPrintable(spec.key));
    }

    void registryHasTheSixKeysWithTheirKinds() {
        struct Expected {
            QString key;
            PreferenceKind kind;
            QVariant value;
        };
        const QList<Expected> expected = {
            {"workingDirectoryBookmark", PreferenceKind::data, QByteArray()},
            {"showGettingStarted", PreferenceKind::boolean, true},
            {"pickedFolder", PreferenceKind::boolean, true},
            {"hasViewedTutorial", PreferenceKind::boolean, false},
            {"com.mornavex.quillon.processCompletedCountKey", PreferenceKind::integer, qint64(0)},
            {"com.mornavex.quillon.lastVersionPromptedForReviewKey", PreferenceKind::text,
             QVariant()},
        };
        QCOMPARE(preferenceRegistry().size(), size_t(expected.size()));
        for (const Expected &entry : expected) {
            const PreferenceSpec *spec = findPreference(entry.key);
            QVERIFY2(spec != nullptr, qPrintable(entry.key));
            QCOMPARE(spec->kind, entry.kind);
            QCOMPARE(spec->defaultValue, entry.value);
        }
    }

    void writeThroughIsSeenByEveryFieldOfTheKey() {
        PreferenceField<bool> inFirstWindow(prefkeys::hasViewedTutorial, false, *m_store);
        PreferenceField<bool> inSecondWindow(prefkeys::hasViewedTutorial, false, *m_store);
        PreferenceField<bool> otherKey(prefkeys::pickedFolder, true, *m_store);
        int secondNotified = 0;
        int otherNotified = 0;
        QObject context;
        inSecondWindow.onChanged(&context, [&] { ++secondNotified; });
        otherKey.onChanged(&context, [&] { ++otherNotified; });

        inFirstWindow.set(true);
        QCOMPARE(secondNotified, 1);
        QCOMPARE(otherNotified, 0);
        QCOMPARE(inSecondWindow.value(), true);

        // Written to disk at once: a fresh reader of the same file sees it.
        Preferences reopened(m_store->filePath());
        QCOMPARE(PreferenceField<bool>(prefkeys::hasViewedTutorial, false, reopened).value(), true);
    }

    void valuesRoundTripThroughTheFile_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("written");

        QTest::newRow("bookmark bytes with NUL and high bytes")
            << prefkeys::workingDirectoryBookmark << QVariant(QByteArray("\x00\xff/a b\n", 7));
        QTest::newRow("counter") << prefkeys::processCompletedCount << QVariant(qint64(5000000000));
        QTest::newRow("version text")
            << prefkeys::lastVersionPromptedForReview << QVariant(QStringLiteral("1.2.3"));
    }
    void valuesRoundTripThroughTheFile() {
        QFETCH(QString, key);
        QFETCH(QVariant, written);
        m_store->setValue(key, written);
        Preferences reopened(m_store->filePath());
        if (written.typeId() == QMetaType::QByteArray)
            QCOMPARE(PreferenceField<QByteArray>(key, {}, reopened).value(), written.toByteArray());
        else if (written.typeId() == QMetaType::LongLong)
            QCOMPARE(PreferenceField<qint64>(key, 0, reopened).value(), written.toLongLong());
        else
            QCOMPARE(PreferenceField<std::optional<QString>>(key, std::nullopt, reopened).value(),
                     std::optional<QString>(written.toString()));
    }

    void wrongKindReadsAsDefault() {
        // A hand-edited file must not crash or mislead the app.
        m_store->setValue(prefkeys::workingDirectoryBookmark, QStringLiteral("not bytes"));
        m_store->setValue(prefkeys::processCompletedCount, QStringLiteral("many"));
        m_store->setValue(prefkeys::showGettingStarted, QStringLiteral("perhaps"));
        QCOMPARE(
            PreferenceField<QByteArray>(prefkeys::workingDirectoryBookmark, {}, *m_store).value(),
            QByteArray());
        QCOMPARE(PreferenceField<qint64>(prefkeys::processCompletedCount, 0, *m_store).value(), 0);
        QCOMPARE(PreferenceField<bool>(prefkeys::showGettingStarted, true, *m_store).value(), true);
    }

    void standardFileFollowsXdgConfigHome() {
        QVERIFY(Preferences::standardFilePath().startsWith(
            QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"))));
        QVERIFY(Preferences::standardFilePath().endsWith("/Kestrova/Kestrova.conf"));
    }

private:
    std::optional<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_store;
};

int main(int argc, char **argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    TestPreferences test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_preferences.moc"
