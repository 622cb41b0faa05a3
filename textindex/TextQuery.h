#pragma once

#include <QString>
#include <QStringList>

namespace kestrova::textindex {

// What a person typed, as words to find. Whatever they type is text, never
// query syntax: quotes, '*', '-', parentheses, NEAR or AND are separators or
// plain words, so no input can fail or widen the search.
class TextQuery {
public:
    // `asYouType`: the last word is a prefix while it is still being typed
    // (the text does not end in a space).
    static TextQuery fromUserText(const QString &text, bool asYouType);

    bool isEmpty() const { return m_words.isEmpty(); }
    // Lower-case words, in the order typed.
    const QStringList &words() const { return m_words; }
    bool lastWordIsPrefix() const { return m_lastIsPrefix; }

    // The full-text MATCH expression: every word, each quoted.
    QString matchExpression() const;

    // Where the words occur in `line` (start, length), for highlighting.
    QList<QPair<int, int>> matchesIn(const QString &line) const;

private:
    QStringList m_words;
    bool m_lastIsPrefix = false;
};

// The index's words of `text`: runs of letters and digits, lower case.
QStringList indexWords(const QString &text);

} // namespace kestrova::textindex
