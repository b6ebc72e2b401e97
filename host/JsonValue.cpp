/*
 * Turns a whole JSON document into a tree of values and answers queries on it. The parser keeps
 * one cursor and picks a read function by the next byte; arrays and objects call back into the
 * same choice for their contents and move each finished child into its parent. A false return
 * passes straight up to the top, where the partly built tree is dropped. Numbers stay as text in
 * the tree and are converted only when an integer is asked for.
 */
#include "JsonValue.h"

#include <algorithm>
#include <limits>
#include <string>

namespace {
// The one message parse() gives, whichever rule the input broke.
QString formatError() {
    return QStringLiteral("The data couldn’t be read because it isn’t in the correct format.");
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
// True for bytes whose top two bits are 10, the form of each UTF-8 byte after the lead.
bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}
} // namespace

/// Recursive descent over the bytes of one document. Every read function leaves the
/// position after what it read and returns false at the first byte that breaks the grammar.
class JsonParser {
public:
    // Keeps pointers into the array and no copy, so the array must stay alive and unchanged until
    // document() returns.
    explicit JsonParser(const QByteArray& utf8)
        : m_at(utf8.constData())
        , m_end(utf8.constData() + utf8.size()) {}

    // Accepts exactly one value of any kind. Input left after it, as in "1 2", makes the whole
    // document fail, and so does empty input.
    std::optional<JsonValue> document() {
        JsonValue value;
        skipSpace();
        if (!readValue(value, 0))
            return std::nullopt;
        skipSpace();
        if (m_at != m_end)
            return std::nullopt;
        return value;
    }

private:
    bool atEnd() const { return m_at == m_end; }
    // The '\0' given at the end matches no grammar character, so callers need no end test of their
    // own.
    char peek() const { return atEnd() ? '\0' : *m_at; }

    bool consume(char c) {
        if (atEnd() || *m_at != c)
            return false;
        ++m_at;
        return true;
    }

