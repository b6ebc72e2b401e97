/*
 * Turns the host's JSON reply into a HostResponse and back. Decoding is one forward pass:
 * decodeDocument() sets a JsonReader on the bytes, MemberReader collects the known members, each
 * as a value or a failure, and Checker judges them once the object is closed. A value of the wrong
 * shape is stepped over and the pass goes on, whereas a syntax error stops the reader and
 * overrules every other failure. Encoding appends straight to one byte array through nested
 * ObjectWriters.
 */
#include "core/HostResponse.h"

#include "core/JsonReader.h"

namespace {
QString missingError() {
    return QStringLiteral("The data couldn’t be read because it is missing.");
}
QString formatError() {
    return QStringLiteral("The data couldn’t be read because it isn’t in the correct format.");
}

/// One member of an object as the reader met it. When a key is repeated, the last occurrence
/// counts, as if the earlier ones were not there.
template <typename T> struct Member {
    // Both fields empty means absent or null; take() never leaves both set.
    std::optional<T> value; // present and not null
    QString failure;        // present, but not of the expected shape
};

/// Takes the value at the reader's position for a member of type T: null reads as absent,
/// anything of another shape as a failure. Values of another shape are skipped unbuilt.
class MemberReader {
public:
    explicit MemberReader(JsonReader& reader)
        : m_reader(reader) {}

    // `read` must consume exactly one value even when it refuses it, because the next nextMember()
    // call goes on from where it stops. It may put a precise account into its argument; if it
    // leaves that empty, the format error stands in.
    template <typename T, typename Read> void take(Member<T>& member, Read read) {
        // Drops what an earlier occurrence left, its failure included: {"ok":1,"ok":true} decodes
        // as true.
        member = {};
        if (m_reader.peek() == JsonReader::Kind::Null) {
            m_reader.readNull();
            return;
        }
        QString failure;
        std::optional<T> value = read(failure);
        if (value)
            member.value = std::move(value);
        else
            member.failure = failure.isEmpty() ? formatError() : failure;
    }

    // The unused parameter gives all readers the one signature that take() calls.
    std::optional<bool> boolean(QString&) {
        if (m_reader.peek() != JsonReader::Kind::Bool)
            return skip();
        return m_reader.readBool();
    }

    std::optional<QString> string(QString&) {
        if (m_reader.peek() != JsonReader::Kind::String)
            return skip();
        return m_reader.readString();
    }

    // Any notation of a whole number within qint64 will do: 8080, 8080.0 and 8.08e3 all give 8080,
    // while 80.5 and 1e30 give nothing and become a format failure.
    std::optional<qint64> integer(QString&) {
        if (m_reader.peek() != JsonReader::Kind::Number)
            return skip();
        const std::optional<QByteArrayView> literal = m_reader.readNumber();
        return literal ? JsonReader::exactInt64(*literal) : std::nullopt;
    }

    std::optional<QStringList> strings(QString&) {
        if (m_reader.peek() != JsonReader::Kind::Array)
            return skip();
        m_reader.beginArray();
        QStringList strings;
        bool ok = true;
        // Runs on to the closing bracket after a bad element too, since the reader must stand
        // behind the array on return.
        while (m_reader.nextElement()) {
            if (ok && m_reader.peek() == JsonReader::Kind::String) {
                // The empty fallback never gets out: a string that cannot be read has failed the
                // reader, and decodeDocument() then rejects the whole document.
                strings << m_reader.readString().value_or(QString());
            } else {
                // A null element counts as bad here, unlike a null member: ["main",null] fails as
                // a whole.
                ok = false;
                m_reader.skipValue();
            }
        }
        if (!ok)
            return std::nullopt;
        return strings;
    }

    // `failure` must come in empty, as take() passes it. Once a job has set it, it also serves as
    // the sign that the list is lost.
    std::optional<QList<HostJob>> jobs(QString& failure) {
        if (m_reader.peek() != JsonReader::Kind::Array)
            return skip();
        m_reader.beginArray();
        QList<HostJob> jobs;
        while (m_reader.nextElement()) {
            // After one bad job the others are only checked.
            if (!failure.isEmpty()) {
                m_reader.skipValue();
                continue;
            }
            // job() leaves `failure` empty when the element is no object or the reader broke off,
            // so the format error is filled in here; otherwise its own account, such as a missing
            // id, is kept.
            if (std::optional<HostJob> job = this->job(failure))
                jobs << std::move(*job);
            else if (failure.isEmpty())
                failure = formatError();
        }
        // One bad job costs the whole list, and with it the whole response, since `jobs` is judged
        // by optional().
        if (!failure.isEmpty())
            return std::nullopt;
        return jobs;
    }

