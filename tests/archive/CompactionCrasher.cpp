// Compacts every read capture of a store, and kills itself with SIGKILL at
// the chosen step: how the crash tests stop a compaction midway.
//   kestrova_compaction_crasher STORE STEP OCCURRENCE
// STEP: journalled, pictureWritten, archiveWritten, archiveVerified,
// rowsCommitted, fileRemoved, journalCleared, none.
#include "archive/Compaction.h"

#include <QCoreApplication>
#include <QStringList>

#include <csignal>
#include <limits>

using namespace kestrova;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 4)
        return 2;
    const QString step = arguments.at(2);
    int occurrence = arguments.at(3).toInt();
    Compaction::setStepHookForTesting([&](Compaction::Step reached) {
        static const char *names[] = {"journalled",      "pictureWritten", "archiveWritten",
                                      "archiveVerified", "rowsCommitted",  "fileRemoved",
                                      "journalCleared"};
        if (step == QLatin1String(names[int(reached)]) && --occurrence == 0)
            std::raise(SIGKILL);
    });
    Compaction::Options options;
    options.before = std::numeric_limits<qint64>::max();
    options.idlePriority = false;
    return Compaction::run(arguments.at(1), options) ? 0 : 1;
}
