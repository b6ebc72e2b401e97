/*
 * Turns a command line into words and a word back into text for a command line. split() walks the
 * line once, gathering characters in `word` until a blank ends it, and gives up with a problem at
 * the first thing it refuses. quoted() is its inverse: split() reads the text it returns as the
 * same single word.
 */
#include "host-tool/CommandWords.h"

#include <algorithm>

namespace {
bool isPlain(QChar c) {
    const char16_t u = c.unicode();
    if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9'))
        return true;
    return QStringView(u"_@%+=:,./-").contains(c);
}

/// Letters beyond ASCII mean nothing to a shell; control characters are never typed.
bool isLiteral(QChar c) {
    return isPlain(c) || (c.unicode() > 0x7f && c.category() != QChar::Other_Control);
}

// The line break is tested first because it is a control character too and would otherwise get the
// less helpful message.
QString refusal(QChar c) {
    if (c == u'\n')
        return QStringLiteral("The command holds a line break outside quotes; only one command "
                              "may run.");
    if (c.category() == QChar::Other_Control)
        return QStringLiteral("The command holds a control character outside quotes.");
    return QStringLiteral("The command holds “%1” outside quotes, which a shell would not read "
                          "as text; only one command with plain words may run.")
        .arg(c);
}

/// What a backslash inside double quotes escapes; before anything else it stays.
bool escapesInDoubleQuotes(QChar c) {
    return c == u'$' || c == u'`' || c == u'"' || c == u'\\' || c == u'\n';
}
} // namespace

namespace CommandWords {

Split split(const QString& line) {
    const auto refuse = [](const QString& problem) { return Split{{}, problem}; };
    QStringList words;
    QString word;
    // Kept apart from `word` being empty, since quotes can make an empty word: `submit '' main`
    // has three words, the second of them empty.
    bool inWord = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == u' ' || c == u'\t') {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else if (c == u'\\') {
            if (i + 1 == line.size())
                return refuse(u"The command ends with a backslash."_qs);
            if (line.at(++i) != u'\n') // a backslash and a line break join two lines
                word += line.at(i);
            inWord = true;
        } else if (c == u'\'') {
            const qsizetype end = line.indexOf(u'\'', i + 1);
            if (end < 0)
                return refuse(u"The command has a single quote that is not closed."_qs);
            word += line.mid(i + 1, end - i - 1);
            i = end;
            inWord = true;
        } else if (c == u'"') {
            for (++i;; ++i) {
                if (i == line.size())
                    return refuse(u"The command has a double quote that is not closed."_qs);
                const QChar inner = line.at(i);
                if (inner == u'"')
                    break;
                if (inner == u'$' || inner == u'`')
                    return refuse(QStringLiteral("The command holds “%1” inside double quotes, "
                                                 "which a shell would expand.")
                                      .arg(inner));
                // `"\$x"` gives `$x`, while `"a\b"` keeps its backslash. A backslash at the very
                // end is taken as text, and the next round then reports the open quote.
                if (inner == u'\\' && i + 1 < line.size() &&
                    escapesInDoubleQuotes(line.at(i + 1))) {
                    if (line.at(++i) != u'\n')
                        word += line.at(i);
                } else {
                    word += inner;
                }
            }
            inWord = true;
        } else if (!isLiteral(c) || (c == u'=' && !inWord)) {
            // zsh runs a word "=ls" as the path of ls.
            return refuse(refusal(c));
        } else {
            // An `=` gets here only inside a word, so `a=b` passes.
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words << word;
    return Split{words, std::nullopt};
}

QString quoted(const QString& word) {
    // The test for an empty word is needed: all_of is true for no characters, and an unquoted
    // empty word would vanish from the line.
    if (!word.isEmpty() && !word.startsWith(u'=') && std::all_of(word.begin(), word.end(), isPlain))
        return word;
    QString text = word;
    // The quote is closed, an escaped one added and a new one opened: `it's` becomes `'it'\''s'`.
    text.replace(u'\'', u"'\\''"_qs);
    return u'\'' + text + u'\'';
}

} // namespace CommandWords
