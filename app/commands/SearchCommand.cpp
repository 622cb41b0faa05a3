#include "app/commands/Commands.h"

#include "app/commands/CommandLine.h"
#include "archive/CaptureBytes.h"
#include "foundation/PrivateFiles.h"
#include "store/DayBounds.h"
#include "store/PersistenceController.h"
#include "textindex/TextSearch.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>

#include <cstdio>
#include <optional>
#include <set>

#include <unistd.h>

namespace kestrova {

namespace {

constexpr const char searchUsage[] =
    "Usage: kestrova search WORDS... [--from DATE] [--to DATE] [--app NAME] [--limit N] [--json]\n"
    "                      [--extract FOLDER]\n";

int searchUsageError(const QString &message) {
    std::fprintf(stderr, "kestrova search: %s\n%s", message.toLocal8Bit().constData(), searchUsage);
    return 2;
}

enum class Bound { from, to };

// "2026-12-17" (the whole day), "2026-12-17T09:30" or "2026-12-17 09:30:15"
// (a minute given without seconds is the whole minute), "today" or
// "yesterday", in local time. Anything else, trailing characters included,
// is no moment.
std::optional<qint64> parseMoment(const QString &text, Bound bound) {
    static const QRegularExpression dayForm(QStringLiteral(R"(^\d{4}-\d{2}-\d{2}$)"));
    static const QRegularExpression timeForm(
        QStringLiteral(R"(^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2})(:\d{2})?$)"));
    QDate day;
    if (text == QLatin1String("today"))
        day = QDate::currentDate();
    else if (text == QLatin1String("yesterday"))
        day = QDate::currentDate().addDays(-1);
    else if (dayForm.match(text).hasMatch())
        day = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (day.isValid()) {
        const QDateTime moment = day.startOfDay();
        return (bound == Bound::from ? startOfDay(moment) : endOfDay(moment)).toSecsSinceEpoch();
    }
    const QRegularExpressionMatch match = timeForm.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date = QDate::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd"));
    const bool withSeconds = match.hasCaptured(3);
    const QTime time =
        QTime::fromString(match.captured(2) + match.captured(3),
                          withSeconds ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm"));
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const qint64 seconds = QDateTime(date, time).toSecsSinceEpoch();
    return bound == Bound::to && !withSeconds ? seconds + 59 : seconds;
}

QString localTime(const std::optional<qint64> &seconds) {
    if (!seconds)
        return QStringLiteral("-");
    return QDateTime::fromSecsSinceEpoch(*seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString fileOf(const std::optional<QUrl> &file) {
    if (!file)
        return QStringLiteral("-");
    return file->isLocalFile() ? file->toLocalFile() : file->toString();
}

// Writes each matching capture into `folder` as a JPEG named as it was
// captured. Answers whether all of them could be written.
bool extract(const std::vector<textindex::SearchHit> &hits, const QString &folder,
             const QString &storePath) {
    if (Result<void> made = privatefiles::makeFolder(folder); !made) {
        std::fprintf(stderr, "kestrova search: %s\n",
                     made.failure().describe().toLocal8Bit().constData());
        return false;
    }
    bool allWritten = true;
    int written = 0;
    std::set<QString> done;
    for (const textindex::SearchHit &hit : hits) {
        if (!hit.file || !hit.file->isLocalFile() || !done.insert(hit.file->toLocalFile()).second)
            continue;
        const QString source = hit.file->toLocalFile();
        Result<QByteArray> bytes = capturebytes::read(source, storePath);
        const QString target = QDir(folder).filePath(QFileInfo(source).fileName());
        if (!bytes) {
            std::fprintf(stderr, "kestrova search: %s\n",
                         bytes.failure().describe().toLocal8Bit().constData());
            allWritten = false;
            continue;
        }
        ::unlink(QFile::encodeName(target).constData());
        Result<UniqueFd> created = privatefiles::createExclusive(target);
        QFile file;
        if (!created ||
            !file.open(created->release(), QIODevice::WriteOnly, QFileDevice::AutoCloseHandle) ||
            file.write(*bytes) != bytes->size() || !file.flush()) {
            std::fprintf(stderr, "kestrova search: could not write %s\n",
                         target.toLocal8Bit().constData());
            allWritten = false;
            continue;
        }
        ++written;
    }
    std::fprintf(stderr, "kestrova search: wrote %d captures to %s\n", written,
                 folder.toLocal8Bit().constData());
    return allWritten;
}

} // namespace

int runSearchCommand(const QStringList &arguments) {
    textindex::SearchFilter filter;
    int lineLimit = 50;
    bool json = false;
    QString extractFolder;
    CommandLine line({{QStringLiteral("from"), QStringLiteral("--from needs a value")},
                      {QStringLiteral("to"), QStringLiteral("--to needs a value")},
                      {QStringLiteral("app"), QStringLiteral("--app needs a value")},
                      {QStringLiteral("limit"), QStringLiteral("--limit needs a value")},
                      {QStringLiteral("extract"), QStringLiteral("--extract needs a value")},
                      {QStringLiteral("json"), {}}},
                     QStringLiteral("unknown option '%1'"));
    if (Result<void> parsed = line.parse(arguments); !parsed)
        return searchUsageError(parsed.failure().message);
    const QStringList words = line.positional();
    json = line.isSet(QStringLiteral("json"));
    for (const Bound bound : {Bound::from, Bound::to}) {
        const QString name = bound == Bound::from ? QStringLiteral("from") : QStringLiteral("to");
        for (const QString &value : line.values(name)) {
            const auto moment = parseMoment(value, bound);
            if (!moment)
                return searchUsageError(QStringLiteral("--%1 wants a date like 2026-12-17 or "
                                                       "2026-12-17T09:30, not '%2'")
                                            .arg(name, value));
            (bound == Bound::from ? filter.from : filter.to) = *moment;
        }
    }
    for (const QString &value : line.values(QStringLiteral("app"))) {
        if (value.isEmpty())
            return searchUsageError(QStringLiteral("--app needs an application name"));
        filter.application = value;
    }
    for (const QString &value : line.values(QStringLiteral("extract"))) {
        if (value.isEmpty())
            return searchUsageError(QStringLiteral("--extract needs a folder"));
        extractFolder = value;
    }
    for (const QString &value : line.values(QStringLiteral("limit"))) {
        bool ok = false;
        lineLimit = value.toInt(&ok);
        if (!ok || lineLimit < 1)
            return searchUsageError(
                QStringLiteral("--limit wants a whole number above 0, not '%1'").arg(value));
    }
    if (words.join(QString()).trimmed().isEmpty())
        return searchUsageError(QStringLiteral("give the words to look for"));
    // Punctuation alone is text without words: it matches nothing. The last
    // word is a beginning, as in the window's search field.
    const textindex::TextQuery query = textindex::TextQuery::fromUserText(words.join(' '), true);
    if (filter.from && filter.to && *filter.from > *filter.to)
        return searchUsageError(QStringLiteral("--from comes after --to"));

    const QString storePath = PersistenceController::defaultStorePath();
    if (!QFileInfo::exists(storePath)) {
        std::fprintf(stderr, "kestrova search: nothing has been captured yet (no index at %s)\n",
                     storePath.toLocal8Bit().constData());
        return 1;
    }
    auto search = textindex::TextSearch::openUpgrading(storePath);
    if (!search) {
        std::fprintf(stderr, "kestrova search: %s\n",
                     search.failure().describe().toLocal8Bit().constData());
        return 2;
    }
    filter.limit = lineLimit;
    auto results = search->search(query, filter);
    if (!results) {
        std::fprintf(stderr, "kestrova search: %s\n",
                     results.failure().describe().toLocal8Bit().constData());
        return 2;
    }

    const std::vector<textindex::MatchRow> rows = textindex::matchRows(*results, lineLimit);
    QJsonArray matches;
    for (const textindex::MatchRow &row : rows) {
        const QString file = fileOf(row.file);
        const QString location = capturebytes::locationText(row.file, storePath);
        if (json) {
            QJsonObject match{{"time", localTime(row.timestamp)},
                              {"application", row.application},
                              {"file", file},
                              {"line", row.line}};
            if (location != file)
                match.insert("archive", location);
            if (row.timestamp)
                match.insert("timestamp", double(*row.timestamp));
            if (row.box)
                match.insert("box", QJsonArray{row.box->x(), row.box->y(), row.box->width(),
                                               row.box->height()});
            matches.append(match);
            continue;
        }
        const QString text =
            QStringLiteral("%1\t%2\t%3\t%4\n")
                .arg(localTime(row.timestamp), row.application, location, row.line);
        std::fputs(text.toLocal8Bit().constData(), stdout);
    }
    if (json)
        std::fputs(QJsonDocument(matches).toJson(QJsonDocument::Indented).constData(), stdout);
    if (results->unreadCaptures > 0) {
        const QString count = QLocale().toString(results->unreadCaptures);
        const QString note =
            results->unreadCaptures == 1
                ? QStringLiteral("1 older capture is not indexed yet")
                : QStringLiteral("%1 older captures are not indexed yet").arg(count);
        std::fprintf(stderr, "kestrova search: %s; Kestrova reads them while it records.\n",
                     note.toLocal8Bit().constData());
    }
    if (!extractFolder.isEmpty() && !extract(results->hits, extractFolder, storePath))
        return 1;
    return rows.empty() ? 1 : 0;
}

} // namespace kestrova
