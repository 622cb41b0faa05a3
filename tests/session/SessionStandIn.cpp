// Plays logind (on the bus given as --system) and the freedesktop and GNOME
// screensavers (on the bus given as --session) for the tests. Driven by
// lines on standard input; answers each with "ok" once its signals are sent:
//   lock | unlock | inactive | active          logind's LockedHint / Active
//   saver-on NAME | saver-off NAME | drop NAME  a screensaver (freedesktop or gnome)
//   hold | release                             calls wait unanswered until release
//                                              (a locker slow to answer at start)
// Prints "ready" once every requested name is owned.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <map>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

QDBusMessage errorFor(const QDBusMessage &message) {
    return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                    QStringLiteral("not in the stand-in"));
}

// Calls that came while the stand-in was holding its answers.
bool holding = false;
std::vector<std::function<void()>> heldCalls;

// Answers now, or keeps the call for later while holding.
bool answerOrHold(QDBusVirtualObject *object, const QDBusMessage &message,
                  const QDBusConnection &connection) {
    if (!holding)
        return false;
    heldCalls.push_back(
        [object, message, connection] { object->handleMessage(message, connection); });
    return true;
}

class Logind final : public QDBusVirtualObject {
public:
    explicit Logind(QDBusConnection bus)
        : m_bus(bus) {}
    bool locked = false;
    bool active = true;

    QVariantMap properties() const {
        return {{QStringLiteral("LockedHint"), locked},
                {QStringLiteral("Active"), active},
                {QStringLiteral("Id"), QStringLiteral("1")}};
    }
    void announce(const QString &name) {
        QDBusMessage signal = QDBusMessage::createSignal(sessionPath, propertiesInterface,
                                                         QStringLiteral("PropertiesChanged"));
        signal << sessionInterface << QVariantMap{{name, properties().value(name)}}
               << QStringList();
        m_bus.send(signal);
    }
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (answerOrHold(this, message, connection))
            return true;
        QDBusMessage reply;
        const QString member = message.member();
        if (message.path() == QLatin1String("/org/freedesktop/login1") &&
            (member == QLatin1String("GetSession") || member == QLatin1String("GetSessionByPID"))) {
            reply = message.createReply(QVariant::fromValue(QDBusObjectPath(sessionPath)));
        } else if (message.path() == sessionPath && member == QLatin1String("GetAll")) {
            reply = message.createReply(properties());
        } else if (message.path() == sessionPath && member == QLatin1String("Get")) {
            const QString name = message.arguments().value(1).toString();
            reply =
                message.createReply(QVariant::fromValue(QDBusVariant(properties().value(name))));
        } else {
            reply = errorFor(message);
        }
        connection.send(reply);
        return true;
    }

private:
    QDBusConnection m_bus;
};

class Saver final : public QDBusVirtualObject {
public:
    Saver(QDBusConnection bus, QString name, QString path)
        : m_bus(bus)
        , m_name(std::move(name))
        , m_path(std::move(path)) {}
    bool active = false;

    void announce() {
        QDBusMessage signal =
            QDBusMessage::createSignal(m_path, m_name, QStringLiteral("ActiveChanged"));
        signal << active;
        m_bus.send(signal);
    }
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (answerOrHold(this, message, connection))
            return true;
        if (message.member() == QLatin1String("GetActive"))
            connection.send(message.createReply(active));
        else
            connection.send(errorFor(message));
        return true;
    }
    QString name() const { return m_name; }

private:
    QDBusConnection m_bus;
    QString m_name;
    QString m_path;
};

void answer(const char *text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    auto valueOf = [&](const QString &option) {
        const qsizetype at = arguments.indexOf(option);
        return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
    };
    QDBusConnection system =
        QDBusConnection::connectToBus(valueOf(QStringLiteral("--system")), QStringLiteral("sys"));
    QDBusConnection session =
        QDBusConnection::connectToBus(valueOf(QStringLiteral("--session")), QStringLiteral("ses"));

    Logind logind(system);
    if (arguments.contains(QStringLiteral("--logind"))) {
        system.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &logind);
        system.registerVirtualObject(sessionPath, &logind);
        if (!system.registerService(QStringLiteral("org.freedesktop.login1")))
            return 1;
    }
    std::map<QString, std::unique_ptr<Saver>> savers;
    auto addSaver = [&](const QString &name, const QString &path) {
        auto saver = std::make_unique<Saver>(session, name, path);
        session.registerVirtualObject(path, saver.get());
        if (!session.registerService(name))
            return false;
        savers[name.section(u'.', 1, 1)] = std::move(saver);
        return true;
    };
    if (arguments.contains(QStringLiteral("--freedesktop")) &&
        !addSaver(QStringLiteral("org.freedesktop.ScreenSaver"),
                  QStringLiteral("/org/freedesktop/ScreenSaver")))
        return 1;
    if (arguments.contains(QStringLiteral("--gnome")) &&
        !addSaver(QStringLiteral("org.gnome.ScreenSaver"),
                  QStringLiteral("/org/gnome/ScreenSaver")))
        return 1;

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, got);
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QStringList words =
                QString::fromUtf8(pending.left(end)).split(u' ', Qt::SkipEmptyParts);
            pending.remove(0, end + 1);
            const QString command = words.value(0);
            Saver *saver = savers.count(words.value(1)) ? savers[words.value(1)].get() : nullptr;
            if (command == QLatin1String("lock") || command == QLatin1String("unlock")) {
                logind.locked = command == QLatin1String("lock");
                logind.announce(QStringLiteral("LockedHint"));
            } else if (command == QLatin1String("inactive") || command == QLatin1String("active")) {
                logind.active = command == QLatin1String("active");
                logind.announce(QStringLiteral("Active"));
            } else if (saver && (command == QLatin1String("saver-on") ||
                                 command == QLatin1String("saver-off"))) {
                saver->active = command == QLatin1String("saver-on");
                saver->announce();
            } else if (command == QLatin1String("hold")) {
                holding = true;
            } else if (command == QLatin1String("release")) {
                holding = false;
                for (const auto &call : std::exchange(heldCalls, {}))
                    call();
            } else if (saver && command == QLatin1String("drop")) {
                session.unregisterService(saver->name());
            } else {
                answer("unknown");
                continue;
            }
            answer("ok");
        }
    });
    answer("ready");
    return app.exec();
}
