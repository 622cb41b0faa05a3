#include "BusCalls.h"
#include "PrivateBus.h"
#include "TestJpeg.h"
#include "TextRows.h"

#include "foundation/DesktopIds.h"
#include "launcher/LauncherService.h"
#include "store/PersistenceController.h"

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <vector>

#include <signal.h>

using namespace kestrova;
using namespace kestrova::launcher;
using namespace kestrova::test;

namespace {

// What the launchers' choices would have opened.
struct Opened {
    QString what; // "capture", "search", "copy"
    qint64 sliceId = 0;
    qint64 timestamp = 0;
    QString terms;
    bool operator==(const Opened &) const = default;
};

class RecordingOpener final : public CaptureOpener {
public:
    explicit RecordingOpener(std::vector<Opened> &log)
        : m_log(log) {}
    void openCapture(qint64 sliceId, qint64 timestamp) override {
        m_log.push_back({QStringLiteral("capture"), sliceId, timestamp, {}});
    }
    void searchInWindow(const QString &terms) override {
        m_log.push_back({QStringLiteral("search"), 0, 0, terms});
    }
    void copyImage(qint64 sliceId, qint64 timestamp) override {
        m_log.push_back({QStringLiteral("copy"), sliceId, timestamp, {}});
    }

private:
    std::vector<Opened> &m_log;
};

} // namespace

// GNOME Shell's search provider and KRunner's runner on a private session
// bus, asked as the shells ask (a second connection, asynchronously), over a
// real store with read text and real JPEG files; what they open goes to a
// stand-in opener.
class TestLauncherService : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_root;
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<LauncherService> m_service;
    std::vector<Opened> m_opened;
    bool m_folderIsSet = true;
    QString m_storePath;
    QString m_folder;
    qint64 m_first = 0;
    std::vector<qint64> m_ids; // slice ids, in the order added

    QDBusConnection client() const { return QDBusConnection(QStringLiteral("shell-side")); }

    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
                      const QVariantList &arguments) {
        QDBusMessage message =
            QDBusMessage::createMethodCall(desktopids::launcherService, path, interface, method);
        message.setArguments(arguments);
        return callWaiting(client(), message);
    }
    QDBusMessage gnome(const QString &method, const QVariantList &arguments) {
        return call(desktopids::searchProviderPath,
                    QStringLiteral("org.gnome.Shell.SearchProvider2"), method, arguments);
    }
    QDBusMessage krunner(const QString &method, const QVariantList &arguments = {}) {
        return call(desktopids::runnerPath, QStringLiteral("org.kde.krunner1"), method, arguments);
    }
    QStringList initialResults(const QStringList &terms) {
        const QDBusMessage reply = gnome(QStringLiteral("GetInitialResultSet"), {terms});
        if (reply.type() != QDBusMessage::ReplyMessage)
            return {QStringLiteral("error: ") + reply.errorMessage()};
        return reply.arguments().value(0).toStringList();
    }
    QList<RunnerMatch> runnerMatches(const QString &query) {
        const QDBusMessage reply = krunner(QStringLiteral("Match"), {query});
        QList<RunnerMatch> matches;
        if (reply.type() == QDBusMessage::ReplyMessage)
            reply.arguments().value(0).value<QDBusArgument>() >> matches;
        else
            matches.append({QStringLiteral("error"), reply.errorMessage(), {}, 0, 0, {}});
        return matches;
    }
    QString idOf(int capture) const {
        return QStringLiteral("%1@%2").arg(m_ids[std::size_t(capture)]).arg(m_first + 60 * capture);
    }
    QString title(int capture, const QString &application) const {
        return QDateTime::fromSecsSinceEpoch(m_first + 60 * capture)
                   .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
               QStringLiteral(" · ") + application;
    }

    void publish(const QString &storePath) {
        m_service.reset();
        LauncherSearch::Options options;
        options.storePath = storePath;
        options.folderIsSet = [this] {
            return m_folderIsSet;
        };
        options.opener = std::make_unique<RecordingOpener>(m_opened);
        auto published = LauncherService::publish(QDBusConnection(QStringLiteral("launcher-side")),
                                                  std::move(options));
        QVERIFY2(published.ok(), published.ok() ? "" : qPrintable(published.failure().describe()));
        m_service = std::move(published).value();
    }

