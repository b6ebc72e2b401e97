/*
 * Checks, with Qt Test, how host replies are decoded from JSON and written back, which branch
 * names are accepted, and what text errors show. Where a test has a partner ending in _data, the
 * partner fills a table and the test runs once per row. The decoding tests feed bytes to
 * HostResponse::decode or decodeMember and compare the whole reply, a single member or the exact
 * error text. Writing is checked against a fixed string and by decoding the output again. The
 * branch name table runs through three separate implementations, which have to agree. The small
 * builders at the top make the expected values, and the tests share no other state.
 */
#include "core/BranchName.h"
#include "core/HostResponse.h"
#include "core/JsonReader.h"
#include "core/VekError.h"
#include "host-tool/BranchCheck.h"
#include "relay-service/BranchRule.h"
#include "tests/support/ProcessStatus.h"

#include <QFile>
#include <QtTest>

#include <limits>

// Lets these types be table columns: QTest stores cells as QVariant, which needs their meta-types.
// The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(HostResponse)
Q_DECLARE_METATYPE(VekError::Kind)
Q_DECLARE_METATYPE(JobState::Kind)

namespace {
// Reported when a required member is absent or null. Tests compare the text exactly, including the
// typographic apostrophe.
const QString kMissing = u"The data couldn’t be read because it is missing."_qs;
// Reported for any other unreadable input in these tests: broken JSON, a known member of the wrong
// type, a number that does not fit, or a document that is too large.
const QString kFormat = u"The data couldn’t be read because it isn’t in the correct format."_qs;

// Fills in the four text members and leaves the rest absent, so a test sets only what it expects
// beyond them. The state passes through JobState::fromText, so an unknown word such as "paused" is
// kept as it stands.
HostJob job(const QString& id, const QString& teammate, const QString& branch,
            const QString& state) {
    HostJob job;
    job.id = id;
    job.teammate = teammate;
    job.branch = branch;
    job.state = JobState::fromText(state);
    return job;
}

// A reply with nothing but ok set. The other members stay absent, so comparing with it also proves
// that the decoder invented none.
HostResponse reply(bool ok) {
    HostResponse response;
    response.ok = ok;
    return response;
}

// Wraps the number 1 in depth containers. For depth 2, '[' gives [[1]] and '{' gives
// {"a":{"a":1}}. Pass the matching closing character, since it is not derived from the opening
// one.
QByteArray nested(int depth, char open, char close) {
    QByteArray text;
    for (int i = 0; i < depth; ++i)
        text += open == '{' ? QByteArray("{\"a\":") : QByteArray(1, open);
    text += "1";
    text += QByteArray(depth, close);
    return text;
}
} // namespace

// Qt Test runs the private slots in the order declared and finds a table by name: decodesReplies
// takes its rows from decodesReplies_data. A renamed test needs its partner renamed too, or it
// runs without data and its QFETCH fails.
class TestHostResponse : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void decodesReplies_data();
    void decodesReplies();
    void decodesStatusReplyFile();
    void decodesIntegersExactly_data();
    void decodesIntegersExactly();
    void decodesStrings_data();
    void decodesStrings();
    void decodesJobStates_data();
    void decodesJobStates();
    void rejectsReplies_data();
    void rejectsReplies();
    void limitsNesting_data();
    void limitsNesting();
    void readsRelayEnvelope_data();
    void readsRelayEnvelope();
    void limitsSize_data();
    void limitsSize();
    void writesCompactJson();
    void roundTrips_data();
    void roundTrips();
    void branchNames_data();
    void branchNames();
    void branchProblems_data();
    void branchProblems();
    void errorMessages_data();
    void errorMessages();
};