    // Members are only collected in the loop and judged after it, so the failure reported follows
    // the order of the checks below, not the order in the document.
    std::optional<HostResponse> response(QString& failure) {
        if (m_reader.peek() != JsonReader::Kind::Object)
            return skip();
        Member<bool> ok, running;
        Member<QString> message;
        Member<qint64> port, slots;
        Member<QString> log, label, appName;
        Member<QList<HostJob>> jobs;
        Member<QStringList> branches;
        m_reader.beginObject();
        QString key;
        while (m_reader.nextMember(key)) {
            if (key == u"ok")
                take(ok, [this](QString& f) { return boolean(f); });
            else if (key == u"message")
                take(message, [this](QString& f) { return string(f); });
            else if (key == u"running")
                take(running, [this](QString& f) { return boolean(f); });
            else if (key == u"port")
                take(port, [this](QString& f) { return integer(f); });
            else if (key == u"jobs")
                take(jobs, [this](QString& f) { return this->jobs(f); });
            else if (key == u"branches")
                take(branches, [this](QString& f) { return strings(f); });
            else if (key == u"slots")
                take(slots, [this](QString& f) { return integer(f); });
            else if (key == u"log")
                take(log, [this](QString& f) { return string(f); });
            else if (key == u"label")
                take(label, [this](QString& f) { return string(f); });
            else if (key == u"appName")
                take(appName, [this](QString& f) { return string(f); });
            else
                m_reader.skipValue();
        }
        // nextMember() returns false on a syntax error as well as at the closing brace. After an
        // error the members are incomplete, and judging them could call one missing that was
        // merely not reached.
        if (m_reader.failed())
            return std::nullopt;

        HostResponse response;
        Checker check(failure);
        // The false is only a filler: when `ok` is missing or misshapen, `failure` is set and the
        // response is dropped. With `ok` missing and `port` a string, the missing member is
        // reported, as it is judged first.
        response.ok = check.required(ok).value_or(false);
        response.message = check.optional(message);
        response.running = check.optional(running);
        response.port = check.optional(port);
        response.jobs = check.optional(jobs);
        response.branches = check.optional(branches);
        // From here on a wrong shape is forgiven: {"ok":true,"slots":"two"} decodes with `slots`
        // empty, whereas "port":"two" fails the response.
        response.slots = check.extension(slots);
        response.log = check.extension(log);
        response.label = check.extension(label);
        response.appName = check.extension(appName);
        if (!failure.isEmpty())
            return std::nullopt;
        return response;
    }

private:
    /// Judges the members in the order of the record and keeps the first failure.
    class Checker {
    public:
        // Writes into the caller's string, which must be empty at the start, or no failure found
        // here would be recorded.
        explicit Checker(QString& failure)
            : m_failure(failure) {}

        template <typename T> std::optional<T> optional(const Member<T>& member) {
            if (!member.failure.isEmpty() && m_failure.isEmpty())
                m_failure = member.failure;
            return member.value;
        }
        /// Members that only our own host tool sends: one of another shape reads as absent, as
        /// it would for a client that does not know the member at all.
        template <typename T> std::optional<T> extension(const Member<T>& member) {
            return member.value;
        }
        // Null counts as missing, for take() reads it as absent. A value of the wrong shape is not
        // missing; optional() reports its own failure.
        template <typename T> std::optional<T> required(const Member<T>& member) {
            if (!member.value && member.failure.isEmpty() && m_failure.isEmpty())
                m_failure = missingError();
            return optional(member);
        }

    private:
        QString& m_failure;
    };

    // Works like response(), for one element of the jobs array. The element has been consumed when
    // this returns, whether or not it made a job, so jobs() can go on with the next.
    std::optional<HostJob> job(QString& failure) {
        if (m_reader.peek() != JsonReader::Kind::Object)
            return skip();
        Member<QString> id, teammate, branch, state, message;
        Member<qint64> position, port, started, estimatedSeconds, expiresAt;
        m_reader.beginObject();
        QString key;
        while (m_reader.nextMember(key)) {
            auto text = [this](QString& f) { return string(f); };
            auto number = [this](QString& f) { return integer(f); };
            if (key == u"id")
                take(id, text);
            else if (key == u"teammate")
                take(teammate, text);
            else if (key == u"branch")
                take(branch, text);
            else if (key == u"state")
                take(state, text);
            else if (key == u"position")
                take(position, number);
            else if (key == u"port")
                take(port, number);
            else if (key == u"message")
                take(message, text);
            else if (key == u"started")
                take(started, number);
            else if (key == u"estimatedSeconds")
                take(estimatedSeconds, number);
            else if (key == u"expiresAt")
                take(expiresAt, number);
            else
                m_reader.skipValue();
        }
        // As in response(), an object cut short by a syntax error is not judged.
        if (m_reader.failed())
            return std::nullopt;

        HostJob job;
        Checker check(failure);
        job.id = check.required(id).value_or(QString());
        job.teammate = check.required(teammate).value_or(QString());
        job.branch = check.required(branch).value_or(QString());
        // Only the member's absence or shape can fail; a word outside the known states is accepted
        // and becomes Other.
        job.state = JobState::fromText(check.required(state).value_or(QString()));
        job.position = check.optional(position);
        job.port = check.optional(port);
        job.message = check.optional(message);
        job.started = check.optional(started);
        // Misshapen estimates and expiry times are ignored, so they cannot cost the user the job
        // list.
        job.estimatedSeconds = check.extension(estimatedSeconds);
        job.expiresAt = check.extension(expiresAt);
        if (!failure.isEmpty())
            return std::nullopt;
        return job;
    }

