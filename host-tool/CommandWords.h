#pragma once

#include <QString>
#include <QStringList>

#include <optional>

/// The words of a command line that ssh hands over (SSH_ORIGINAL_COMMAND), read the way a POSIX
/// shell reads plain words, without ever running one.
namespace CommandWords {

struct Split {
    QStringList words;
    /// Why the line is not a list of plain words; the words are then empty.
    std::optional<QString> problem;
};

/// Blanks (spaces and tabs) separate words. A backslash outside quotes keeps the next
/// character as it is; single quotes keep everything up to the next single quote; double
/// quotes keep everything but a backslash before `$`, a backquote, `"`, `\` or a line break.
/// Whatever a shell would read as more than a word is refused rather than taken literally: an
/// operator (`;`, `|`, `&`, `<`, `>`, parentheses, a line break), an expansion (`$`, a
/// backquote, a glob, braces, a leading `~` or `=`), a comment, a control character, and an
/// unbalanced quote or a trailing backslash.
Split split(const QString& line);

/// `word` written so that sh, bash and zsh, and split(), read it back as that one word: as it is
/// when it holds only letters, digits and `_ @ % + = : , . / -` (and does not start with `=`),
/// otherwise in single quotes, each single quote inside written as '\''.
QString quoted(const QString& word);

} // namespace CommandWords
