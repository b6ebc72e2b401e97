#include "cli/TerminalText.h"

#include <QList>
#include <QStringView>

namespace {
/// Characters that act on the terminal or on the order of what it shows rather than print:
/// controls, line and paragraph separators, and format characters (the bidirectional
/// overrides and isolates among them, which could reorder a line of the job table).
bool actsOnTerminal(char32_t c) {
    const QChar::Category category = QChar::category(c);
    return category == QChar::Other_Control || category == QChar::Other_Format ||
           c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}
} // namespace

QString terminalText(const QString& text, bool keepLineBreaks) {
    QString safe;
    safe.reserve(text.size());
    // By code point, so that format characters beyond the first plane are caught too.
    for (const char32_t c : QStringView(text).toUcs4()) {
        if (c == U'\n' && keepLineBreaks)
            safe += QChar(u'\n');
        else if (actsOnTerminal(c))
            safe += QChar::ReplacementCharacter;
        else
            safe += QStringView(QChar::fromUcs4(c));
    }
    return safe;
}
