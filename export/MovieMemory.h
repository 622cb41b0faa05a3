#pragma once

#include "foundation/Result.h"

#include <QtGlobal>

namespace kestrova {

// About the most memory an export of a `width` x `height` movie takes: the
// screenshot being drawn, the canvas, the encoder's frames in flight.
qint64 movieMemoryNeed(int width, int height);

// The physical memory of this machine, in bytes.
qint64 machineMemory();

// Refuses, with a sentence for the user, a movie size this machine cannot
// export without running out of memory.
Result<void> checkMovieFitsInMemory(int width, int height, qint64 available = machineMemory());

} // namespace kestrova
