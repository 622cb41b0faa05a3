#include "textindex/TextQuery.h"

namespace kestrova::textindex {

namespace {

bool isWordCharacter(QChar c) {
    return c.isLetterOrNumber() || c.category() == QChar::Mark_NonSpacing;
}

// Diacritics are ignored by the index; ignore them when highlighting too.
QString folded(const QString &text) {
    QString decomposed = text.normalized(QString::NormalizationForm_D).toCaseFolded();
    QString out;
    out.reserve(decomposed.size());
    for (QChar c : decomposed) {
        if (c.category() != QChar::Mark_NonSpacing)
            out += c;
    }
    return out;
}

} // namespace

QStringList indexWords(const QString &text) {
    QStringList words;
    QString current;
    for (QChar c : text) {
        if (isWordCharacter(c)) {
            current += c;
        } else if (!current.isEmpty()) {
            words << current.toCaseFolded();
            current.clear();
        }
    }
    if (!current.isEmpty())
        words << current.toCaseFolded();
    return words;
}

TextQuery TextQuery::fromUserText(const QString &text, bool asYouType) {
    TextQuery query;
    query.m_words = indexWords(text);
    query.m_lastIsPrefix =
        asYouType && !query.m_words.isEmpty() && !text.isEmpty() && isWordCharacter(text.back());
    return query;
}

QString TextQuery::matchExpression() const {
    QStringList terms;
    for (int i = 0; i < m_words.size(); ++i) {
        // Words hold letters and digits only, so a quoted word is always one
        // string token; quotes inside it cannot occur.
        QString term = QLatin1Char('"') + m_words[i] + QLatin1Char('"');
        if (m_lastIsPrefix && i == m_words.size() - 1)
            term += QLatin1Char('*');
        terms << term;
    }
    return terms.join(QLatin1Char(' '));
}

QList<QPair<int, int>> TextQuery::matchesIn(const QString &line) const {
    QList<QPair<int, int>> found;
    int i = 0;
    while (i < line.size()) {
        if (!isWordCharacter(line[i])) {
            ++i;
            continue;
        }
        int end = i;
        while (end < line.size() && isWordCharacter(line[end]))
            ++end;
        const QString word = folded(line.mid(i, end - i));
        for (int w = 0; w < m_words.size(); ++w) {
            const QString wanted = folded(m_words[w]);
            const bool prefix = m_lastIsPrefix && w == m_words.size() - 1;
            if (prefix ? word.startsWith(wanted) : word == wanted) {
                found << qMakePair(i, end - i);
                break;
            }
        }
        i = end;
    }
    return found;
}

} // namespace kestrova::textindex
