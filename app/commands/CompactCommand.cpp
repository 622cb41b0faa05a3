#include "app/commands/Commands.h"

#include "app/commands/CommandLine.h"
#include "archive/Compaction.h"
#include "store/PersistenceController.h"

#include <QDateTime>
#include <QLocale>

#include <cstdio>
#include <limits>

#include <unistd.h>

namespace kestrova {

namespace {

constexpr const char compactUsage[] = "Usage: kestrova compact [--older-than DAYS] [--dry-run]\n";
constexpr int defaultDays = 7;

int compactUsageError(const QString &message) {
    std::fprintf(stderr, "kestrova compact: %s\n%s", message.toLocal8Bit().constData(),
                 compactUsage);
    return 2;
}

void printError(const QString &message) {
    std::fprintf(stderr, "kestrova compact: %s\n", message.toLocal8Bit().constData());
}

QString size(qint64 bytes) {
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

// "[##########..........]  120 of 508 captures", redrawn in place.
void drawProgress(qint64 done, qint64 total) {
    constexpr int width = 30;
    const int filled = total > 0 ? int(done * width / total) : width;
    std::fprintf(stderr, "\r[%s%s] %lld of %lld captures", QByteArray(filled, '#').constData(),
                 QByteArray(width - filled, '.').constData(), static_cast<long long>(done),
                 static_cast<long long>(total));
    std::fflush(stderr);
}

} // namespace

int runCompactCommand(const QStringList &arguments) {
    CommandLine line(
        {{QStringLiteral("older-than"), QStringLiteral("--older-than needs a number of days")},
         {QStringLiteral("dry-run"), {}},
         {QStringLiteral("help"), {}},
         {QStringLiteral("h"), {}}},
        QStringLiteral("unknown option '%1'"));
    if (Result<void> parsed = line.parse(arguments); !parsed)
        return compactUsageError(parsed.failure().message);
    if (line.isSet(QStringLiteral("help")) || line.isSet(QStringLiteral("h"))) {
        std::fputs(compactUsage, stdout);
        return 0;
    }
    if (!line.positional().isEmpty())
        return compactUsageError(
            QStringLiteral("unknown option '%1'").arg(line.positional().first()));
    const bool dryRun = line.isSet(QStringLiteral("dry-run"));
    int days = defaultDays;
    for (const QString &value : line.values(QStringLiteral("older-than"))) {
        bool ok = false;
        days = value.toInt(&ok);
        if (!ok || days < 0)
            return compactUsageError(
                QStringLiteral("the number of days must be 0 or more, not '%1'").arg(value));
    }

    // Opening the index upgrades it and settles what an interrupted
    // compaction or deletion left.
    auto opened = PersistenceController::openShared();
    if (const QString *error = opened.ok() ? nullptr : &opened.failure().message) {
        printError(*error);
        return 1;
    }
    const QString storePath = (*opened)->storePath();

    Compaction::Options options;
    options.before = QDateTime::currentSecsSinceEpoch() - qint64(days) * 86400;
    options.dryRun = dryRun;
    const bool interactive = ::isatty(STDERR_FILENO) != 0;
    if (interactive && !dryRun)
        options.progress = drawProgress;
    Result<Compaction::Report> report = Compaction::run(storePath, options);
    if (interactive && !dryRun)
        std::fputs("\n", stderr);
    if (!report) {
        printError(report.failure().describe());
        return 1;
    }
    const Compaction::Report &done = *report;
    for (const Failure &problem : done.problems)
        printError(problem.describe() + QStringLiteral(" Its captures stay as they were."));
    if (done.captures == 0 && done.problems.empty()) {
        std::printf("Nothing to compact: no capture older than %d days whose text has been "
                    "read is still a picture file.\n",
                    days);
        return 0;
    }
    if (dryRun) {
        std::printf("Would compact %lld captures in %lld files (%s).\n",
                    static_cast<long long>(done.captures), static_cast<long long>(done.files),
                    qPrintable(size(done.bytesBefore)));
        return 0;
    }
    if (done.captures > 0)
        std::printf("Compacted %lld captures: %s in %lld files became %s in %lld archives.\n",
                    static_cast<long long>(done.captures), qPrintable(size(done.bytesBefore)),
                    static_cast<long long>(done.files), qPrintable(size(done.bytesAfter)),
                    static_cast<long long>(done.archives.size()));
    return done.problems.empty() ? 0 : 1;
}

} // namespace kestrova
