#pragma once

#include <QString>

#include <functional>

namespace kestrova {

// Runs after every deletion of captures that removed rows (SliceDeletion),
// on the deleting thread: where the pixels of archived captures are taken
// out of their archives. Any thread; one follow-up at a time.
using DeletionFollowUp = std::function<void(const QString &storePath)>;
void setDeletionFollowUp(DeletionFollowUp followUp);

} // namespace kestrova