void TestHostResponse::decodesReplies_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<HostResponse>("expected");

    QTest::addRow("only ok") << QByteArray(R"({"ok": true})") << reply(true);
    QTest::addRow("null message is absent")
        << QByteArray(R"({"ok": false, "message": null})") << reply(false);

    // Assigning an empty QString makes the optional present, unlike the null in the row above,
    // which leaves it absent. The two replies must compare unequal.
    HostResponse emptyMessage = reply(false);
    emptyMessage.message = QString();
    QTest::addRow("empty message is present")
        << QByteArray(R"({"ok": false, "message": ""})") << emptyMessage;

    // Empty lists count as an answer too: "no jobs" must stay distinct from a reply that says
    // nothing about jobs.
    HostResponse emptyLists = reply(true);
    emptyLists.jobs = QList<HostJob>();
    emptyLists.branches = QStringList();
    QTest::addRow("empty lists are present")
        << QByteArray(R"({"ok":true,"jobs":[],"branches":[]})") << emptyLists;

    // An unknown state word does not make the job unreadable, and explicit nulls for port and
    // message read the same as leaving them out.
    HostResponse otherState = reply(true);
    otherState.jobs = QList<HostJob>{job(u"7"_qs, u"Ana"_qs, u"main"_qs, u"paused"_qs)};
    QTest::addRow("any state text")
        << QByteArray(R"({"ok":true,"jobs":[{"id":"7","teammate":"Ana","branch":"main",)"
                      R"("state":"paused","port":null,"message":null}]})")
        << otherState;

    // The "ok":false inside "a" must not reach the reply's own ok. The 30-digit number fits no
    // integer type here, but a skipped member only has to be well formed, so it passes.
    QTest::addRow("unknown members of any type")
        << QByteArray(R"({"a":{"ok":false,"b":[1,{"c":null}]},"ok":true,"s":"x","n":-1.5e300,)"
                      R"("t":[true,false],"z":null,"big":123456789012345678901234567890})")
        << reply(true);
    QTest::addRow("white space around")
        << QByteArray(" \r\n\t{ \"ok\" :\ttrue\n}\r\n ") << reply(true);

    // Members only our own host tool sends: read when well formed, and otherwise absent, as
    // for a client that does not know them; they never make the reply unreadable.
    HostResponse extended = reply(true);
    // None of these members is required, and each job carries a different one, so the row also
    // shows that a value from one job does not leak into the other.
    extended.slots = 4;
    extended.log = u"step 1\nstep 2"_qs;
    extended.label = u"Build box"_qs;
    extended.appName = u"Kestrel"_qs;
    HostJob estimated = job(u"7"_qs, u"Ana"_qs, u"main"_qs, u"queued"_qs);
    estimated.estimatedSeconds = 321;
    HostJob expiring = job(u"8"_qs, u"Bo"_qs, u"dev"_qs, u"ready"_qs);
    expiring.expiresAt = 1'700'000'000;
    extended.jobs = QList<HostJob>{estimated, expiring};
    QTest::addRow("our host's own members")
        << QByteArray(R"({"ok":true,"slots":4,"log":"step 1\nstep 2","label":"Build box",)"
                      R"("appName":"Kestrel","jobs":[)"
                      R"({"id":"7","teammate":"Ana","branch":"main","state":"queued",)"
                      R"("estimatedSeconds":321},{"id":"8","teammate":"Bo","branch":"dev",)"
                      R"("state":"ready","expiresAt":1700000000}]})")
        << extended;
    // The expected reply has none of the extra members: each has the wrong type or, like 1.5
    // seconds, is not a whole number. This differs from port, where a wrong type rejects the reply
    // (rejectsReplies).
    HostResponse odd = reply(true);
    odd.jobs = QList<HostJob>{job(u"7"_qs, u"Ana"_qs, u"main"_qs, u"queued"_qs)};
    QTest::addRow("our host's own members of another shape")
        << QByteArray(R"({"ok":true,"slots":"4","log":["a"],"label":7,"appName":{},)"
                      R"("jobs":[{"id":"7","teammate":"Ana",)"
                      R"("branch":"main","state":"queued","estimatedSeconds":1.5,)"
                      R"("expiresAt":"soon"}]})")
        << odd;
    QTest::addRow("repeated key: last wins")
        << QByteArray(R"({"ok":false,"ok":true})") << reply(true);
    // 400 arrays inside the reply object make 401 levels, so JsonReader::maximumDepth cannot drop
    // below that without failing this row. The exact edge is tested in limitsNesting.
    QTest::addRow("deep unknown member within limit")
        << QByteArray(R"({"ok":true,"x":)" + nested(400, '[', ']') + "}") << reply(true);
}

void TestHostResponse::decodesReplies() {
    QFETCH(QByteArray, document);
    QFETCH(HostResponse, expected);
    QString error;
    const std::optional<HostResponse> decoded = HostResponse::decode(document, &error);
    // QVERIFY2 leaves the function on failure, so the dereference below is reached only when there
    // is a value. The decoder's own error text becomes the failure message.
    QVERIFY2(decoded, qPrintable(error));
    QCOMPARE(*decoded, expected);
}

