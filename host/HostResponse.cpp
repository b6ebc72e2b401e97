/*
 * Converts the host's reply from JSON to HostResponse and back. Reading goes from decode() through
 * JsonValue to one ReplyReader, whose converters check the type of each member and whose shared
 * m_error keeps the first failure, so a reply is accepted whole or not at all. Members it does not
 * ask for are ignored. Writing uses nested ObjectWriters that append to one byte array, so the
 * scope of each writer decides where its object ends.
 */
#include "HostResponse.h"

#include "JsonValue.h"

namespace {
// Reported for a required member that is missing or null; a wrong type gives the format error
// below.
QString missingError() {
    return QStringLiteral("The data couldn’t be read because it is missing.");
}
QString formatError() {
    return QStringLiteral("The data couldn’t be read because it isn’t in the correct format.");
}

// Converters from a present, non-null value; nullopt when it has the wrong JSON type.
std::optional<bool> asBool(const JsonValue& value) {
    return value.isBool() ? std::optional(value.toBool()) : std::nullopt;
}

std::optional<QString> asString(const JsonValue& value) {
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

std::optional<qint64> asInteger(const JsonValue& value) {
    // The notation does not matter: 8080 and 8.08e3 both give 8080, while 80.5 gives nullopt and
    // so a format error.
    return value.toExactInt64();
}

std::optional<QStringList> asStrings(const JsonValue& value) {
    if (!value.isArray())
        return std::nullopt;
    QStringList strings;
    for (const JsonValue& element : value.elements()) {
        // One wrong element rejects the whole list: ["main", 7] does not become a list of one. An
        // empty array gives an empty list, which differs from an absent one.
        if (!element.isString())
            return std::nullopt;
        strings << element.toString();
    }
    return strings;
}

/// Reads the members of a reply and keeps the first failure; later reads after a failure are
/// harmless and their results are discarded.
class ReplyReader {
public:
    std::optional<HostResponse> response(const JsonValue& value) {
        if (!value.isObject())
            return fail(formatError());
        HostResponse response;
        // The fallback only lets reading go on; when `ok` was missing or wrong, the m_error test
        // below discards the response.
        response.ok = required(value, QStringLiteral("ok"), asBool).value_or(false);
        response.message = optional(value, QStringLiteral("message"), asString);
        response.running = optional(value, QStringLiteral("running"), asBool);
        response.port = optional(value, QStringLiteral("port"), asInteger);
        // A lambda, because jobList() needs this reader to record which failure came first.
        response.jobs = optional(value, QStringLiteral("jobs"),
                                 [this](const JsonValue& jobs) { return jobList(jobs); });
        response.branches = optional(value, QStringLiteral("branches"), asStrings);
        if (!m_error.isEmpty())
            return std::nullopt;
        return response;
    }

    QString error() const { return m_error; }

private:
    std::optional<QList<HostJob>> jobList(const JsonValue& value) {
        if (!value.isArray())
            return std::nullopt;
        QList<HostJob> jobs;
        for (const JsonValue& element : value.elements()) {
            // When a job lacks "id", job() records the missing error; the format error that
            // optional() adds for the list comes later and is dropped.
            std::optional<HostJob> job = this->job(element);
            if (!job)
                return std::nullopt;
            jobs << *job;
        }
        return jobs;
    }

    std::optional<HostJob> job(const JsonValue& value) {
        if (!value.isObject())
            return std::nullopt;
        HostJob job;
        job.id = required(value, QStringLiteral("id"), asString).value_or(QString());
        job.teammate = required(value, QStringLiteral("teammate"), asString).value_or(QString());
        job.branch = required(value, QStringLiteral("branch"), asString).value_or(QString());
        job.state = required(value, QStringLiteral("state"), asString).value_or(QString());
        job.position = optional(value, QStringLiteral("position"), asInteger);
        job.port = optional(value, QStringLiteral("port"), asInteger);
        job.message = optional(value, QStringLiteral("message"), asString);
        job.started = optional(value, QStringLiteral("started"), asInteger);
        // m_error belongs to the whole reply, so a failure in an earlier member also ends the job
        // here. That loses nothing, as the reply is already rejected.
        if (!m_error.isEmpty())
            return std::nullopt;
        return job;
    }

    // A member that is missing or null is absent; a present one must convert.
    template <typename Convert>
    auto optional(const JsonValue& object, const QString& key, Convert convert)
        -> decltype(convert(object)) {
        const JsonValue* value = object.member(key);
        // Absent and wrong both return nullopt; only m_error tells them apart.
        if (!value || value->isNull())
            return std::nullopt;
        auto converted = convert(*value);
        if (!converted)
            fail(formatError());
        return converted;
    }

    template <typename Convert>
    auto required(const JsonValue& object, const QString& key, Convert convert)
        -> decltype(convert(object)) {
        const JsonValue* value = object.member(key);
        if (!value || value->isNull()) {
            fail(missingError());
            return std::nullopt;
        }
        // The member is known to be present, so optional() can only convert it or report a wrong
        // type.
        return optional(object, key, convert);
    }

    // Returning nullopt_t lets a function with any optional result type write `return fail(...)`.
    std::nullopt_t fail(const QString& text) {
        if (m_error.isEmpty())
            m_error = text;
        return std::nullopt;
    }

    QString m_error;
};

// A JSON string literal in UTF-8. A lone surrogate, which no decoded text contains, is written
// as "?" so that the output stays valid.
void appendString(QByteArray& out, const QString& text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // Working on bytes is enough: the escaped characters are ASCII, and UTF-8 uses only bytes from
    // 0x80 up inside longer characters.
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

/// Writes one object's members in call order, leaving absent optional ones out; the closing
/// brace follows when the writer goes out of scope.
class ObjectWriter {
public:
    // Keeps a reference, so the byte array must outlive the writer.
    explicit ObjectWriter(QByteArray& out)
        : m_out(out) {
        m_out += '{';
    }
    ~ObjectWriter() { m_out += '}'; }

    // A plain char pointer passed as the value would choose this overload and be written as true,
    // so texts must be passed as QString.
    void write(const char* key, bool value) { name(key) += value ? "true" : "false"; }
    void write(const char* key, qint64 value) { name(key) += QByteArray::number(value); }
    void write(const char* key, const QString& value) { appendString(name(key), value); }

    void write(const char* key, const QStringList& values) {
        QByteArray& out = name(key);
        out += '[';
        for (qsizetype i = 0; i < values.size(); ++i) {
            if (i > 0)
                out += ',';
            appendString(out, values[i]);
        }
        out += ']';
    }

    void write(const char* key, const QList<HostJob>& jobs) {
        QByteArray& out = name(key);
        out += '[';
        for (qsizetype i = 0; i < jobs.size(); ++i) {
            if (i > 0)
                out += ',';
            const HostJob& job = jobs[i];
            // Destroyed at the end of each pass, so its brace is written before the next comma or
            // the closing bracket: two jobs give [{...},{...}].
            ObjectWriter member(out);
            member.write("id", job.id);
            member.write("teammate", job.teammate);
            member.write("branch", job.branch);
            member.write("state", job.state);
            member.write("position", job.position);
            member.write("port", job.port);
            member.write("message", job.message);
            member.write("started", job.started);
        }
        out += ']';
    }

    template <typename T> void write(const char* key, const std::optional<T>& value) {
        // Only an absent value is skipped; a present false, 0 or empty list is written.
        if (value)
            write(key, *value);
    }

private:
    QByteArray& name(const char* key) {
        // The comma goes in front of every member but the first, so skipped members leave no stray
        // one. The key is not escaped and must need no escaping.
        if (!m_empty)
            m_out += ',';
        m_empty = false;
        m_out += '"';
        m_out += key;
        m_out += "\":";
        return m_out;
    }

    QByteArray& m_out;
    bool m_empty = true;
};
} // namespace

std::optional<HostResponse> HostResponse::decode(const QByteArray& document, QString* error) {
    // parse() fills `error` for bad syntax, fromJson() for a wrong shape.
    const std::optional<JsonValue> value = JsonValue::parse(document, error);
    if (!value)
        return std::nullopt;
    return fromJson(*value, error);
}

std::optional<HostResponse> HostResponse::fromJson(const JsonValue& value, QString* error) {
    ReplyReader reader;
    std::optional<HostResponse> response = reader.response(value);
    // On success `error` is left as it was.
    if (!response && error)
        *error = reader.error();
    return response;
}

QByteArray HostResponse::toCompactJson() const {
    QByteArray out;
    {
        // The inner block destroys the writer before the return; otherwise the result could be
        // moved out before the closing brace was added.
        ObjectWriter object(out);
        object.write("ok", ok);
        object.write("message", message);
        object.write("running", running);
        object.write("port", port);
        object.write("jobs", jobs);
        object.write("branches", branches);
    }
    return out;
}
