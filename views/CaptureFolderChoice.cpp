#include "CaptureFolderChoice.h"

#include "foundation/Bookmark.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Preferences.h"
#include "views/FolderPicker.h"
#include "views/GettingStartedView.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <variant>

namespace kestrova {

Result<QByteArray> CaptureFolderChoice::check(const QUrl &folder) {
    auto created = Bookmark::create(folder);
    if (const auto *failure = std::get_if<Bookmark::Failure>(&created)) {
        return Failure{
            QCoreApplication::translate("GettingStartedView", "Kestrova can't use this folder: %1")
                .arg(failure->description),
            QStringLiteral("Error from bookmarking: ") + failure->description};
    }
    const QFileInfo info(folder.toLocalFile());
    if (!info.isWritable()) {
        return Failure{
            QCoreApplication::translate(
                "GettingStartedView",
                "Kestrova can't save screenshots in “%1” because the folder is read-only.")
                .arg(info.absoluteFilePath()),
            QStringLiteral("Folder is read-only: ") + info.absoluteFilePath()};
    }
    return std::get<QByteArray>(created);
}

void CaptureFolderChoice::store(const QUrl &folder, const QByteArray &bookmark,
                                Preferences &preferences) {
    preferences.setValue(prefkeys::workingDirectoryBookmark, bookmark);
    logLine(QStringLiteral("Updating screen storage url:\n") + folder.toString());
    preferences.setValue(prefkeys::showGettingStarted, false);
    NotificationCenter::defaultCenter().post(notifications::updatedFolderLocation);
}

Result<QUrl> CaptureFolderChoice::chooseAndStore(QWidget *parent, Preferences &preferences) {
    const std::optional<QUrl> chosen =
        FolderPicker::choose(parent, GettingStartedView::dialogMessage());
    if (!chosen)
        return Failure{};
    Result<QByteArray> bookmark = check(*chosen);
    if (!bookmark) {
        logLine(bookmark.failure().detail);
        return bookmark.failure();
    }
    store(*chosen, *bookmark, preferences);
    return *chosen;
}

} // namespace kestrova
