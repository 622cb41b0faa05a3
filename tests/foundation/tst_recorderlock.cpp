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
};

int main(int argc, char **argv) {
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    TestRecorderLock test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recorderlock.moc"
