#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

/// Reads one JSON document (RFC 8259) strictly, front to back, without building it: the
/// caller takes each value in turn as what it expects and skips the rest, and a skipped value
/// costs no memory whatever its size. Numbers come as their literal text, so integers can be
/// taken exactly over the whole signed 64-bit range.
///
/// The first break of the grammar fails the reader for good: every later call returns
/// false or nullopt, and failed() tells.
class JsonReader {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object, Invalid };

    /// Nesting deeper than this many arrays and objects fails the reader.
    static constexpr int maximumDepth = 512;

    /// `utf8` must outlive the reader.
    explicit JsonReader(QByteArrayView utf8);

    bool failed() const { return m_failed; }

    /// The kind of the next value; Invalid where none can start (nothing is consumed).
    Kind peek();

    bool readNull();
    std::optional<bool> readBool();
    std::optional<QString> readString();
    /// The literal of a number, as it stands in the document.
    std::optional<QByteArrayView> readNumber();
    /// Reads over the next value, checking it all.
    bool skipValue();

    /// Enters an object. Then nextMember() gives each key, after which exactly one value must
    /// be read or skipped; it returns false at the closing brace (or on failure).
    bool beginObject();
    bool nextMember(QString& key);
    /// Enters an array. Then nextElement() returns true before each element, which must be
    /// read or skipped, and false at the closing bracket (or on failure).
    bool beginArray();
    bool nextElement();

    /// Whether only white space is left. A document must end so.
    bool atEnd();

    /// The exact value of a number literal that is an integer in the signed 64-bit range,
    /// whatever its notation ("100", "1.0", "1e2", "-0"); nullopt for a fraction or a value
    /// out of range.
    static std::optional<qint64> exactInt64(QByteArrayView literal);

private:
    bool fail();
    bool atByteEnd() const { return m_at == m_end; }
    char current() const { return atByteEnd() ? '\0' : *m_at; }
    bool consume(char c);
    void skipSpace();
    bool enter(char open);
    bool next(char close);
    bool readWord(const char* word);
    bool scanNumber();
    void skipDigits();
    bool scanString(QString* out);
    bool scanEscape(QString* out);
    bool scanUnicodeEscape(QString* out);
    bool readHex4(char16_t& unit);
    bool scanUtf8Sequence(QString* out);

    const char* m_at;
    const char* m_end;
    bool m_failed = false;
    /// For each open array or object: whether its first entry is still to come.
    QList<bool> m_awaitingFirst;
};
