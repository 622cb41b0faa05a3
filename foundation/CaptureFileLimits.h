#pragma once

#include "foundation/Result.h"

#include <QByteArray>
#include <QString>

// What a file in the capture folder may be before it is taken for something
// other than a screenshot: anyone can drop a file named like a capture there,
// and reading a huge one whole (or decoding a picture its header makes huge)
// would take the recorder's or the export's memory with it.
namespace kestrova::capturelimits {

// A screenshot of an 8K screen at the highest quality is well under this.
constexpr qint64 maximumFileBytes = 64LL * 1024 * 1024;
// Two 8K screens side by side; more is no screen anyone has.
constexpr qint64 maximumPixels = 2LL * 7680 * 4320;

// The file's bytes, or why it was not read: a file over `limit` bytes is
// refused without being read, and never more than `limit` bytes are read
// (the file may grow meanwhile).
Result<QByteArray> readFile(const QString &path, qint64 limit = maximumFileBytes);

// Refuses a picture of more than maximumPixels, with the reason.
Result<void> checkPictureSize(qint64 width, qint64 height);

} // namespace kestrova::capturelimits
