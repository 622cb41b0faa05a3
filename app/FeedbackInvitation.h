#pragma once

#include <QDialog>
#include <QUrl>

namespace kestrova {

// Our answer to a review request: a small, non-modal invitation to tell us
// what the user thinks, which never blocks the window and is dismissed with
// one click. It deletes itself when closed.
class FeedbackInvitation : public QDialog {
    Q_OBJECT
public:
    explicit FeedbackInvitation(QWidget *parent = nullptr);

    // The message the "Send Feedback" button opens in the mail application.
    static QUrl feedbackUrl();
};

} // namespace kestrova
