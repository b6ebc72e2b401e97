/*
 * Reads strict JSON from UTF-8 bytes in place, moving one pointer forward; the caller peeks at the
 * kind of the next value, then reads or skips it. Open arrays and objects are tracked on a stack
 * that decides where a comma is due. After beginObject() or beginArray(), the caller asks for the
 * next entry until the answer is false and must consume exactly one value after each true. The
 * first error is final: fail() sets a flag and moves to the end of the input, so loops over
 * entries run out by themselves.
 */
#include "core/JsonReader.h"

#include <algorithm>
#include <limits>
#include <string>

namespace {
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}
} // namespace

JsonReader::JsonReader(QByteArrayView utf8)
    : m_at(utf8.data())
    , m_end(utf8.data() + utf8.size()) {}

// Returns false so that callers can write `return fail()`.
bool JsonReader::fail() {
    m_failed = true;
    m_at = m_end;
    return false;
}

// Leaves the position alone on a mismatch, so alternatives can be tried one after another.
bool JsonReader::consume(char c) {
    if (atByteEnd() || *m_at != c)
        return false;
    ++m_at;
    return true;
}

void JsonReader::skipSpace() {
    while (!atByteEnd() && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
        ++m_at;
}

// Judges by the first byte only: “txt” peeks as Bool and fails when it is read. It also skips
// white space, and the readers rely on then standing at the value's first byte.
JsonReader::Kind JsonReader::peek() {
    if (m_failed)
        return Kind::Invalid;
    skipSpace();
    switch (current()) {
    case '{':
        return Kind::Object;
    case '[':
        return Kind::Array;
    case '"':
        return Kind::String;
    case 't':
    case 'f':
        return Kind::Bool;
    case 'n':
        return Kind::Null;
    default:
        return current() == '-' || isDigit(current()) ? Kind::Number : Kind::Invalid;
    }
}

// A value of another kind gives false without failing the reader, unlike readBool(), readString()
// and readNumber(); a misspelt word after “n” does fail it.
bool JsonReader::readNull() {
    return peek() == Kind::Null && readWord("null");
}

std::optional<bool> JsonReader::readBool() {
    if (peek() != Kind::Bool)
        return fail(), std::nullopt;
    const bool value = current() == 't';
    if (!readWord(value ? "true" : "false"))
        return std::nullopt;
    return value;
}

std::optional<QString> JsonReader::readString() {
    if (peek() != Kind::String)
        return fail(), std::nullopt;
    QString text;
    if (!scanString(&text))
        return std::nullopt;
    return text;
}

std::optional<QByteArrayView> JsonReader::readNumber() {
    if (peek() != Kind::Number)
        return fail(), std::nullopt;
    const char* start = m_at;
    if (!scanNumber())
        return std::nullopt;
    // The view points into the input, so it is good only as long as the caller's bytes are.
    return QByteArrayView(start, m_at - start);
}

// Checks a skipped value as strictly as one that is read. Nested values recurse, and the depth
// limit in enter() keeps that recursion bounded.
bool JsonReader::skipValue() {
    switch (peek()) {
    case Kind::Null:
        return readNull();
    case Kind::Bool:
        return readBool().has_value();
    case Kind::Number:
        return scanNumber();
    case Kind::String:
        // Without an output string, escapes and UTF-8 are still checked but no text is built.
        return scanString(nullptr);
    case Kind::Array:
        if (!beginArray())
            return false;
        while (nextElement()) {
            if (!skipValue())
                return false;
        }
        // nextElement() returns false at the closing bracket and on failure alike; the flag tells
        // which.
        return !m_failed;
    case Kind::Object: {
        if (!beginObject())
            return false;
        QString key;
        while (nextMember(key)) {
            if (!skipValue())
                return false;
        }
        return !m_failed;
    }
    case Kind::Invalid:
        break;
    }
    return fail();
}

bool JsonReader::enter(char open) {
    skipSpace();
    if (m_failed || !consume(open) || m_awaitingFirst.size() >= maximumDepth)
        return fail();
    // One flag for each open array or object: true until its first entry, which no comma may
    // precede.
    m_awaitingFirst.append(true);
    return true;
}

// Before each entry of the innermost array or object: true when one follows, false after
// its closing sign. What follows a comma must be an entry; reading it fails otherwise, which
// rejects a trailing comma.
bool JsonReader::next(char close) {
    if (m_failed || m_awaitingFirst.isEmpty())
        return fail();
    skipSpace();
    if (consume(close)) {
        // Makes the enclosing container's flag the current one again.
        m_awaitingFirst.removeLast();
        return false;
    }
    // In [1,2] the first call finds the flag true and wants no comma, the second takes the comma,
    // and the third meets the bracket above.
    if (!m_awaitingFirst.last() && !consume(','))
        return fail();
    m_awaitingFirst.last() = false;
    skipSpace();
    return true;
}

bool JsonReader::beginObject() {
    return enter('{');
}

bool JsonReader::nextMember(QString& key) {
    if (!next('}'))
        return false;
    key.clear();
    // A trailing comma in an object fails here, because “}” is no quotation mark.
    if (current() != '"' || !scanString(&key))
        return fail();
    skipSpace();
    return consume(':') || fail();
}

bool JsonReader::beginArray() {
    return enter('[');
}

bool JsonReader::nextElement() {
    return next(']');
}

// False after a failure, although fail() has moved the position to the end; a broken document must
// not pass for one read completely.
bool JsonReader::atEnd() {
    if (m_failed)
        return false;
    skipSpace();
    return atByteEnd();
}

// Does not look at what follows the word: in “nullx” the “x” is left for next() or atEnd() to
// reject.
bool JsonReader::readWord(const char* word) {
    for (; *word; ++word) {
        if (!consume(*word))
            return fail();
    }
    return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool JsonReader::scanNumber() {
    consume('-');
    // After a leading zero no more digits are taken, so “012” ends at the 0 and the 1 is then
    // refused as neither comma nor closing sign.
    if (!consume('0')) {
        if (!isDigit(current()))
            return fail();
        skipDigits();
    }
    if (consume('.')) {
        if (!isDigit(current()))
            return fail();
        skipDigits();
    }
    if (consume('e') || consume('E')) {
        if (!consume('+'))
            consume('-');
        if (!isDigit(current()))
            return fail();
        skipDigits();
    }
    return true;
}

void JsonReader::skipDigits() {
    while (isDigit(current()))
        ++m_at;
}

// From the opening quotation mark; appends the text to `out` unless it is null.
bool JsonReader::scanString(QString* out) {
    // Callers have made sure that the position is at the quotation mark.
    ++m_at; // '"'
    while (!atByteEnd()) {
        // A run of plain ASCII goes in at once.
        const char* run = m_at;
        while (!atByteEnd()) {
            const auto c = static_cast<unsigned char>(*m_at);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
                break;
            ++m_at;
        }
        // The run holds only bytes below 0x80, which mean the same in Latin-1 and UTF-8.
        if (out && m_at != run)
            out->append(QLatin1StringView(run, m_at - run));
        if (atByteEnd())
            break;
        const auto c = static_cast<unsigned char>(*m_at);
        if (c == '"') {
            ++m_at;
            return true;
        }
        // JSON allows control characters in a string only as escapes.
        if (c < 0x20)
            return fail();
        if (c == '\\') {
            if (!scanEscape(out))
                return false;
        } else if (!scanUtf8Sequence(out)) {
            return false;
        }
    }
    // The input ended before the closing quotation mark.
    return fail();
}

bool JsonReader::scanEscape(QString* out) {
    ++m_at; // '\'
    if (atByteEnd())
        return fail();
    const char c = *m_at++;
    char16_t unit;
    switch (c) {
    case '"':
    case '\\':
    case '/':
        unit = char16_t(c);
        break;
    case 'b':
        unit = u'\b';
        break;
    case 'f':
        unit = u'\f';
        break;
    case 'n':
        unit = u'\n';
        break;
    case 'r':
        unit = u'\r';
        break;
    case 't':
        unit = u'\t';
        break;
    case 'u':
        return scanUnicodeEscape(out);
    default:
        return fail();
    }
    if (out)
        out->append(QChar(unit));
    return true;
}

// After "\u": four hex digits; a surrogate must come as a high/low pair of escapes.
bool JsonReader::scanUnicodeEscape(QString* out) {
    char16_t unit = 0;
    if (!readHex4(unit) || QChar::isLowSurrogate(unit))
        return fail();
    if (QChar::isHighSurrogate(unit)) {
        char16_t low = 0;
        if (!consume('\\') || !consume('u') || !readHex4(low) || !QChar::isLowSurrogate(low))
            return fail();
        if (out) {
            out->append(QChar(unit));
            out->append(QChar(low));
        }
        return true;
    }
    if (out)
        out->append(QChar(unit));
    return true;
}

// Returns false without failing the reader, which is left to the caller.
bool JsonReader::readHex4(char16_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = current();
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        unit = static_cast<char16_t>(unit * 16 + digit);
        ++m_at;
    }
    return true;
}

// One multi-byte UTF-8 sequence, shortest form only, no encoded surrogates, at most U+10FFFF.
bool JsonReader::scanUtf8Sequence(QString* out) {
    const auto lead = static_cast<unsigned char>(*m_at);
    int length;
    // Bounds for the second byte, narrowed below for the lead bytes where the full range would
    // admit forbidden codes.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t code;
    // 0xC0 and 0xC1 could only begin overlong forms, and 0x80 to 0xBF never begin a sequence.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        // The narrowed bounds start E0 at U+0800, end ED at U+D7FF just before the surrogates,
        // start F0 at U+10000 and end F4 at U+10FFFF.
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
        return fail();
    }
    // Must come before the following bytes are read, or a sequence cut off by the end would be
    // read past it.
    if (m_end - m_at < length)
        return fail();
    const auto second = static_cast<unsigned char>(m_at[1]);
    if (second < low || second > high)
        return fail();
    for (int i = 1; i < length; ++i) {
        const auto c = static_cast<unsigned char>(m_at[i]);
        if (!isContinuation(c))
            return fail();
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 × 64 + 41 = 0xE9.
        code = (code << 6) | (c & 0x3F);
    }
    m_at += length;
    if (!out)
        return true;
    if (QChar::requiresSurrogates(code)) {
        out->append(QChar(QChar::highSurrogate(code)));
        out->append(QChar(QChar::lowSurrogate(code)));
    } else {
        out->append(QChar(static_cast<char16_t>(code)));
    }
    return true;
}

