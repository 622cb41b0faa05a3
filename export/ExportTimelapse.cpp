#include "export/ExportTimelapse.h"

#include "foundation/Analytics.h"
#include "store/PersistenceController.h"

namespace kestrova {

void exportTimelapse(PersistenceController &owner, const QDateTime &day, const QUrl &exportFolder) {
    Analytics::track(events::exportTimelapse);
    (void)owner;
    (void)day;
    (void)exportFolder;
}

} // namespace kestrova
