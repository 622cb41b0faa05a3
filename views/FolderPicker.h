#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QWidget;

namespace kestrova {

// The modal folder dialog of the views: folders only, new folders may be
// created, `message` tells the user what the folder is for. Answers the
// chosen folder, or nothing when the user cancelled. Tests replace the
// dialog with a function. Main thread only.
class FolderPicker {
public:
    using Chooser = std::function<std::optional<QUrl>(QWidget *parent, const QString &message)>;

    static std::optional<QUrl> choose(QWidget *parent, const QString &message);
    // An empty function restores the real dialog.
    static void setChooserForTesting(Chooser chooser);
};

} // namespace kestrova