// A realistic pretty-printed status reply, with every member and some the host may add.
void TestHostResponse::decodesStatusReplyFile() {
    // VEK_TEST_DATA has to be defined by the build as a string literal, because it is joined to
    // the file name at compile time.
    QFile file(QStringLiteral(VEK_TEST_DATA "/status-reply.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const std::optional<HostResponse> decoded = HostResponse::decode(file.readAll());
    QVERIFY(decoded);

    // The expected reply is built by hand and compared as a whole, so a change to a known member
    // in the JSON file needs the same change here.
    HostJob ready = job(u"job-41"_qs, u"Ana Lu"_qs, u"feature/login-2.0_b"_qs, u"ready"_qs);
    ready.port = 49152;
    ready.started = 1718000000;
    HostJob queued = job(u"job-42"_qs, u"Zoë"_qs, u"main"_qs, u"queued"_qs);
    queued.position = 1;
    queued.message = u"Waiting for \"job-41\"\n…"_qs;

    HostResponse expected = reply(true);
    expected.message = u"2 jobs"_qs;
    expected.running = true;
    expected.port = 8080;
    expected.jobs = QList<HostJob>{ready, queued};
    expected.branches = QStringList{u"main"_qs, u"feature/login-2.0_b"_qs};
    QCOMPARE(*decoded, expected);
}

void TestHostResponse::decodesIntegersExactly_data() {
    QTest::addColumn<QByteArray>("number");
    QTest::addColumn<bool>("exact");
    QTest::addColumn<qint64>("value");

    // The lower limit is one further from zero than the upper one, so a reader that parses the
    // digits as a positive qint64 and then negates them would fail on "smallest".
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    QTest::addRow("largest") << QByteArray("9223372036854775807") << true << max;
    QTest::addRow("smallest") << QByteArray("-9223372036854775808") << true << min;
    // The first whole number a double cannot hold: read through a double it would become
    // 9007199254740992. This is what shows that integers take an exact path.
    QTest::addRow("2^53 + 1") << QByteArray("9007199254740993") << true << qint64(9007199254740993);
    // What counts is the value, not the spelling: 1.0, 1e2 and 100e-2 are whole numbers and are
    // accepted as 1, 100 and 1.
    QTest::addRow("zero fraction") << QByteArray("1.0") << true << qint64(1);
    QTest::addRow("exponent") << QByteArray("1e2") << true << qint64(100);
    QTest::addRow("signed exponent") << QByteArray("15E+1") << true << qint64(150);
    QTest::addRow("minus zero") << QByteArray("-0") << true << qint64(0);
    QTest::addRow("negative exponent") << QByteArray("100e-2") << true << qint64(1);
    // Moving the point one place right gives -9223372036854775808, exactly the lower limit. The
    // range can therefore be judged only after the exponent is applied.
    QTest::addRow("fraction moved") << QByteArray("-922337203685477580.8e1") << true << min;
    // Zero stays zero whatever the exponent, even one too long to fit an integer itself. The same
    // exponent on a 1 is rejected below.
    QTest::addRow("zero, huge exponent")
        << QByteArray("0.000e99999999999999999999") << true << qint64(0);
    // 400 zeros after the point do not change the value, so they must not be counted as digits
    // that overflow.
    QTest::addRow("long zero fraction")
        << QByteArray("42." + QByteArray(400, '0')) << true << qint64(42);

    // From here on the numbers must be rejected. The last column is only filler, since the test
    // does not look at it when exact is false.
    QTest::addRow("one past largest") << QByteArray("9223372036854775808") << false << qint64(0);
    QTest::addRow("one below smallest") << QByteArray("-9223372036854775809") << false << qint64(0);
    // 2^64 + 1 keeps only its lowest bit in 64-bit arithmetic and would come out as a plausible 1.
    // Overflow has to be noticed while the digits are added up, not by looking at the result.
    QTest::addRow("2^64 + 1 (wraps to 1)")
        << QByteArray("18446744073709551617") << false << qint64(0);
    QTest::addRow("1e19") << QByteArray("1e19") << false << qint64(0);
    QTest::addRow("huge exponent") << QByteArray("1e99999999999999999999") << false << qint64(0);
    QTest::addRow("half") << QByteArray("1.5") << false << qint64(0);
    QTest::addRow("tenth") << QByteArray("1e-1") << false << qint64(0);
    QTest::addRow("tiny") << QByteArray("1e-99999999999999999999") << false << qint64(0);
}

// Integers go through `port`; they must come out exact, and anything else must be rejected.
void TestHostResponse::decodesIntegersExactly() {
    QFETCH(QByteArray, number);
    QFETCH(bool, exact);
    QFETCH(qint64, value);
    QString error;
    // The number is pasted in as raw bytes, so the decoder sees its exact spelling, without a JSON
    // writer changing it first.
    const auto decoded = HostResponse::decode(R"({"ok":true,"port":)" + number + "}", &error);
    if (exact) {
        QVERIFY2(decoded, qPrintable(error));
        QCOMPARE(decoded->port, std::optional<qint64>(value));
    } else {
        QVERIFY(!decoded);
        // A port that is present but not an exact integer is a format error. It is neither rounded
        // nor treated as absent.
        QCOMPARE(error, kFormat);
    }
}

void TestHostResponse::decodesStrings_data() {
    QTest::addColumn<QByteArray>("literal");
    QTest::addColumn<QString>("text");

    QTest::addRow("simple escapes") << QByteArray(R"("\"\\\/\b\f\n\r\t")") << u"\"\\/\b\f\n\r\t"_qs;
    QTest::addRow("unicode escapes") << QByteArray(R"("\u00e9\u00C9\u2019")") << u"éÉ’"_qs;
    // The _qs literal knows its length, so the text after the NUL is kept and three characters are
    // expected. A decoder that goes through a NUL-terminated string would return just "a".
    QTest::addRow("escaped NUL") << QByteArray(R"("a\u0000b")") << QString(u"a\0b"_qs);
    // The two escapes are halves of one character: 0x10000 + 0x3d * 0x400 + 0x280 = 0x1F680, the
    // rocket. Lone or mismatched halves are rejected in rejectsReplies.
    QTest::addRow("surrogate pair") << QByteArray(R"("\ud83d\ude80")") << u"🚀"_qs;
    QTest::addRow("raw UTF-8") << QByteArray("\"\xc3\xa9 \xe2\x80\x99 \xf0\x9f\x9a\x80\"")
                               << u"é ’ 🚀"_qs;
    // JSON demands escapes only for control characters below 0x20, so a raw 0x7f is valid.
    QTest::addRow("raw DEL") << QByteArray("\"\x7f\"") << u"\x7f"_qs;
}

void TestHostResponse::decodesStrings() {
    QFETCH(QByteArray, literal);
    QFETCH(QString, text);
    QString error;
    const auto decoded = HostResponse::decode(R"({"ok":true,"message":)" + literal + "}", &error);
    QVERIFY2(decoded, qPrintable(error));
    QCOMPARE(decoded->message, std::optional<QString>(text));
}

void TestHostResponse::decodesJobStates_data() {
    QTest::addColumn<QByteArray>("literal");
    QTest::addColumn<JobState::Kind>("kind");
    QTest::addColumn<QString>("text");

    using Kind = JobState::Kind;
    // The words the decoder maps to a kind of their own. A new JobState::Kind with its own word
    // needs an entry here to be tested.
    const std::pair<const char*, Kind> known[] = {
        {"queued", Kind::Queued},       {"fetching", Kind::Fetching}, {"building", Kind::Building},
        {"launching", Kind::Launching}, {"ready", Kind::Ready},       {"failed", Kind::Failed}};
    for (const auto& [word, kind] : known)
        QTest::addRow("%s", word) << ('"' + QByteArray(word) + '"') << kind
                                  << QString::fromLatin1(word);
    // Any other word is kept as the host wrote it; a job without a state is unreadable
    // (rejectsReplies).
    QTest::addRow("a newer host's word")
        << QByteArray(R"("paused")") << Kind::Other << u"paused"_qs;
    // Matching is exact: case is not folded and blanks are not trimmed, so this word and the
    // padded one below become Other with their text unchanged.
    QTest::addRow("other case") << QByteArray(R"("Ready")") << Kind::Other << u"Ready"_qs;
    QTest::addRow("padded") << QByteArray(R"(" ready")") << Kind::Other << u" ready"_qs;
    QTest::addRow("empty") << QByteArray(R"("")") << Kind::Other << QString();
    QTest::addRow("escaped known word")
        << QByteArray(R"("re\u0061dy")") << Kind::Ready << u"ready"_qs;
}

void TestHostResponse::decodesJobStates() {
    QFETCH(QByteArray, literal);
    QFETCH(JobState::Kind, kind);
    QFETCH(QString, text);
    const QByteArray document =
        R"({"ok":true,"jobs":[{"id":"1","teammate":"Ana","branch":"main","state":)" + literal +
        "}]}";
    QString error;
    const auto decoded = HostResponse::decode(document, &error);
    QVERIFY2(decoded, qPrintable(error));
    QCOMPARE(decoded->jobs->size(), 1);
    const JobState& state = decoded->jobs->first().state;
    QCOMPARE(state.kind(), kind);
    QCOMPARE(state.text(), text);
    // Decoding has to give the same state as fromText, because the job() helper builds the
    // expected states of the other tests that way.
    QCOMPARE(state, JobState::fromText(text));
}

void TestHostResponse::rejectsReplies_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("error");

    // Ends inside an open job object, so that each row can add a state, or leave it out, and close
    // the brackets itself.
    const QByteArray jobStart = R"({"ok":true,"jobs":[{"id":"1","teammate":"Ana","branch":"main")";

    // A required member that is absent or null gives kMissing. One of the wrong type gives
    // kFormat, as in the rows that follow, and 1 or "true" is not taken for a boolean.
    QTest::addRow("ok missing") << QByteArray(R"({"message":"hi"})") << kMissing;
    QTest::addRow("ok null") << QByteArray(R"({"ok":null})") << kMissing;
    QTest::addRow("ok as string") << QByteArray(R"({"ok":"true"})") << kFormat;
    QTest::addRow("ok as number") << QByteArray(R"({"ok":1})") << kFormat;
    QTest::addRow("message as number") << QByteArray(R"({"ok":true,"message":3})") << kFormat;
    QTest::addRow("running as string") << QByteArray(R"({"ok":true,"running":"yes"})") << kFormat;
    QTest::addRow("port as string") << QByteArray(R"({"ok":true,"port":"8080"})") << kFormat;
    QTest::addRow("jobs as object") << QByteArray(R"({"ok":true,"jobs":{}})") << kFormat;
    QTest::addRow("branch not a string")
        << QByteArray(R"({"ok":true,"branches":["main",7]})") << kFormat;
    QTest::addRow("job port as string")
        << jobStart + R"(,"state":"ready","port":"1"}]})" << kFormat;
    QTest::addRow("job without state") << jobStart + "}]}" << kMissing;
    QTest::addRow("job state null") << jobStart + R"(,"state":null}]})" << kMissing;
    QTest::addRow("job not an object") << QByteArray(R"({"ok":true,"jobs":["1"]})") << kFormat;
    // One bad job rejects the whole reply. The good job before it is not returned as a partial
    // list.
    QTest::addRow("second job bad")
        << jobStart + R"(,"state":"ready"},{"id":"2","teammate":"Bo","branch":"x","state":1}]})"
        << kFormat;

    QTest::addRow("top-level array") << QByteArray(R"([{"ok":true}])") << kFormat;
    QTest::addRow("top-level null") << QByteArray("null") << kFormat;
    QTest::addRow("empty") << QByteArray() << kFormat;
    QTest::addRow("only white space") << QByteArray(" \n") << kFormat;
    // The decoder does not search for JSON inside other output: only white space may surround the
    // single top-level object.
    QTest::addRow("log line before") << QByteArray("building...\n{\"ok\":true}") << kFormat;
    QTest::addRow("trailing garbage") << QByteArray("{\"ok\":true} done") << kFormat;
    QTest::addRow("second value") << QByteArray(R"({"ok":true}{"ok":true})") << kFormat;
    // The length 12 is given because the constructor would otherwise stop at the NUL. The JSON
    // itself is 11 bytes, and without the NUL the row would be a valid reply.
    QTest::addRow("trailing NUL") << QByteArray("{\"ok\":true}\0", 12) << kFormat;
    QTest::addRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"ok\":true}") << kFormat;
    QTest::addRow("truncated") << QByteArray(R"({"ok":true,"jobs":[)") << kFormat;
    QTest::addRow("trailing comma in object") << QByteArray(R"({"ok":true,})") << kFormat;
    QTest::addRow("trailing comma in array")
        << QByteArray(R"({"ok":true,"branches":["a",]})") << kFormat;
    QTest::addRow("missing colon") << QByteArray(R"({"ok" true})") << kFormat;
    QTest::addRow("unquoted key") << QByteArray("{ok:true}") << kFormat;
    QTest::addRow("single quotes") << QByteArray("{'ok':true}") << kFormat;
    QTest::addRow("comment") << QByteArray("{\"ok\":true /* yes */}") << kFormat;
    QTest::addRow("capital literal") << QByteArray(R"({"ok":True})") << kFormat;
    QTest::addRow("short literal") << QByteArray(R"({"ok":tru})") << kFormat;

    // Malformed numbers, even in members that are otherwise skipped.
    for (const char* number : {"01", "-01", "1.", ".5", "+1", "-", "1e", "1e+", "0x10", "NaN",
                               "Infinity", "-Infinity", "1_000"}) {
        QTest::addRow("number %s", number)
            << QByteArray(R"({"ok":true,"x":)") + number + "}" << kFormat;
    }

    // Malformed strings.
    const QByteArray badStrings[] = {
        "\"tab\tin text\"", "\"line\nbreak\"", "\"\x01\"", "\"bad \\x escape\"", "\"\\u12\"",
        "\"\\U0041\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800x\"",
        "\"unterminated",
        // invalid UTF-8: overlong "/", lone continuation, cut sequence, encoded surrogate,
        // beyond U+10FFFF, a byte that never occurs, overlong three-byte form
        "\"\xc0\xaf\"", "\"\x80\"", "\"\xe2\x82\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
        "\"\xff\"", "\"\xe0\x80\xaf\""};
    for (const QByteArray& literal : badStrings) {
        // Some literals hold control characters or invalid UTF-8, so the row name shows them
        // percent-encoded, which keeps it printable and tells the rows apart.
        QTest::addRow("string %s", literal.toPercentEncoding().constData())
            << QByteArray(R"({"ok":true,"x":)") + literal + "}" << kFormat;
    }
    QTest::addRow("invalid UTF-8 outside strings")
        << QByteArray("{\"ok\":true\xc3\xa9}") << kFormat;
    // Keys of unknown members are checked as strictly as values, even though nothing is kept of
    // them.
    QTest::addRow("invalid UTF-8 in a key") << QByteArray("{\"\xff\":1,\"ok\":true}") << kFormat;

    // 200000 arrays take about 400 KB, well under the size limit tested in limitsSize, so it has
    // to be the depth limit that stops this. A reader that recursed for each level without a limit
    // could run out of stack.
    QTest::addRow("hostile nesting")
        << QByteArray(R"({"ok":true,"x":)" + nested(200000, '[', ']') + "}") << kFormat;
}