// Expects a literal that readNumber() has accepted, as its form is not checked again. Working on
// digits instead of a double keeps all 19 digits exact. For 1.50e3 the digits are 150 and the
// scale is -2 + 3 = 1; dropping the last zero gives 15 and scale 2, so 1500.
std::optional<qint64> JsonReader::exactInt64(QByteArrayView literal) {
    // The literal is digits × 10^scale. Collect the digits of the integer and fraction parts,
    // and the exponent (saturated: any larger one is out of range or fractional anyway).
    const char* at = literal.data();
    const char* end = at + literal.size();
    auto digitAt = [&] { return at != end && isDigit(*at); };
    const bool negative = at != end && *at == '-';
    if (negative)
        ++at;
    std::string digits;
    qint64 scale = 0;
    for (; digitAt(); ++at)
        digits += *at;
    if (at != end && *at == '.') {
        for (++at; digitAt(); ++at) {
            digits += *at;
            --scale;
        }
    }
    if (at != end && (*at == 'e' || *at == 'E')) {
        ++at;
        const bool negativeExponent = at != end && *at == '-';
        if (at != end && (*at == '-' || *at == '+'))
            ++at;
        constexpr qint64 exponentLimit = qint64(1) << 48;
        qint64 exponent = 0;
        // Capped after each digit, so the multiplication cannot overflow however long the exponent
        // is.
        for (; digitAt(); ++at)
            exponent = std::min(exponent * 10 + (*at - '0'), exponentLimit);
        scale += negativeExponent ? -exponent : exponent;
    }

    // With zeros only, nothing is found and the whole string is erased.
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.empty())
        return 0; // zero in any notation, "-0" included
    const std::size_t significant = digits.find_last_not_of('0') + 1;
    // Zeros dropped from the end move into the scale, so 2.0 becomes 2 with scale 0 and is not
    // taken for a fraction.
    scale += static_cast<qint64>(digits.size() - significant);
    digits.resize(significant);
    if (scale < 0)
        return std::nullopt; // a non-zero fraction remains
    // The first digit is not zero, so this sum is the number's exact length; the largest qint64
    // has 19 digits. The check also keeps the scaling loop below short.
    if (static_cast<qint64>(digits.size()) + scale > 19)
        return std::nullopt;

    quint64 magnitude = 0; // at most 19 decimal digits: fits
    for (char c : digits)
        magnitude = magnitude * 10 + static_cast<quint64>(c - '0');
    for (qint64 i = 0; i < scale; ++i)
        magnitude *= 10;
    // The negative range reaches one further, so -9223372036854775808 is accepted and its positive
    // counterpart is not.
    const quint64 limit = quint64(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0);
    if (magnitude > limit)
        return std::nullopt;
    // Negated while unsigned, because the magnitude of the smallest qint64 does not fit the signed
    // type.
    return negative ? static_cast<qint64>(0 - magnitude) : static_cast<qint64>(magnitude);
}
