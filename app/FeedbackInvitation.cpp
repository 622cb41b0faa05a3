#include "app/FeedbackInvitation.h"

#include "BuildConfig.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace kestrova {

FeedbackInvitation::FeedbackInvitation(QWidget *parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("feedbackInvitation"));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setWindowTitle(tr("Enjoying Kestrova?"));

    auto *text = new QLabel(tr("You have been using Kestrova for a while. Would you tell us how "
                               "it works for you? Every note helps make it better."),
                            this);
    text->setWordWrap(true);
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *send = buttons->addButton(tr("Send Feedback…"), QDialogButtonBox::AcceptRole);
    send->setObjectName(QStringLiteral("sendFeedback"));
    QPushButton *later = buttons->addButton(tr("Not Now"), QDialogButtonBox::RejectRole);
    later->setObjectName(QStringLiteral("notNow"));
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        QDesktopServices::openUrl(feedbackUrl());
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(buttons);
    setMinimumWidth(360);
}

QUrl FeedbackInvitation::feedbackUrl() {
    QUrl url(QStringLiteral("mailto:") + QString::fromUtf8(build::supportEmail));
    QUrlQuery query;
    query.addQueryItem(
        QStringLiteral("subject"),
        QStringLiteral("Kestrova %1 feedback").arg(QString::fromUtf8(build::version)));
    url.setQuery(query);
    return url;
}

} // namespace kestrova