void TestHostResponse::rejectsReplies() {
    QFETCH(QByteArray, document);
    QFETCH(QString, error);
    QString reported;
    QVERIFY(!HostResponse::decode(document, &reported));
    QCOMPARE(reported, error);
}

void TestHostResponse::limitsNesting_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<bool>("accepted");
    // The reply object itself is the first level.
    const int limit = JsonReader::maximumDepth - 1;
    const QByteArray start = R"({"ok":true,"x":)";
    QTest::addRow("arrays at limit") << start + nested(limit, '[', ']') + '}' << true;
    QTest::addRow("arrays past limit") << start + nested(limit + 1, '[', ']') + '}' << false;
    QTest::addRow("objects at limit") << start + nested(limit, '{', '}') + '}' << true;
    QTest::addRow("objects past limit") << start + nested(limit + 1, '{', '}') + '}' << false;
}

void TestHostResponse::limitsNesting() {
    QFETCH(QByteArray, document);
    QFETCH(bool, accepted);
    QCOMPARE(HostResponse::decode(document).has_value(), accepted);
}

// The relay wraps the reply: {"response": {...}} with members of its own around it.
void TestHostResponse::readsRelayEnvelope_data() {
    QTest::addColumn<QByteArray>("envelope");
    QTest::addColumn<QString>("error");

    // The first "response" has ok false and no port, so the checks pass only if the second
    // replaces it completely. The port 2^53 + 1 shows that numbers stay exact on this path too.
    QTest::addRow("members around it, repeated: last wins")
        << QByteArray(R"({"id":"r1","response":{"ok":false},"response":{"ok":true,)"
                      R"("port":9007199254740993},"error":null,"extra":[[{"a":1}]]})")
        << QString();
    // An occurrence that a later one replaces must not cause a failure, although its "ok" has the
    // wrong type.
    QTest::addRow("bad first occurrence, good last")
        << QByteArray(R"({"response":{"ok":"no"},"response":{"ok":true,"port":9007199254740993}})")
        << QString();
    QTest::addRow("missing") << QByteArray(R"({"id":"r1"})") << kMissing;
    QTest::addRow("null") << QByteArray(R"({"response":null})") << kMissing;
    QTest::addRow("not an object") << QByteArray(R"({"response":"ok"})") << kFormat;
    // Errors inside the reply come out unchanged: here "response" is found, and what is missing is
    // its ok.
    QTest::addRow("reply without ok") << QByteArray(R"({"response":{}})") << kMissing;
    QTest::addRow("envelope not an object")
        << QByteArray(R"([{"response":{"ok":true}}])") << kFormat;
    // The reply is complete before the fault, but the envelope still has to be read and checked to
    // its end before success is reported.
    QTest::addRow("broken after the reply")
        << QByteArray(R"({"response":{"ok":true},"x":[1,]})") << kFormat;
}

