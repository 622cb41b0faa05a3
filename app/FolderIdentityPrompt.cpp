#include "app/FolderIdentityPrompt.h"

#include "foundation/Bookmark.h"
#include "foundation/Preferences.h"
#include "foundation/WorkingDirectory.h"

#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace kestrova {

FolderIdentityPrompt::FolderIdentityPrompt(Preferences &preferences, ParentWindow parentWindow,
                                           QObject *parent)
    : QObject(parent)
    , m_preferences(preferences)
    , m_parentWindow(std::move(parentWindow)) {}

void FolderIdentityPrompt::check() {
    if (m_question)
        return;
    const QByteArray bookmark =
        PreferenceField<QByteArray>(prefkeys::workingDirectoryBookmark, QByteArray(), m_preferences)
            .value();
    if (bookmark.isEmpty() || bookmark == m_declined)
        return;
    const Bookmark::Resolution resolution = Bookmark::resolve(bookmark);
    const auto *failure = std::get_if<Bookmark::Failure>(&resolution);
    if (failure == nullptr || failure->kind != Bookmark::Failure::Kind::replaced)
        return;

    const QString path = failure->path;
    auto *box = new QMessageBox(m_parentWindow ? m_parentWindow() : nullptr);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Kestrova"));
    box->setText(QStringLiteral("The capture folder was replaced"));
    box->setInformativeText(
        QStringLiteral("The folder at “%1” is not the one you chose: another folder took its "
                       "place. Kestrova saves no screenshots there until you say it is the right "
                       "folder.")
            .arg(path));
    QPushButton *use = box->addButton(QStringLiteral("Use This Folder"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
    box->setDefaultButton(qobject_cast<QPushButton *>(box->buttons().last()));
    connect(box, &QMessageBox::finished, this, [this, box, use, path, bookmark] {
        if (box->clickedButton() == use)
            saveWorkingDirectoryBookmark(QUrl::fromLocalFile(path), m_preferences);
        else
            m_declined = bookmark;
    });
    m_question = box;
    box->open();
}

} // namespace kestrova