private slots:
    void initTestCase() {
        QVERIFY(m_root.isValid());
        m_bus = std::make_unique<PrivateBus>();
        QVERIFY2(m_bus->isRunning(), qPrintable(m_bus->error()));
        QVERIFY(QDBusConnection::connectToBus(m_bus->address(), QStringLiteral("launcher-side"))
                    .isConnected());
        QVERIFY(QDBusConnection::connectToBus(m_bus->address(), QStringLiteral("shell-side"))
                    .isConnected());
        qDBusRegisterMetaType<IconData>();
        qDBusRegisterMetaType<RunnerMatch>();
        qDBusRegisterMetaType<QList<RunnerMatch>>();
        qDBusRegisterMetaType<RunnerAction>();
        qDBusRegisterMetaType<QList<RunnerAction>>();
        qDBusRegisterMetaType<QList<QVariantMap>>();

        m_storePath = m_root.filePath(QStringLiteral("Kestrova/Tessaly.sqlite"));
        m_folder = m_root.filePath(QStringLiteral("captures"));
        QVERIFY(QDir().mkpath(m_folder));
        auto opened = PersistenceController::open(m_storePath);
        QVERIFY(opened.ok());
        m_first = QDateTime(QDate(2026, 3, 2), QTime(12, 0)).toSecsSinceEpoch();
        const TextCapture captures[] = {
            {m_first, "Terminal", {"error: disk quota exceeded", "ls -la"}},
            {m_first + 60, "Firefox", {"Disk usage report", "say \"NEAR( hello"}},
            {m_first + 120, "Terminal", {"error: disk quota exceeded again"}},
        };
        for (const TextCapture &capture : captures) {
            const qint64 id = addTextCapture(**opened, m_folder, capture);
            QVERIFY(id > 0);
            m_ids.push_back(id);
        }
        // The first and the last captures have their pictures; the middle
        // one's file is gone.
        for (int capture : {0, 2}) {
            QFile file(
                QStringLiteral("%1/%2_screen_1.jpg").arg(m_folder).arg(m_first + 60 * capture));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(solidJpeg(640, 360, 220, 20, 30));
        }
    }
    void init() {
        m_opened.clear();
        m_folderIsSet = true;
        publish(m_storePath);
    }
    void cleanup() { m_service.reset(); }
    void cleanupTestCase() {
        QDBusConnection::disconnectFromBus(QStringLiteral("launcher-side"));
        QDBusConnection::disconnectFromBus(QStringLiteral("shell-side"));
    }

    // Typing in the overview lists matching captures newest first; their
    // metas are time and application, the line, and a small thumbnail of
    // the capture; choosing one opens the scrubber at it.
    void gnomeListsDescribesAndOpens() {
        const QStringList found = initialResults({"disk", "quota"});
        QCOMPARE(found, (QStringList{idOf(2), idOf(0)}));
        const QDBusMessage narrowed = gnome(QStringLiteral("GetSubsearchResultSet"),
                                            {found, QStringList{"disk", "quota", "again"}});
        QCOMPARE(narrowed.arguments().value(0).toStringList(), QStringList{idOf(2)});

        // The middle capture, found by another word, has no picture left.
        QCOMPARE(initialResults({"usage"}), QStringList{idOf(1)});
        const QDBusMessage reply =
            gnome(QStringLiteral("GetResultMetas"), {QStringList{idOf(2), idOf(1)}});
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
        QCOMPARE(reply.signature(), QStringLiteral("aa{sv}"));
        QList<QVariantMap> metas;
        reply.arguments().value(0).value<QDBusArgument>() >> metas;
        QCOMPARE(metas.size(), 2);
        QCOMPARE(metas[0].value("id").toString(), idOf(2));
        QCOMPARE(metas[0].value("name").toString(), title(2, "Terminal"));
        QCOMPARE(metas[0].value("description").toString(),
                 QStringLiteral("error: disk quota exceeded again"));
        IconData icon;
        metas[0].value("icon-data").value<QDBusArgument>() >> icon;
        QCOMPARE(icon.width, 96);
        QCOMPARE(icon.height, 54);
        QCOMPARE(icon.rowStride, 96 * 3);
        QCOMPARE(icon.channels, 3);
        QCOMPARE(icon.hasAlpha, false);
        QCOMPARE(icon.pixels.size(), 96 * 3 * 54);
        const auto *middle =
            reinterpret_cast<const unsigned char *>(icon.pixels.constData()) + 27 * 96 * 3 + 48 * 3;
        QVERIFY2(middle[0] > 180 && middle[1] < 60 && middle[2] < 70, "the thumbnail is red");
        QCOMPARE(metas[1].value("name").toString(), title(1, "Firefox"));
        QCOMPARE(metas[1].value("gicon").toString(), QStringLiteral("kestrova"));
        QVERIFY(!metas[1].contains("icon-data"));

        gnome(QStringLiteral("ActivateResult"), {idOf(2), QStringList{"disk"}, 0u});
        gnome(QStringLiteral("LaunchSearch"), {QStringList{"disk", "quota"}, 0u});
        // An id from before a restart still names its capture; others nothing.
        gnome(QStringLiteral("ActivateResult"),
              {QStringLiteral("77@1772449200"), QStringList{}, 0u});
        gnome(QStringLiteral("ActivateResult"), {QStringLiteral("not-ours"), QStringList{}, 0u});
        const std::vector<Opened> expected{
            {QStringLiteral("capture"), m_ids[2], m_first + 120, {}},
            {QStringLiteral("search"), 0, 0, QStringLiteral("disk quota")},
            {QStringLiteral("capture"), 77, 1772449200, {}},
        };
        QCOMPARE(m_opened, expected);
    }

    // KRunner lists the same captures, offers opening and copying, and runs
    // the chosen action on the chosen capture.
    void krunnerMatchesAndRuns() {
        const QDBusMessage actionsReply = krunner(QStringLiteral("Actions"));
        QCOMPARE(actionsReply.signature(), QStringLiteral("a(sss)"));
        QList<RunnerAction> actions;
        actionsReply.arguments().value(0).value<QDBusArgument>() >> actions;
        QStringList actionIds;
        for (const RunnerAction &action : actions)
            actionIds.append(action.id);
        QCOMPARE(actionIds, (QStringList{"open", "copy"}));

        const QDBusMessage reply = krunner(QStringLiteral("Match"), {QStringLiteral("disk quo")});
        QCOMPARE(reply.signature(), QStringLiteral("a(sssida{sv})"));
        const QList<RunnerMatch> matches = runnerMatches(QStringLiteral("disk quo"));
        QCOMPARE(matches.size(), 2);
        QCOMPARE(matches[0].id, idOf(2));
        QCOMPARE(matches[0].text, title(2, "Terminal"));
        QCOMPARE(matches[0].properties.value("subtext").toString(),
                 QStringLiteral("error: disk quota exceeded again"));
        QCOMPARE(matches[1].id, idOf(0));
        QVERIFY(matches[0].relevance > matches[1].relevance);

        krunner(QStringLiteral("Run"), {idOf(2), QString()});
        krunner(QStringLiteral("Run"), {idOf(0), QStringLiteral("copy")});
        krunner(QStringLiteral("Run"), {idOf(0), QStringLiteral("open")});
        krunner(QStringLiteral("Run"), {QStringLiteral("x"), QStringLiteral("open")});
        const std::vector<Opened> expected{
            {QStringLiteral("capture"), m_ids[2], m_first + 120, {}},
            {QStringLiteral("copy"), m_ids[0], m_first, {}},
            {QStringLiteral("capture"), m_ids[0], m_first, {}},
        };
        QCOMPARE(m_opened, expected);
    }

    // What finds nothing answers an empty list, never an error; query
    // syntax typed is plain text.
    void typedTextThatFindsLittle_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("captures");
        QTest::newRow("unknown word") << "zanzibar" << QStringList{};
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("spaces") << "   " << QStringList{};
        QTest::newRow("NEAR and a parenthesis") << "\"NEAR(" << QStringList{"1"};
        QTest::newRow("quotes and OR") << "quota\" OR \"usage" << QStringList{};
        QTest::newRow("a star alone") << "*" << QStringList{};
        QTest::newRow("a column filter") << "text:disk" << QStringList{};
        QTest::newRow("minus") << "-disk" << QStringList{"2", "1", "0"};
    }
    void typedTextThatFindsLittle() {
        QFETCH(QString, typed);
        QFETCH(QStringList, captures);
        QStringList expected;
        for (const QString &capture : captures)
            expected.append(idOf(capture.toInt()));
        QCOMPARE(initialResults(typed.split(u' ', Qt::SkipEmptyParts)), expected);
        QStringList runnerIds;
        for (const RunnerMatch &match : runnerMatches(typed))
            runnerIds.append(match.id);
        QCOMPARE(runnerIds, expected);
    }

    // Without a capture folder, or before anything was captured, both answer
    // nothing, at once.
    void nothingWithoutFolderOrStore() {
        m_folderIsSet = false;
        QCOMPARE(initialResults({"disk"}), QStringList{});
        QVERIFY(runnerMatches(QStringLiteral("disk")).isEmpty());

        m_folderIsSet = true;
        publish(m_root.filePath(QStringLiteral("never/Tessaly.sqlite")));
        QCOMPARE(initialResults({"disk"}), QStringList{});
        QVERIFY(runnerMatches(QStringLiteral("disk")).isEmpty());
        QVERIFY(!QFileInfo::exists(m_root.filePath(QStringLiteral("never"))));
        QVERIFY(m_opened.empty());
    }

    // An index replaced under the same name (rebuilt after damage) is read
    // anew, not through the connection to the file that was there.
    void aReplacedIndexIsReadAnew() {
        const QString live = m_root.filePath(QStringLiteral("replaced/Tessaly.sqlite"));
        const QString fresh = m_root.filePath(QStringLiteral("replaced/fresh.sqlite"));
        QVERIFY(QDir().mkpath(m_root.filePath(QStringLiteral("replaced"))));
        qint64 alpha = 0, bravo = 0;
        {
            auto first = PersistenceController::open(live);
            QVERIFY(first.ok());
            alpha = addTextCapture(**first, m_folder, {m_first, "Editor", {"alpha harbour"}});
            auto second = PersistenceController::open(fresh);
            QVERIFY(second.ok());
            bravo = addTextCapture(**second, m_folder, {m_first + 60, "Editor", {"bravo harbour"}});
        }
        QVERIFY(alpha > 0 && bravo > 0);
        publish(live);
        QCOMPARE(initialResults({"harbour"}).size(), 1);
        QCOMPARE(initialResults({"alpha"}).size(), 1);

        QVERIFY(::rename(QFile::encodeName(fresh).constData(),
                         QFile::encodeName(live).constData()) == 0);
        QCOMPARE(initialResults({"alpha"}), QStringList{});
        QCOMPARE(initialResults({"bravo"}),
                 QStringList{QStringLiteral("%1@%2").arg(bravo).arg(m_first + 60)});
    }

    // A second provider finds the name taken and says so.
    void aNameTakenIsTold() {
        LauncherSearch::Options options;
        options.storePath = m_storePath;
        options.opener = std::make_unique<RecordingOpener>(m_opened);
        auto second = LauncherService::publish(
            QDBusConnection::connectToBus(m_bus->address(), QStringLiteral("second-launcher")),
            std::move(options));
        QVERIFY(!second.ok());
        QVERIFY(second.failure().message.contains("another program holds the name"));
        QDBusConnection::disconnectFromBus(QStringLiteral("second-launcher"));
        QCOMPARE(initialResults({"usage"}), QStringList{idOf(1)});
    }

    // Once the provider ends, its objects and its name are gone from the bus.
    void endingFreesObjectsAndName() {
        const QDBusConnection launcherSide(QStringLiteral("launcher-side"));
        QVERIFY(launcherSide.objectRegisteredAt(desktopids::searchProviderPath));
        QVERIFY(launcherSide.objectRegisteredAt(desktopids::runnerPath));
        m_service.reset();
        QVERIFY(!launcherSide.objectRegisteredAt(desktopids::searchProviderPath));
        QVERIFY(!launcherSide.objectRegisteredAt(desktopids::runnerPath));
        QVERIFY(!QDBusConnection(QStringLiteral("shell-side"))
                     .interface()
                     ->isServiceRegistered(desktopids::launcherService)
                     .value());
    }

    // With no desktop app on the bus, the opener starts one with the request
    // on its command line, for each kind of request.
    void openerStartsTheAppWhenNoneAnswers_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("arguments");
        QTest::newRow("show") << "show"
                              << "--show-capture 5@1772449200";
        QTest::newRow("copy") << "copy"
                              << "--copy-capture 6@1772449260";
        QTest::newRow("search") << "search"
                                << "--search disk \"quota";
    }
    void openerStartsTheAppWhenNoneAnswers() {
        QFETCH(QString, kind);
        QFETCH(QString, arguments);
        const QString out = m_root.filePath(QStringLiteral("started-%1.txt").arg(kind));
        const QString program = m_root.filePath(QStringLiteral("app-%1.sh").arg(kind));
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\necho \"$*\" > '%1.part' && mv '%1.part' '%1'\n")
                         .arg(out)
                         .toUtf8());
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        DesktopAppOpener opener(client(), program);
        if (kind == QLatin1String("show"))
            opener.openCapture(5, 1772449200);
        else if (kind == QLatin1String("copy"))
            opener.copyImage(6, 1772449260);
        else
            opener.searchInWindow(QStringLiteral("disk \"quota"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(out), 15000);
        QFile started(out);
        QVERIFY(started.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(started.readAll()).trimmed(), arguments);
    }

    // The real thing: the bus starts `kestrova search-provider` from its
    // service file when a launcher first asks, with the user's store and
    // settings; it lists nothing until a capture folder is chosen, and
    // follows the choice made meanwhile by another process.
    void theBusStartsTheProviderCommand() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
        qputenv("XDG_RUNTIME_DIR", m_root.path().toUtf8());
        const QString storePath = PersistenceController::defaultStorePath();
        QVERIFY(storePath.startsWith(home.path()));
        {
            auto opened = PersistenceController::open(storePath);
            QVERIFY(opened.ok());
            QVERIFY(addTextCapture(**opened, home.filePath("shots"),
                                   {m_first, "Editor", {"remember the harbour ferry"}}) > 0);
        }
        const QString services = home.filePath("services");
        QVERIFY(QDir().mkpath(services));
        QFile service(services + "/app.kestrova.Kestrova.SearchProvider.service");
        QVERIFY(service.open(QIODevice::WriteOnly));
        service.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2 search-provider "
                                     "--idle-seconds 20\n")
                          .arg(desktopids::launcherService, KESTROVA_COMMAND_DRIVER)
                          .toUtf8());
        service.close();

        PrivateBus bus(services);
        QVERIFY2(bus.isRunning(), qPrintable(bus.error()));
        QDBusConnection shell = QDBusConnection::connectToBus(bus.address(), "activating-shell");
        auto ask = [&shell](const QStringList &terms) {
            QDBusMessage message = QDBusMessage::createMethodCall(
                desktopids::launcherService, desktopids::searchProviderPath,
                QStringLiteral("org.gnome.Shell.SearchProvider2"),
                QStringLiteral("GetInitialResultSet"));
            message.setArguments({terms});
            const QDBusMessage reply = shell.call(message, QDBus::Block, 20000);
            return reply.type() == QDBusMessage::ReplyMessage
                       ? reply.arguments().value(0).toStringList()
                       : QStringList{QStringLiteral("error: ") + reply.errorMessage()};
        };
        QCOMPARE(ask({"harbour"}), QStringList{});
        const uint pid = shell.interface()->servicePid(desktopids::launcherService).value();
        QVERIFY(pid > 0);
        auto stopProvider = qScopeGuard([pid] { ::kill(pid_t(pid), SIGTERM); });

        QProcess folder;
        folder.start(KESTROVA_COMMAND_DRIVER, {"folder", home.filePath("shots")});
        QVERIFY(folder.waitForFinished(20000));
        QCOMPARE(folder.exitCode(), 0);
        const QStringList found = ask({"harbour", "fer"});
        QCOMPARE(found.size(), 1);
        QVERIFY2(found.first().endsWith(QStringLiteral("@%1").arg(m_first)),
                 qPrintable(found.first()));
        QDBusConnection::disconnectFromBus("activating-shell");
    }

    // Asked nothing for a while, the provider says it is idle (the command
    // then ends the process; the bus starts it again when asked).
    void idleAfterQuiet() {
        QSignalSpy idle(m_service.get(), &LauncherService::idle);
        m_service->setIdleTimeout(std::chrono::milliseconds(300));
        QVERIFY(idle.wait(5000));
    }
};

QTEST_GUILESS_MAIN(TestLauncherService)
#include "tst_launcherservice.moc"
