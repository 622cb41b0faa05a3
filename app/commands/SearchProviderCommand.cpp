#include "app/commands/Commands.h"

#include "app/commands/CommandLine.h"
#include "foundation/DesktopIds.h"
#include "foundation/Preferences.h"
#include "launcher/LauncherService.h"
#include "store/PersistenceController.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdio>

namespace kestrova {

namespace {
// Read afresh for each search: the app may have chosen a folder since.
bool captureFolderIsSet() {
    Preferences preferences(Preferences::standardFilePath());
    return !preferences.storedValue(prefkeys::workingDirectoryBookmark).toByteArray().isEmpty();
}
} // namespace

// Started by the session bus when GNOME Shell or KRunner first searches;
// ends by itself once they have asked nothing for a minute.
int runSearchProviderCommand(const QStringList &arguments) {
    CommandLine line(
        {{QStringLiteral("idle-seconds"), QStringLiteral("--idle-seconds needs a value")}},
        QStringLiteral("unknown option '%1'"));
    if (Result<void> parsed = line.parse(arguments); !parsed || !line.positional().isEmpty()) {
        std::fprintf(stderr,
                     "kestrova search-provider: %s\nUsage: kestrova search-provider "
                     "[--idle-seconds N]\n",
                     parsed ? "no words expected"
                            : parsed.failure().message.toLocal8Bit().constData());
        return 2;
    }
    int idleSeconds = 60;
    for (const QString &value : line.values(QStringLiteral("idle-seconds"))) {
        bool ok = false;
        idleSeconds = value.toInt(&ok);
        if (!ok || idleSeconds < 1) {
            std::fprintf(stderr, "kestrova search-provider: --idle-seconds wants a whole number "
                                 "above 0\n");
            return 2;
        }
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    launcher::LauncherSearch::Options options;
    options.storePath = PersistenceController::defaultStorePath();
    options.folderIsSet = captureFolderIsSet;
    options.opener =
        std::make_unique<launcher::DesktopAppOpener>(bus, QCoreApplication::applicationFilePath());
    Result<std::unique_ptr<launcher::LauncherService>> service =
        launcher::LauncherService::publish(bus, std::move(options));
    if (!service) {
        std::fprintf(stderr, "kestrova search-provider: %s\n",
                     service.failure().describe().toLocal8Bit().constData());
        return 1;
    }
    (*service)->setIdleTimeout(std::chrono::seconds(idleSeconds));
    QObject::connect(service->get(), &launcher::LauncherService::idle, qApp,
                     &QCoreApplication::quit);
    return QCoreApplication::exec();
}

} // namespace kestrova