    void skipSpace() {
        while (!atEnd() && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
            ++m_at;
    }

    // White space must already be skipped, and `out` must be a fresh value: the null branch sets
    // nothing, and the false branch sets only the kind.
    bool readValue(JsonValue& out, int depth) {
        switch (peek()) {
        case '{':
            // Only arrays and objects add to the depth. The outermost one is at depth 1, and
            // scalars inside it do not count.
            return readObject(out, depth + 1);
        case '[':
            return readArray(out, depth + 1);
        case '"':
            out.m_kind = JsonValue::Kind::String;
            return readString(out.m_text);
        case 't':
            out.m_kind = JsonValue::Kind::Bool;
            out.m_bool = true;
            return readWord("true");
        case 'f':
            out.m_kind = JsonValue::Kind::Bool;
            return readWord("false");
        case 'n':
            return readWord("null");
        default:
            // Any other byte lands here, including a stray ']' or the end of the input;
            // readNumber() refuses it for want of a digit.
            return readNumber(out);
        }
    }

    bool readObject(JsonValue& out, int depth) {
        // Bounds the recursion between readValue() and the two container functions, so deep
        // nesting is refused before it can exhaust the stack.
        if (depth > JsonValue::maximumDepth)
            return false;
        out.m_kind = JsonValue::Kind::Object;
        ++m_at; // '{'
        skipSpace();
        if (consume('}'))
            return true;
        // Once a comma is consumed another member must follow, so {"a":1,} fails at the '}' where
        // a quotation mark is needed.
        do {
            skipSpace();
            JsonValue::Member member;
            if (peek() != '"' || !readString(member.first))
                return false;
            skipSpace();
            if (!consume(':'))
                return false;
            skipSpace();
            if (!readValue(member.second, depth))
                return false;
            // Repeated keys are all kept, in document order; member() decides which one counts.
            out.m_members.append(std::move(member));
            skipSpace();
        } while (consume(','));
        return consume('}');
    }

    bool readArray(JsonValue& out, int depth) {
        if (depth > JsonValue::maximumDepth)
            return false;
        out.m_kind = JsonValue::Kind::Array;
        ++m_at; // '['
        skipSpace();
        if (consume(']'))
            return true;
        do {
            skipSpace();
            JsonValue element;
            // After a trailing comma, as in "[1,]", this call meets ']' and fails.
            if (!readValue(element, depth))
                return false;
            out.m_elements.append(std::move(element));
            skipSpace();
        } while (consume(','));
        return consume(']');
    }

    // Does not look past the word: in "nullx" the x is left over, and the caller rejects it where
    // it expects a comma, a closing sign or the end.
    bool readWord(const char* word) {
        for (; *word; ++word) {
            if (!consume(*word))
                return false;
        }
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as its literal text.
    bool readNumber(JsonValue& out) {
        const char* start = m_at;
        consume('-');
        // A leading 0 stands alone, so in "01" the 1 is left unread and the caller refuses it.
        if (!consume('0')) {
            if (!isDigit(peek()))
                return false;
            skipDigits();
        }
        if (consume('.')) {
            if (!isDigit(peek()))
                return false;
            skipDigits();
        }
        if (consume('e') || consume('E')) {
            // At most one sign is taken, and either may be absent, so the results need no check.
            if (!consume('+'))
                consume('-');
            if (!isDigit(peek()))
                return false;
            skipDigits();
        }
        out.m_kind = JsonValue::Kind::Number;
        // The text keeps what a double would lose: 9007199254740993 has no exact double. Only
        // ASCII bytes got this far, so Latin-1 is exact.
        out.m_text = QString::fromLatin1(start, m_at - start);
        return true;
    }

    void skipDigits() {
        while (isDigit(peek()))
            ++m_at;
    }

    // Appends without clearing, so `out` must start empty. The cursor must be on the opening
    // quotation mark. On failure `out` may hold part of the text.
    bool readString(QString& out) {
        ++m_at; // '"'
        while (!atEnd()) {
            const auto c = static_cast<unsigned char>(*m_at);
            if (c == '"') {
                ++m_at;
                return true;
            }
            // Raw control characters must be escaped in JSON, so a literal line break inside a
            // string is refused.
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (!readEscape(out))
                    return false;
            } else if (c < 0x80) {
                out.append(QLatin1Char(static_cast<char>(c)));
                ++m_at;
            } else if (!readUtf8Sequence(out)) {
                return false;
            }
        }
        return false;
    }

    bool readEscape(QString& out) {
        ++m_at; // '\'
        if (atEnd())
            return false;
        const char c = *m_at++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out.append(QLatin1Char(c));
            return true;
        case 'b':
            out.append(u'\b');
            return true;
        case 'f':
            out.append(u'\f');
            return true;
        case 'n':
            out.append(u'\n');
            return true;
        case 'r':
            out.append(u'\r');
            return true;
        case 't':
            out.append(u'\t');
            return true;
        case 'u':
            // The four digits, and a possible second escape, are still unread at this point.
            return readUnicodeEscape(out);
        default:
            return false;
        }
    }

    // After "\u": four hex digits; a surrogate must come as a high/low pair of escapes.
    bool readUnicodeEscape(QString& out) {
        char16_t unit = 0;
        if (!readHex4(unit))
            return false;
        // A low half without a high one before it stands for no character.
        if (QChar::isLowSurrogate(unit))
            return false;
        if (QChar::isHighSurrogate(unit)) {
            char16_t low = 0;
            // The tests run in order and stop at the first mismatch, so a high half followed by
            // plain text or by another high half fails before anything is appended.
            if (!consume('\\') || !consume('u') || !readHex4(low) || !QChar::isLowSurrogate(low))
                return false;
            out.append(QChar(unit));
            out.append(QChar(low));
            return true;
        }
        out.append(QChar(unit));
        return true;
    }

    bool readHex4(char16_t& unit) {
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = peek();
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            // Shifts in one hex digit at a time: "20AC" gives 2, 32, 522 and then 8364, which is
            // 0x20AC.
            unit = static_cast<char16_t>(unit * 16 + digit);
            ++m_at;
        }
        return true;
    }

    // One multi-byte UTF-8 sequence, shortest form only, no encoded surrogates, at most
    // U+10FFFF.
    bool readUtf8Sequence(QString& out) {
        const auto lead = static_cast<unsigned char>(*m_at);
        int length;
        // Most lead bytes allow 80 to BF as the second byte. The branches below tighten one bound
        // where the full range would admit an overlong form, a surrogate or a value above
        // U+10FFFF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        char32_t code;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            // Reached by a continuation byte without a lead, by C0 and C1, which could only start
            // overlong forms, and by F5 and above.
            return false;
        }
        // Keeps the reads of the following bytes inside the input when a sequence is cut short.
        if (m_end - m_at < length)
            return false;
        const auto second = static_cast<unsigned char>(m_at[1]);
        if (second < low || second > high)
            return false;
        for (int i = 1; i < length; ++i) {
            const auto c = static_cast<unsigned char>(m_at[i]);
            if (!isContinuation(c))
                return false;
            code = (code << 6) | (c & 0x3F);
        }
        m_at += length;
        // QString holds UTF-16, so a code point from 0x10000 up takes two units: F0 9F 98 80
        // decodes to 0x1F600 and is stored as D83D DE00.
        if (QChar::requiresSurrogates(code)) {
            out.append(QChar(QChar::highSurrogate(code)));
            out.append(QChar(QChar::lowSurrogate(code)));
        } else {
            out.append(QChar(static_cast<char16_t>(code)));
        }
        return true;
    }

    const char* m_at;
    const char* m_end;
};

