#include "ActionMessage.h"

#include <QMessageBox>

namespace kestrova {

void showActionMessage(QWidget *parent, const QString &text) {
    auto *message = new QMessageBox(QMessageBox::Information, QStringLiteral("Kestrova"), text,
                                    QMessageBox::Ok, parent);
    message->setObjectName(QStringLiteral("actionMessage"));
    message->setAttribute(Qt::WA_DeleteOnClose);
    message->setWindowModality(Qt::WindowModal);
    message->open();
}

} // namespace kestrova
