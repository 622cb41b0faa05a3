#include "app/commands/Commands.h"

#include "app/commands/CommandLine.h"
#include "capture/ScreenshotGrabber.h"
#include "foundation/Bookmark.h"
#include "foundation/Log.h"
#include "foundation/Preferences.h"
#include "foundation/PrivateFiles.h"
#include "foundation/WorkingDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

namespace kestrova {

namespace {

void printError(const QString &message) {
    std::fprintf(stderr, "kestrova: %s\n", message.toLocal8Bit().constData());
}

QString captureFolderOf(const QString &folder) {
    return QDir(folder).filePath(ScreenshotGrabber::captureFolderName);
}

int printWorkingFolder() {
    const QByteArray bookmark =
        PreferenceField<QByteArray>(prefkeys::workingDirectoryBookmark, QByteArray()).value();
    if (bookmark.isEmpty()) {
        printError(QStringLiteral("no working folder is set; choose one with "
                                  "'kestrova folder PATH'"));
        return 1;
    }
    Result<QUrl> folder = resolveWorkingFolder(bookmark, Preferences::standard());
    if (!folder) {
        printError(QStringLiteral("the working folder can no longer be used: %1 Choose it again "
                                  "with 'kestrova folder PATH'")
                       .arg(folder.failure().message));
        return 1;
    }
    std::printf("%s\n", QFile::encodeName(captureFolderOf(folder->toLocalFile())).constData());
    return 0;
}

// Takes the folder the way the first-run folder chooser does: the bookmark
// is stored at once and the first-run sheet ends. No app runs here, so there
// is nobody to tell about the new folder.
int setWorkingFolder(const QString &argument) {
    // Said as such, not as "does not exist": the name itself is the problem.
    if (Result<QByteArray> encoded =
            privatefiles::encodePath(QFileInfo(argument).absoluteFilePath());
        !encoded) {
        printError(QStringLiteral("'%1': %2").arg(argument, encoded.failure().message));
        return 2;
    }
    QFileInfo info(argument);
    // A folder named for captures that is not there yet is made, private,
    // as the app's own folder chooser would offer to.
    bool madeFolder = false;
    if (!info.exists() && !info.isSymLink()) {
        if (Result<void> made = privatefiles::makeFolder(info.absoluteFilePath()); !made) {
            printError(QStringLiteral("'%1' does not exist and could not be created: %2")
                           .arg(argument, made.failure().describe()));
            return 2;
        }
        madeFolder = true;
        info.refresh();
    }
    if (!info.exists()) {
        printError(QStringLiteral("'%1' does not exist").arg(argument));
        return 2;
    }
    if (!info.isDir()) {
        printError(QStringLiteral("'%1' is not a folder").arg(argument));
        return 2;
    }
    const QString path = info.canonicalFilePath();
    if (::access(QFile::encodeName(path).constData(), R_OK | W_OK | X_OK) != 0) {
        printError(QStringLiteral("'%1' is not writable: screenshots could not be saved there")
                       .arg(argument));
        return 2;
    }

    const QUrl url = QUrl::fromLocalFile(path);
    Preferences &preferences = Preferences::standard();
    logLine(QStringLiteral("Bookmarking url: ") + url.toString());
    auto created = Bookmark::create(url);
    if (const auto *failure = std::get_if<Bookmark::Failure>(&created)) {
        logLine(QStringLiteral("Error from bookmarking: ") + failure->description);
        printError(
            QStringLiteral("could not remember '%1': %2").arg(argument, failure->description));
        return 1;
    }
    preferences.setValue(prefkeys::pickedFolder, false);
    preferences.setValue(prefkeys::workingDirectoryBookmark, std::get<QByteArray>(created));
    logLine(QStringLiteral("Updating screen storage url:\n") + url.toString(QUrl::FullyEncoded));
    preferences.setValue(prefkeys::showGettingStarted, false);

    if (madeFolder)
        std::printf("Created the folder %s\n", QFile::encodeName(path).constData());
    std::printf("Screenshots will be saved in %s\n",
                QFile::encodeName(captureFolderOf(path)).constData());
    return 0;
}

} // namespace

int runFolderCommand(const QStringList &arguments) {
    CommandLine line({}, QStringLiteral("unknown option '%1'"));
    const bool parsed = line.parse(arguments).ok();
    if (parsed && line.positional().isEmpty())
        return printWorkingFolder();
    if (parsed && line.positional().size() == 1 && arguments.size() == 1)
        return setWorkingFolder(line.positional().front());
    printError(QStringLiteral("usage: kestrova folder [PATH]"));
    return 2;
}

} // namespace kestrova
