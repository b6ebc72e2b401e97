/*
 * Turns a string into text that a shell reads back as exactly one word, leaving plain words as
 * they are and putting the rest in single quotes.
 */
#include "hostclient/ShellWord.h"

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
    // zsh reads a word that starts with "=" as the path of a command ("=ls" is /usr/bin/ls).
    const bool plain = !argument.isEmpty() && !argument.startsWith(u'=') &&
                       std::all_of(argument.begin(), argument.end(), isPlainShellCharacter);
    // An empty argument is not plain, so it comes out as '' rather than vanishing from the command
    // line.
    if (plain)
        return argument;
    QString quoted;
    quoted.reserve(argument.size() + 2);
    quoted += u'\'';
    for (QChar c : argument) {
        // Nothing can be escaped inside single quotes, so the quotes are closed, an escaped quote
        // is added and they are opened again: it's becomes 'it'\''s'.
        if (c == u'\'')
            quoted += QStringLiteral("'\\''");
        else
            quoted += c;
    }
    quoted += u'\'';
    return quoted;
}
