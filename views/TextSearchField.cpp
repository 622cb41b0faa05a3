#include "views/TextSearchField.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>

namespace kestrova {

TextSearchField::TextSearchField(QWidget *parent)
    : QWidget(parent) {
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("textSearchField"));
    m_edit->setPlaceholderText(QStringLiteral("Search text on screen (Ctrl+F)"));
    m_edit->setClearButtonEnabled(true);
    m_edit->setMinimumWidth(220);
    m_edit->setAccessibleName(QStringLiteral("Search text on screen"));
    m_progress = new QLabel(this);
    m_progress->setObjectName(QStringLiteral("indexingProgress"));
    m_progress->setVisible(false);
    layout->addWidget(m_edit);
    layout->addWidget(m_progress);
    connect(m_edit, &QLineEdit::textChanged, this, &TextSearchField::textChanged);
}

QString TextSearchField::text() const {
    return m_edit->text();
}

void TextSearchField::clear() {
    m_edit->clear();
}

void TextSearchField::focusForTyping() {
    m_edit->setFocus(Qt::ShortcutFocusReason);
    m_edit->selectAll();
}

QString TextSearchField::indexingText(qint64 unread) {
    return unread == 1
               ? QStringLiteral("Indexing 1 older capture…")
               : QStringLiteral("Indexing %1 older captures…").arg(QLocale().toString(unread));
}

void TextSearchField::setUnreadCount(qint64 unread) {
    m_progress->setVisible(unread > 1);
    if (unread > 1)
        m_progress->setText(indexingText(unread));
}

} // namespace kestrova