void TestHostResponse::readsRelayEnvelope() {
    QFETCH(QByteArray, envelope);
    QFETCH(QString, error);
    QString reported;
    const auto decoded = HostResponse::decodeMember(envelope, u"response"_qs, &reported);
    // An empty error column marks a row that must succeed. Such rows have to carry ok true and the
    // port compared below.
    if (!error.isEmpty()) {
        QVERIFY(!decoded);
        QCOMPARE(reported, error);
        return;
    }
    QVERIFY2(decoded, qPrintable(reported));
    QVERIFY(decoded->ok);
    QCOMPARE(decoded->port, std::optional<qint64>(9007199254740993));
}

void TestHostResponse::limitsSize_data() {
    QTest::addColumn<bool>("envelope");
    QTest::addRow("whole document") << false;
    QTest::addRow("relay envelope") << true;
}

// A reply is read up to a fixed size, and what it holds beyond the known members is only
// checked, never built: a hostile host cannot make the decoder take many times its input.
void TestHostResponse::limitsSize() {
    QFETCH(bool, envelope);
    const QByteArray head = envelope ? R"({"response":{"ok":true,"x":[)" : R"({"ok":true,"x":[)";
    // The tail begins with a 0 because the padding ends in a comma, and an array may not.
    const QByteArray tail = envelope ? "0]}}" : "0]}";
    // Builds a valid document of exactly the given size: "0," as often as it fits, then blanks,
    // then the tail. For the whole document the head has 16 bytes and the tail 3, so size 22 gives
    // one "0,", one blank and the tail. The size must be at least head plus tail.
    auto document = [&](qsizetype size) {
        QByteArray zeros;
        zeros.reserve(size);
        zeros += head;
        while (zeros.size() + 2 + tail.size() <= size)
            zeros += "0,";
        zeros += QByteArray(size - zeros.size() - tail.size(), ' ');
        return zeros + tail;
    };
    auto decode = [&](const QByteArray& bytes, QString* error) {
        return envelope ? HostResponse::decodeMember(bytes, u"response"_qs, error)
                        : HostResponse::decode(bytes, error);
    };

    // Has to equal the decoder's own limit, 4194304 bytes, because the test expects exactly this
    // size to pass and one byte more to fail.
    const qsizetype limit = 4 * 1024 * 1024;
    const QByteArray largest = document(limit);
    QCOMPARE(largest.size(), limit);
    // Read after the document is built, so that the cost of building it is not counted as the
    // decoder's.
    const qint64 peakBefore = peakResidentKiB();
    QString error;
    QVERIFY2(decode(largest, &error), qPrintable(error));
    const qint64 growth = peakResidentKiB() - peakBefore;
    // The array holds about two million zeros. Even 16 bytes for each would come to some 32 MiB,
    // so staying under 8 MiB shows that they are not being stored.
    QVERIFY2(growth < 8 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(growth)));

    const QByteArray tooLarge = document(limit + 1);
    QVERIFY(!decode(tooLarge, &error));
    QCOMPARE(error, kFormat);
}