    /// Steps over a value of the wrong shape.
    std::nullopt_t skip() {
        // A syntax error inside the skipped value still fails the reader: the wrong shape may be
        // forgiven, broken JSON is not.
        m_reader.skipValue();
        return std::nullopt;
    }

    // Shared by reference with the caller, so nested jobs and responses all advance the one
    // position.
    JsonReader& m_reader;
};

// A JSON string literal in UTF-8. A lone surrogate, which no decoded text contains, is written
// as "?" so that the output stays valid.
void appendString(QByteArray& out, const QString& text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so none can be taken for a
    // quotation mark or backslash, and such text goes out unescaped.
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
    explicit ObjectWriter(QByteArray& out)
        : m_out(out) {
        m_out += '{';
    }
    // Braces balance only if a nested writer dies before anything more is appended to the shared
    // array.
    ~ObjectWriter() { m_out += '}'; }

    // A string literal passed as the value would land in this overload, since a pointer converts
    // to bool before it converts to QString; pass a QString.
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
            // Shares the byte array but has its own `m_empty`, so commas are counted per object.
            // It ends with each round of the loop, which puts the job's closing brace before the
            // next comma.
            ObjectWriter member(out);
            member.write("id", job.id);
            member.write("teammate", job.teammate);
            member.write("branch", job.branch);
            member.write("state", job.state.text());
            member.write("position", job.position);
            member.write("port", job.port);
            member.write("message", job.message);
            member.write("started", job.started);
            member.write("estimatedSeconds", job.estimatedSeconds);
            member.write("expiresAt", job.expiresAt);
        }
        out += ']';
    }

    // Absent and empty differ: an absent list leaves no trace, a present list without entries is
    // written as [].
    template <typename T> void write(const char* key, const std::optional<T>& value) {
        if (value)
            write(key, *value);
    }

private:
    // Starts a member and returns the array for its value, which the caller must append at once.
    // The key goes out unescaped, so it must contain nothing that JSON would have to escape.
    QByteArray& name(const char* key) {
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

namespace {
/// Reads a whole document with `read`, which takes the top-level value; the first failure
/// becomes `error`.
template <typename Read>
std::optional<HostResponse> decodeDocument(QByteArrayView document, QString* error, Read read) {
    std::optional<HostResponse> response;
    QString failure;
    // An oversized document is never parsed; with no response and no failure, it ends in the
    // format error below.
    if (document.size() <= HostResponse::maximumDocumentSize) {
        JsonReader reader(document);
        response = read(reader, failure);
        // Text behind the top-level value, as in {"ok":true}x, is rejected like a syntax error,
        // even though a response was built.
        if (reader.failed() || !reader.atEnd()) {
            response.reset();
            failure = formatError();
        }
    }
    // On success `error` is left untouched, so callers must go by the returned value.
    if (!response && error)
        *error = failure.isEmpty() ? formatError() : failure;
    return response;
}
} // namespace

std::optional<HostResponse> HostResponse::decode(QByteArrayView document, QString* error) {
    return decodeDocument(document, error, [](JsonReader& reader, QString& failure) {
        return MemberReader(reader).response(failure);
    });
}

std::optional<HostResponse> HostResponse::decodeMember(QByteArrayView document, const QString& key,
                                                       QString* error) {
    return decodeDocument(document, error, [&key](JsonReader& reader, QString& failure) {
        if (reader.peek() != JsonReader::Kind::Object) {
            // Steps over the value so that atEnd() can still judge the rest; the empty failure
            // then becomes the format error.
            reader.skipValue();
            return std::optional<HostResponse>();
        }
        MemberReader members(reader);
        Member<HostResponse> wanted;
        reader.beginObject();
        QString name;
        // Does not stop at the wanted member: the rest must be checked for syntax, and a later
        // occurrence of the key replaces an earlier one.
        while (reader.nextMember(name)) {
            if (name == key)
                members.take(wanted, [&members](QString& f) { return members.response(f); });
            else
                reader.skipValue();
        }
        // With key "reply", {"reply":null} and {} both report a missing member, while {"reply":5}
        // reports the format.
        if (!wanted.value)
            failure = wanted.failure.isEmpty() ? missingError() : wanted.failure;
        return wanted.value;
    });
}

QByteArray HostResponse::toCompactJson() const {
    QByteArray out;
    {
        // The inner block ends the writer, and so appends the closing brace, before `out` is
        // returned.
        ObjectWriter object(out);
        object.write("ok", ok);
        object.write("message", message);
        object.write("running", running);
        object.write("port", port);
        object.write("jobs", jobs);
        object.write("branches", branches);
        object.write("slots", slots);
        object.write("log", log);
        object.write("label", label);
        object.write("appName", appName);
    }
    return out;
}
