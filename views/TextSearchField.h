#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;

namespace kestrova {

// The toolbar's search field for the text on the captures, and beside it how
// many captures are still waiting to be read ("Indexing 1,204 older
// captures…"), where a person looks when a search finds too little.
class TextSearchField : public QWidget {
    Q_OBJECT
public:
    explicit TextSearchField(QWidget *parent = nullptr);

    QLineEdit *lineEdit() const { return m_edit; }
    QLabel *progressLabel() const { return m_progress; }
    QString text() const;
    void clear();
    // Ctrl+F: into the field, its text selected to be typed over.
    void focusForTyping();
    // Captures still to read. A single one is the capture just taken, read
    // in a moment: progress shows only when more wait.
    void setUnreadCount(qint64 unread);

    static QString indexingText(qint64 unread);

signals:
    void textChanged(const QString &text);

private:
    QLineEdit *m_edit = nullptr;
    QLabel *m_progress = nullptr;
};

} // namespace kestrova
