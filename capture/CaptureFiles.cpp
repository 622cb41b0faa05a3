#include "CaptureFiles.h"

#include "foundation/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::capturefiles {

namespace {
// More than this many captures within one second would mean something loops.
constexpr int maxSequence = 1000;

const QRegularExpression &capturePattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^(-?[0-9]{1,19})_screen_([0-9]{1,4})\\.jpg$"));
    return pattern;
}
} // namespace

QString fileName(qint64 captureSecond, int sequence) {
    return QString::number(captureSecond) + QStringLiteral("_screen_") + QString::number(sequence) +
           QStringLiteral(".jpg");
}

std::optional<ParsedName> parse(const QString &name) {
    const QRegularExpressionMatch match = capturePattern().match(name);
    if (!match.hasMatch())
        return std::nullopt;
    bool secondOk = false;
    bool sequenceOk = false;
    const qint64 second = match.captured(1).toLongLong(&secondOk);
    const int sequence = match.captured(2).toInt(&sequenceOk);
    if (!secondOk || !sequenceOk || sequence < 1)
        return std::nullopt;
    // The name must be the one fileName() makes: no leading zeros, no "-0".
    if (fileName(second, sequence) != name)
        return std::nullopt;
    return ParsedName{second, sequence};
}

QString temporaryTemplate(const QString &finalName) {
    return QStringLiteral(".") + finalName + QStringLiteral(".XXXXXX");
}

bool isTemporaryName(const QString &name) {
    if (!name.startsWith(QLatin1Char('.')) || name.size() < 8)
        return false;
    const QString suffix = name.right(7);
    if (suffix.front() != QLatin1Char('.'))
        return false;
    for (qsizetype i = 1; i < suffix.size(); ++i) {
        if (!suffix[i].isLetterOrNumber() || suffix[i].unicode() > 127)
            return false;
    }
    return parse(name.mid(1, name.size() - 8)).has_value();
}

Result<QString> placeUnderFreeName(const QString &folder, qint64 captureSecond,
                                   const PlaceAt &place) {
    const QDir dir(folder);
    int error = EEXIST;
    for (int sequence = 1; sequence <= maxSequence; ++sequence) {
        const QString name = fileName(captureSecond, sequence);
        error = place(QFile::encodeName(name));
        if (error == 0)
            return dir.filePath(name);
        if (error != EEXIST)
            return privatefiles::describe(QStringLiteral("The screenshot couldn’t be saved in the "
                                                         "folder"),
                                          folder, error);
    }
    return Failure{QStringLiteral("The screenshot couldn’t be saved in the folder “%1”: more than "
                                  "%2 captures already carry the second %3.")
                       .arg(folder)
                       .arg(maxSequence)
                       .arg(captureSecond)};
}

} // namespace kestrova::capturefiles