void TestHostResponse::writesCompactJson() {
    HostJob only = job(u"1"_qs, u"Ana"_qs, u"main"_qs, u"ready"_qs);
    only.started = 5;
    only.port = 2;
    HostResponse response = reply(true);
    response.branches = QStringList{u"a"_qs};
    response.jobs = QList<HostJob>{only};
    response.running = false;
    response.message = u"hi"_qs;
    // Pins the order in which members are written, which does not follow the order of the
    // assignments above. Absent members are left out rather than written as null, while a false
    // running is present and so is written.
    QCOMPARE(response.toCompactJson(),
             QByteArray(R"({"ok":true,"message":"hi","running":false,"jobs":[{"id":"1",)"
                        R"("teammate":"Ana","branch":"main","state":"ready","port":2,)"
                        R"("started":5}],"branches":["a"]})"));
    QCOMPARE(reply(false).toCompactJson(), QByteArray(R"({"ok":false})"));
}

void TestHostResponse::roundTrips_data() {
    QTest::addColumn<HostResponse>("response");

    QTest::addRow("bare") << reply(false);

    HostResponse full = reply(true);
    full.message = u"ok"_qs;
    full.running = true;
    // The extreme integers, and the started value below that no double can hold, show that the
    // writer is as exact as the reader.
    full.port = std::numeric_limits<qint64>::min();
    HostJob first = job(u"a"_qs, u"Ana"_qs, u"main"_qs, u"building"_qs);
    // Zero and the empty message below are values, not absence. A writer that skips members that
    // look empty would lose them.
    first.position = 0;
    first.port = std::numeric_limits<qint64>::max();
    first.message = QString();
    first.started = 9007199254740993;
    full.jobs = QList<HostJob>{first, job(u"b"_qs, QString(), u"x"_qs, u"failed"_qs)};
    full.branches = QStringList{u"main"_qs, QString()};
    QTest::addRow("every member") << full;

    HostResponse awkward = reply(false);
    // Mixes characters that JSON requires to be escaped with others that may stand as they are,
    // such as the slash, 0x7f and the line separator U+2028. The test asks only that the text
    // survives, not how it is written.
    awkward.message = u"quote \" backslash \\ slash / \b\f\n\r\t \x01\x1f\x7f é ’ 🚀 \u2028"_qs;
    awkward.message->append(QChar(u'\0'));
    awkward.jobs = QList<HostJob>{job(u"\"}"_qs, u"Zoë"_qs, u"a\\b"_qs, u"\n"_qs)};
    awkward.branches = QStringList();
    QTest::addRow("text that needs escaping") << awkward;
}

