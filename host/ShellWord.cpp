/*
 * Turns one argument into text that a POSIX shell reads back as exactly that argument.
 */
#include "ShellWord.h"

#include <algorithm>

namespace {
bool isPlainShellCharacter(QChar c) {
    const char16_t u = c.unicode();
    if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9'))
        return true;
    switch (u) {
    case u'_':
    case u'@':
    case u'%':
    case u'+':
    case u'=':
    case u':':
    case u',':
    case u'.':
    case u'/':
    case u'-':
        return true;
    default:
        return false;
    }
}
} // namespace

QString shellWord(const QString& argument) {
    // An empty argument must become '' because the shell would otherwise drop the word and shift
    // those after it.
    if (!argument.isEmpty() && std::all_of(argument.begin(), argument.end(), isPlainShellCharacter))
        return argument;
    QString quoted;
    quoted.reserve(argument.size() + 2);
    quoted += u'\'';
    for (QChar c : argument) {
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (c == u'\'')
            quoted += QStringLiteral("'\\''");
        else
            quoted += c;
    }
    quoted += u'\'';
    return quoted;
}
