#pragma once

#include "foundation/Result.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace kestrova {

// The names of capture files and how a new one is put in place.
//
// A capture is "<second>_screen_<n>.jpg": <second> is its capture second and
// <n> is 1 unless that name was taken already (two recorders, two ticks in one
// second, a clock stepped back), in which case the next free number is used.
// Nothing already in the folder is ever replaced.
namespace capturefiles {

QString fileName(qint64 captureSecond, int sequence = 1);

// The capture second and sequence number of a capture file's name, or
// nothing when the name is not one of ours.
struct ParsedName {
    qint64 second = 0;
    int sequence = 1;
};
std::optional<ParsedName> parse(const QString &fileName);

// The hidden name a capture is written under before it is put in place:
// ".<final name>.XXXXXX" (a template for mkostemp).
QString temporaryTemplate(const QString &finalName);
// Whether `fileName` is one of those temporary names.
bool isTemporaryName(const QString &fileName);

// Gives `place` the names "<second>_screen_1.jpg", "..._2.jpg" and so on, for
// as long as it answers EEXIST; `place` answers 0 once the file is there in
// `folder` and an errno value otherwise. Answers the path taken. This is how
// every capture file gets its name, whether written, renamed or linked.
using PlaceAt = std::function<int(const QByteArray &targetName)>;
Result<QString> placeUnderFreeName(const QString &folder, qint64 captureSecond,
                                   const PlaceAt &place);

} // namespace capturefiles

} // namespace kestrova