void TestHostResponse::roundTrips() {
    QFETCH(HostResponse, response);
    const QByteArray json = response.toCompactJson();
    QString error;
    const auto decoded = HostResponse::decode(json, &error);
    QVERIFY2(decoded, qPrintable(error + u' ' + QString::fromUtf8(json)));
    QCOMPARE(*decoded, response);
    // Line breaks inside texts, such as the "\n" job state, have to be written as escapes, so that
    // the output stays on one line.
    QVERIFY(!json.contains('\n'));
}

void TestHostResponse::branchNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::addRow("main") << u"main"_qs << true;
    QTest::addRow("every allowed sign") << u"feature/login-2.0_b"_qs << true;
    QTest::addRow("capitals and digits") << u"AZaz09"_qs << true;
    // The rule covers the allowed characters and the first one, not the other rules for Git
    // references. Names with two dots, a double slash or a .lock ending therefore count as valid
    // here.
    QTest::addRow("two dots") << u".."_qs << true;
    QTest::addRow("double slash") << u"a//b"_qs << true;
    QTest::addRow("ends in .lock") << u"topic.lock"_qs << true;
    QTest::addRow("hyphen inside and at end") << u"a-b-"_qs << true;
    QTest::addRow("empty") << QString() << false;
    QTest::addRow("leading hyphen") << u"-main"_qs << false;
    QTest::addRow("only a hyphen") << u"-"_qs << false;
    QTest::addRow("blank") << u"my branch"_qs << false;
    QTest::addRow("leading blank") << u" main"_qs << false;
    QTest::addRow("trailing line break") << u"main\n"_qs << false;
    QTest::addRow("tab") << u"a\tb"_qs << false;
    // The NUL belongs to the string, which has five characters. A check that stops at a NUL would
    // see a valid "main".
    QTest::addRow("NUL") << QString(u"main\0"_qs) << false;
    QTest::addRow("non-ASCII letter") << u"zoë"_qs << false;
    // The first letter looks like an m but is not ASCII. A check built on Unicode letter classes
    // would let it through.
    QTest::addRow("fullwidth letter") << u"ｍain"_qs << false;
    QTest::addRow("emoji") << u"🚀"_qs << false;
    for (const char16_t sign : u"~^:?*[\\@{}'\"$;&|`!#%+=,<>()") {
        // The loop runs over the literal's whole array, which includes its terminating NUL. That
        // one is skipped here, since NUL has its own row above.
        if (sign)
            QTest::addRow("sign %c", char(sign)) << (u"a"_qs + QChar(sign) + u"b"_qs) << false;
    }
}

