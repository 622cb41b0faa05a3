// Deletes the captures from a second on, and kills itself with SIGKILL at the
// chosen step of the deletion: how the crash tests stop a deletion midway.
//   kestrova_deletion_crasher STORE FROM STEP OCCURRENCE
// STEP: rowsSelected, rowsCommitted, fileRemoved, journalCleared, none.
#include "store/SliceDeletion.h"

#include <QCoreApplication>
#include <QStringList>

#include <csignal>

using namespace kestrova;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 5)
        return 2;
    const QString step = arguments.at(3);
    int occurrence = arguments.at(4).toInt();
    SliceDeletion::setStepHookForTesting([&](SliceDeletion::Step reached) {
        static const char *names[] = {"rowsSelected", "rowsCommitted", "fileRemoved",
                                      "journalCleared"};
        if (step == QLatin1String(names[int(reached)]) && --occurrence == 0)
            std::raise(SIGKILL);
    });
    Result<DeletionReport> report = SliceDeletion::run(
        arguments.at(1), SliceSelection::between(arguments.at(2).toLongLong(), std::nullopt));
    return report ? 0 : 1;
}
