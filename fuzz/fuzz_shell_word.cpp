// The quoting of the words sent to the host's login shell.
#include "fuzz/FuzzChecks.h"
#include "hostclient/ShellWord.h"

#include <optional>

namespace {
/// Reads `word` as a POSIX shell reads one word made of plain characters, single-quoted
/// runs and backslash escapes. nullopt when anything else (a blank, `$`, a glob) would
/// reach the shell unquoted.
std::optional<QString> readShellWord(const QString& word) {
    static const QString plain = QStringLiteral("_@%+=:,./-");
    QString text;
    for (qsizetype i = 0; i < word.size(); ++i) {
        const QChar c = word.at(i);
        if (c == u'\'') {
            const qsizetype close = word.indexOf(u'\'', i + 1);
            if (close < 0)
                return std::nullopt;
            text += word.mid(i + 1, close - i - 1);
            i = close;
        } else if (c == u'\\') {
            if (++i >= word.size())
                return std::nullopt;
            text += word.at(i);
        } else if ((c.unicode() < 128 && c.isLetterOrNumber()) || plain.contains(c)) {
            text += c;
        } else {
            return std::nullopt;
        }
    }
    return text;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString argument =
        QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString word = shellWord(argument);
    fuzzCheck(!word.isEmpty(), "an argument became no word at all");
    const std::optional<QString> read = readShellWord(word);
    fuzzCheck(read.has_value(), "a quoted word lets the shell see a special character");
    fuzzCheck(*read == argument, "a quoted word reads back as another argument");
    return 0;
}