// `error` is written only on failure and keeps its old content on success.
std::optional<JsonValue> JsonValue::parse(const QByteArray& utf8, QString* error) {
    std::optional<JsonValue> value = JsonParser(utf8).document();
    if (!value && error)
        *error = formatError();
    return value;
}

const JsonValue* JsonValue::member(const QString& key) const {
    // Searching from the back lets the last of several equal keys win: {"a":1,"a":2} gives 2. A
    // member whose value is null is still found, so only an absent key gives nullptr. The pointer
    // refers to an entry of this value's own list.
    for (auto it = m_members.crbegin(); it != m_members.crend(); ++it) {
        if (it->first == key)
            return &it->second;
    }
    return nullptr;
}

std::optional<qint64> JsonValue::toExactInt64() const {
    if (m_kind != Kind::Number)
        return std::nullopt;
    // The literal is digits × 10^scale. Collect the digits of the integer and fraction parts,
    // and the exponent (saturated: any larger one is out of range or fractional anyway).
    const QByteArray literal = m_text.toLatin1();
    // The loops below need no end test, because QByteArray closes its data with a '\0' that is
    // neither a digit nor a sign.
    const char* at = literal.constData();
    const bool negative = *at == '-';
    if (negative)
        ++at;
    std::string digits;
    qint64 scale = 0;
    for (; isDigit(*at); ++at)
        digits += *at;
    if (*at == '.') {
        for (++at; isDigit(*at); ++at) {
            digits += *at;
            --scale;
        }
    }
    if (*at == 'e' || *at == 'E') {
        ++at;
        const bool negativeExponent = *at == '-';
        if (*at == '-' || *at == '+')
            ++at;
        // The cap leaves room for the next step of times ten plus a digit in qint64, so an
        // exponent of any length cannot overflow.
        constexpr qint64 exponentLimit = qint64(1) << 48;
        qint64 exponent = 0;
        for (; isDigit(*at); ++at)
            exponent = std::min(exponent * 10 + (*at - '0'), exponentLimit);
        scale += negativeExponent ? -exponent : exponent;
    }

    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.empty())
        return 0; // zero in any notation, "-0" included
    // For "2.50" the digits "250" shrink to "25" and the scale rises from -2 to -1, so a fraction
    // remains and there is no result; "2.00" ends as "2" with scale 0.
    const std::size_t significant = digits.find_last_not_of('0') + 1;
    scale += static_cast<qint64>(digits.size() - significant);
    digits.resize(significant);
    if (scale < 0)
        return std::nullopt; // a non-zero fraction remains
    // "1e19" counts as 1 + 19 = 20 digits and is refused here; the largest qint64 has 19.
    if (static_cast<qint64>(digits.size()) + scale > 19)
        return std::nullopt;

    quint64 magnitude = 0; // at most 19 decimal digits: fits
    for (char c : digits)
        magnitude = magnitude * 10 + static_cast<quint64>(c - '0');
    for (qint64 i = 0; i < scale; ++i)
        magnitude *= 10;
    // A 19-digit number can still be too large, so the exact limit is compared as well, with one
    // more allowed on the negative side.
    const quint64 limit = quint64(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0);
    if (magnitude > limit)
        return std::nullopt;
    // The subtraction wraps in unsigned arithmetic, so the lowest qint64 comes out without a
    // signed overflow.
    return negative ? static_cast<qint64>(0 - magnitude) : static_cast<qint64>(magnitude);
}
