#include "TerminalText.h"

QString terminalText(const QString& text, bool keepLineBreaks) {
    QString safe = text;
    for (QChar& c : safe) {
        if (c == u'\n' && keepLineBreaks)
            continue;
        const bool lineBreak = c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
        if (c.category() == QChar::Other_Control || lineBreak)
            c = QChar::ReplacementCharacter;
    }
    return safe;
}
