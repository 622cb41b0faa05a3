#pragma once

#include "capture/RecordingStatus.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace kestrova {

// The status line at the bottom of the main window: a coloured dot (green
// recording, gray paused, amber paused on purpose, red failing or stopped),
// the status's headline and details, and the button of its fix
// ("Choose Folder…") while one is due. `status` must outlive the line.
class RecordingStatusLine : public QWidget {
    Q_OBJECT
public:
    explicit RecordingStatusLine(RecordingStatus &status, QWidget *parent = nullptr);

    QString headlineText() const;
    // The whole details, however much of them fits on the line.
    QString detailsText() const;
    // The details were cut to fit; "Details" shows them whole.
    bool detailsCut() const;
    QPushButton *fixButton() const { return m_fix; }
    // The dot's colour, as drawn.
    QColor indicatorColor() const;
    static QColor colorFor(RecordingStatus::State state);
    // A line added to the details' tooltip under the status (what a day of
    // captures costs); empty removes it.
    void setStorageLine(const QString &line);
    QString toolTipText() const;

signals:
    void fixRequested(kestrova::RecordingStatus::Fix fix);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void fitDetails();

    RecordingStatus &m_status;
    QLabel *m_dot;
    QLabel *m_headline;
    QLabel *m_details;
    QString m_fullDetails;
    QLabel *m_more; // "Details", while the details are cut
    QPushButton *m_fix;
    QString m_storageLine;
};

} // namespace kestrova
