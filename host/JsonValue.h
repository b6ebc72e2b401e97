#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

/// One JSON value (RFC 8259), read strictly. Numbers keep their literal text, so integers are
/// exact over the whole signed 64-bit range. Values are plain and copied freely.
class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    /// One object member: its key and its value.
    using Member = std::pair<QString, JsonValue>;

    /// Nesting deeper than this many arrays and objects is rejected by parse().
    static constexpr int maximumDepth = 512;

    /// The null value.
    JsonValue() = default;

    /// Reads one complete document encoded in UTF-8: one value with only JSON white space
    /// around it. On failure returns nullopt and, when `error` is given, a short account of it.
    static std::optional<JsonValue> parse(const QByteArray& utf8, QString* error = nullptr);

    Kind kind() const { return m_kind; }
    bool isNull() const { return m_kind == Kind::Null; }
    bool isBool() const { return m_kind == Kind::Bool; }
    bool isNumber() const { return m_kind == Kind::Number; }
    bool isString() const { return m_kind == Kind::String; }
    bool isArray() const { return m_kind == Kind::Array; }
    bool isObject() const { return m_kind == Kind::Object; }

    /// The boolean; false for any other kind.
    bool toBool() const { return m_kind == Kind::Bool && m_bool; }
    /// The text of a string; empty for any other kind.
    QString toString() const { return m_kind == Kind::String ? m_text : QString(); }
    /// The literal of a number as it appeared in the document; empty for any other kind.
    QString numberText() const { return m_kind == Kind::Number ? m_text : QString(); }
    /// The exact value of a number that is an integer in the signed 64-bit range, whatever its
    /// notation ("100", "1.0", "1e2", "-0"); nullopt for a fraction, a value out of range or
    /// any other kind.
    std::optional<qint64> toExactInt64() const;

    /// The elements of an array, in order; empty for any other kind.
    const QList<JsonValue>& elements() const { return m_elements; }
    /// The members of an object in document order, repeated keys included; empty for any
    /// other kind.
    const QList<Member>& members() const { return m_members; }
    /// The value of the member named `key`, or nullptr when there is none or this is not an
    /// object. When a key is repeated, the last occurrence wins. A member whose value is
    /// null is present here: test isNull() on the result where null means absent.
    const JsonValue* member(const QString& key) const;

private:
    friend class JsonParser;

    Kind m_kind = Kind::Null;
    bool m_bool = false;
    QString m_text; // a string's text or a number's literal
    QList<JsonValue> m_elements;
    QList<Member> m_members;
};
