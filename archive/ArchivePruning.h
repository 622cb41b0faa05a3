#pragma once

#include "archive/ArchiveCodec.h"
#include "foundation/Result.h"

#include <QString>

namespace kestrova {

// Takes the pixels of deleted captures out of their archives. An archive
// whose rows name fewer frames than it holds is written again with the
// frames still named (decoded from it and encoded anew, checked against it
// picture by picture), the rows pointed at the new file and the old one
// removed; an archive no row names is removed. Journalled like compaction:
// the new file is in the compaction journal until the transaction that moves
// the rows also puts the old file into the deletion journal, so a crash
// leaves every capture readable from exactly one archive.
namespace archivepruning {

struct Report {
    int rewritten = 0;
    int removed = 0;
};

// Runs on the calling thread with a connection of its own.
Result<Report> run(const QString &storePath, const ArchiveCodec &codec = ArchiveCodec::standard());

// Makes every deletion of captures (SliceDeletion) end with run(): the
// executable calls this once at start.
void runAfterEveryDeletion();

} // namespace archivepruning

} // namespace kestrova
