#include "FolderPicker.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

namespace kestrova {

namespace {
FolderPicker::Chooser & override() {
    static FolderPicker::Chooser chooser;
    return chooser;
}
} // namespace

std::optional<QUrl> FolderPicker::choose(QWidget *parent, const QString &message) {
    if (override())
        return override()(parent, message);
    QFileDialog dialog(parent, message);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QFileDialog::tr("Choose"));
    // Movies go with the user's videos unless they pick elsewhere.
    QString start = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (start.isEmpty() || !QFileInfo(start).isDir())
        start = QDir::homePath();
    dialog.setDirectory(start);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedUrls().isEmpty())
        return std::nullopt;
    return dialog.selectedUrls().constFirst();
}

void FolderPicker::setChooserForTesting(Chooser chooser) {
    override() = std::move(chooser);
}

} // namespace kestrova
