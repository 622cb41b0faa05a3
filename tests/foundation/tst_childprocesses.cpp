#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

// Child processes as the program starts them (QProcess). ThreadSanitizer
// builds start them through a clone() of their own: a child still starts,
// reports a program it cannot run, and hands back its output and exit status;
// and the thread that started it keeps being followed by the sanitizer, so a
// hand-over it makes afterwards under a mutex is no race (a report there
// fails the test through the sanitizer's exit status).
class TestChildProcesses : public QObject {
    Q_OBJECT
private slots:
    // First, before any other child: where starting a child went wrong, the
    // children started before left the sanitizer blind to the race this
    // looks for.
    void aHandOverAfterAChildIsNoRace() {
        std::mutex mutex;
        std::condition_variable changed;
        bool published = false; // guarded by mutex
        int value = 0;          // written before the child, then handed over under mutex
        int seen = -1;
        bool ran = false;
        std::thread worker([&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return published; });
            seen = value;
        });
        // A thread of its own starts the child: what the sanitizer knows of
        // that thread then comes from this test alone.
        std::thread starter([&] {
            value = 1;
            QProcess child;
            child.start(QStringLiteral("true"), {});
            ran = child.waitForFinished(10000);
            {
                std::lock_guard lock(mutex);
                value = 2;
                published = true;
            }
            changed.notify_all();
        });
        starter.join();
        worker.join();
        QVERIFY(ran);
        QCOMPARE(seen, 2);
    }

    void childrenStartAndEnd_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("starts");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("output and exit status")
            << QStringLiteral("sh")
            << QStringList{QStringLiteral("-c"), QStringLiteral("printf hello; exit 3")} << true
            << 3 << QByteArray("hello");
        QTest::newRow("program that cannot run")
            << QStringLiteral("/nonexistent/kestrova-test-program") << QStringList{} << false << 0
            << QByteArray();
    }
    void childrenStartAndEnd() {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(bool, starts);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, output);
        QProcess child;
        child.start(program, arguments);
        QCOMPARE(child.waitForStarted(10000), starts);
        if (!starts) {
            QCOMPARE(child.error(), QProcess::FailedToStart);
            return;
        }
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), exitCode);
        QCOMPARE(child.readAllStandardOutput(), output);
    }

    // What a child process modifier does happens in the child, before the
    // program runs.
    void theModifierRunsInTheChild() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QByteArray path = QFile::encodeName(QDir(folder.path()).canonicalPath());
        QProcess child;
        child.setChildProcessModifier([path] {
            if (::chdir(path.constData()) != 0)
                ::_exit(99);
        });
        child.start(QStringLiteral("pwd"), {});
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput().trimmed(), path);
    }
};

QTEST_GUILESS_MAIN(TestChildProcesses)
#include "tst_childprocesses.moc"
