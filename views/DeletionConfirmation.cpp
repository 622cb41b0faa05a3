#include "DeletionConfirmation.h"

#include <QMessageBox>
#include <QPushButton>

namespace kestrova {

namespace {
DeletionConfirmer & override() {
    static DeletionConfirmer confirmer;
    return confirmer;
}
} // namespace

void setDeletionConfirmerForTesting(DeletionConfirmer confirmer) {
    override() = std::move(confirmer);
}

bool confirmDeletion(QWidget *parent, const QString &question) {
    if (override())
        return override()(question);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Delete Captures"), question,
                    QMessageBox::Cancel, parent);
    box.setInformativeText(QStringLiteral("The screenshots and their entries in the index are "
                                          "removed for good."));
    QPushButton *remove = box.addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    box.setDefaultButton(QMessageBox::Cancel);
    box.exec();
    return box.clickedButton() == remove;
}

} // namespace kestrova