// The one rule, as the app, the host tool and the relay (which has no Qt) each have it.
void TestHostResponse::branchNames() {
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(BranchName::isValid(name), valid);
    QCOMPARE(hasBranchCharacters(name), valid);
    // toStdString gives UTF-8, so this implementation sees ë as two bytes, both above 0x7f, and
    // has to reject those. The string's length is kept, so an embedded NUL is still seen.
    QCOMPARE(branch_rule::isValid(name.toStdString()), valid);
    // Every invalid name the user typed gets a reason; an empty field gets none.
    QCOMPARE(BranchName::problem(name).has_value(), !valid && !name.isEmpty());
}

void TestHostResponse::branchProblems_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("problem");
    QTest::addRow("blank") << u"my branch"_qs << u"A branch name cannot contain spaces."_qs;
    // A line break is reported with the wording for spaces rather than the general one about
    // allowed characters.
    QTest::addRow("line break") << u"main\n"_qs << u"A branch name cannot contain spaces."_qs;
    // This name breaks two rules, the leading hyphen and the blank. Only one reason is given, and
    // the hyphen comes first.
    QTest::addRow("leading hyphen") << u"-x y"_qs << u"A branch name cannot start with “-”."_qs;
    QTest::addRow("other sign")
        << u"fix:login"_qs
        << u"A branch name can have only letters, digits, “.”, “_”, “/” and “-”."_qs;
}

void TestHostResponse::branchProblems() {
    QFETCH(QString, name);
    QFETCH(QString, problem);
    QCOMPARE(BranchName::problem(name), std::optional<QString>(problem));
}

void TestHostResponse::errorMessages_data() {
    QTest::addColumn<VekError::Kind>("kind");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("message");
    using Kind = VekError::Kind;
    // Without a text of its own, a connection error falls back to a fixed message. Only an empty
    // text triggers this: the single blank two rows below is shown as it is.
    QTest::addRow("connection, empty")
        << Kind::Connection << QString() << u"Mac mini unavailable."_qs;
    QTest::addRow("connection, text")
        << Kind::Connection << u"ssh: no route to host"_qs << u"ssh: no route to host"_qs;
    QTest::addRow("connection, blank kept") << Kind::Connection << u" "_qs << u" "_qs;
    // Unlike a connection error, a host error has no fallback, so an empty text stays empty.
    QTest::addRow("host, empty") << Kind::Host << QString() << QString();
    QTest::addRow("host, text") << Kind::Host << u"Branch not found ’x’"_qs
                                << u"Branch not found ’x’"_qs;
    QTest::addRow("configuration, text")
        << Kind::Configuration << u"Enter a relay address."_qs << u"Enter a relay address."_qs;
    // This kind and the two after it take no text. Their payload must stay empty while the
    // description is fixed.
    QTest::addRow("invalid branch")
        << Kind::InvalidBranch << QString() << u"Enter a valid Git branch."_qs;
    QTest::addRow("invalid response") << Kind::InvalidResponse << QString()
                                      << u"The Mac mini returned an unreadable response."_qs;
    QTest::addRow("timed out") << Kind::TimedOut << QString()
                               << u"The Mac mini did not answer in time."_qs;
}

void TestHostResponse::errorMessages() {
    QFETCH(VekError::Kind, kind);
    QFETCH(QString, payload);
    QFETCH(QString, message);
    // Picks the factory that matches the row's kind. The switch has no default, so a compiler can
    // warn when a new kind is not handled. InvalidResponse breaks out to the last return, which
    // gives every path a value.
    const VekError error = [&] {
        switch (kind) {
        case VekError::Kind::Connection:
            return VekError::connection(payload);
        case VekError::Kind::Host:
            return VekError::host(payload);
        case VekError::Kind::Configuration:
            return VekError::configuration(payload);
        case VekError::Kind::InvalidBranch:
            return VekError::invalidBranch();
        case VekError::Kind::TimedOut:
            return VekError::timedOut();
        case VekError::Kind::InvalidResponse:
            break;
        }
        return VekError::invalidResponse();
    }();
    QCOMPARE(error.kind(), kind);
    QCOMPARE(error.payload(), payload);
    QCOMPARE(error.errorDescription(), message);
    QCOMPARE(error.description(), message);
    // what() returns bytes, and they have to be UTF-8: messages such as the one with ’x’ hold
    // characters outside ASCII.
    QCOMPARE(QByteArray(error.what()), message.toUtf8());
}

// Supplies a main without a GUI application, so the tests run without a display. The .moc file has
// to be included after it because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestHostResponse)
#include "tst_hostresponse.moc"
