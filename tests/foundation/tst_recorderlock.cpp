#include "foundation/RecorderLock.h"

#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;

class TestRecorderLock : public QObject {
    Q_OBJECT
private slots:
    void secondRecorderIsRefusedAndToldWhoRecords() {
        std::optional<RecorderLock> app = RecorderLock::acquire(RecorderLock::Role::desktopApp);
        QVERIFY(app);

        std::optional<RecorderLock::Holder> holder;
        QVERIFY(!RecorderLock::acquire(RecorderLock::Role::terminalRecorder, &holder));
        QVERIFY(holder);
        QCOMPARE(holder->pid, QCoreApplication::applicationPid());
        QCOMPARE(holder->description(),
                 QStringLiteral("the desktop app (process %1)").arg(holder->pid));

        // Released with its owner: the next recorder gets it.
        app.reset();
        QVERIFY(RecorderLock::acquire(RecorderLock::Role::terminalRecorder));
    }

    // A recorder started from another session (its own runtime folder) writes
    // into the same index and capture folder: it must be refused as well.
    void oneRecorderPerIndexWhateverTheRuntimeFolder() {
        QTemporaryDir otherRuntime;
        std::optional<RecorderLock> first = RecorderLock::acquire(RecorderLock::Role::desktopApp);
        QVERIFY(first);
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", otherRuntime.path().toLocal8Bit());
        std::optional<RecorderLock::Holder> holder;
        const bool second =
            RecorderLock::acquire(RecorderLock::Role::terminalRecorder, &holder).has_value();
        qputenv("XDG_RUNTIME_DIR", runtime);
        QVERIFY(!second);
        QVERIFY(holder);
        QCOMPARE(holder->role, QStringLiteral("desktop app"));
        QVERIFY(RecorderLock::lockFilePath().startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
    }
};

int main(int argc, char **argv) {
    QTemporaryDir runtime;
    QTemporaryDir data;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    TestRecorderLock test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recorderlock.moc"
