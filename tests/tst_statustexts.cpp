/*
 * Pins the exact wording, symbols, colours and grouping that the StatusTexts functions derive from
 * jobs, phases, relay settings and errors. For the table-driven tests, Qt Test first calls the
 * slot ending in `_data` to fill rows, then runs the slot of the plain name once per row, which
 * reads its columns by name with QFETCH. Jobs come from one small builder, and the present time is
 * passed in as a fixed number of seconds, so no result depends on the clock. The tests share no
 * state and can run in any order.
 */
#include "relayclient/RelayError.h"
#include "session/StatusTexts.h"

#include <QtTest>

#include <exception>
#include <limits>

// Failures travel through a test table as std::exception_ptr, so one column can hold both VekError
// and RelayError; addColumn and QFETCH handle the column's type through Qt's meta-type system.
Q_DECLARE_METATYPE(std::exception_ptr)

using namespace StatusTexts;

namespace {
// Teammate and branch are fixed, so a test spells out just what it is about. The id comes from the
// state, so two jobs in the same state share one, such as `ready-id`. Position and start default
// to absent rather than zero, because position 0 has an expected text of its own.
HostJob job(const QString& state, std::optional<qint64> position = std::nullopt,
            std::optional<qint64> started = std::nullopt) {
    HostJob result;
    result.id = state + u"-id"_qs;
    result.teammate = u"Ana Lu"_qs;
    result.branch = u"main"_qs;
    result.state = JobState::fromText(state);
    result.position = position;
    result.started = started;
    return result;
}

// Flattens jobs to `state/teammate`, so one comparison checks both membership and order. The
// teammate is what tells two jobs in the same state apart, since their ids are equal.
QStringList states(const QList<HostJob>& jobs) {
    QStringList result;
    for (const HostJob& each : jobs)
        result << each.state.text() + u'/' + each.teammate;
    return result;
}
} // namespace

// Qt Test finds its tests as private slots through the meta-object, so a new test has to be
// declared under that heading to run.
class TestStatusTexts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void headerFollowsPhase_data();
    void headerFollowsPhase();
    void liveCountCountsExactlyReady_data();
    void liveCountCountsExactlyReady();
    void detailLine_data();
    void detailLine();
    void workloadGroupsKeepHostOrder();
    void jobRowTexts();
    void relayTitle_data();
    void relayTitle();
    void hostAndAppNamesAndSlots();
    void failuresNameTheHost_data();
    void failuresNameTheHost();
    void unavailableReasons_data();
    void unavailableReasons();
    void expiryAndBranchChoices();
    void trayStateInWords_data();
    void trayStateInWords();
};

void TestStatusTexts::headerFollowsPhase_data() {
    QTest::addColumn<SessionPhase>("phase");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<int>("colour");
    QTest::addColumn<bool>("working");
    // The colour column holds int, so the roles are cast here and cast back in headerFollowsPhase.
    // Change both places together if the column type changes.
    const auto green = int(ColourRole::Green), orange = int(ColourRole::Orange),
               red = int(ColourRole::Red), secondary = int(ColourRole::Secondary);
    // Checking, ready and previewing share symbol, colour and working flag, so the title alone
    // tells them apart. No naming is passed for these rows, so host and app appear under their
    // default names.
    QTest::addRow("checking") << SessionPhase::checking() << u"Checking Mac mini…"_qs
                              << u"circle.fill"_qs << green << false;
    QTest::addRow("unavailable") << SessionPhase::unavailable() << u"Mac mini unavailable"_qs
                                 << u"circle.fill"_qs << secondary << false;
    QTest::addRow("ready") << SessionPhase::ready() << u"Tessik Vek online"_qs << u"circle.fill"_qs
                           << green << false;
    // Queued and building are the only phases here that count as working, and also the only orange
    // ones.
    QTest::addRow("queued") << SessionPhase::queued() << u"Waiting in build queue"_qs
                            << u"clock.fill"_qs << orange << true;
    QTest::addRow("building") << SessionPhase::building() << u"Building Ondrel…"_qs
                              << u"hammer.fill"_qs << orange << true;
    QTest::addRow("previewing") << SessionPhase::previewing() << u"Your preview is ready"_qs
                                << u"circle.fill"_qs << green << false;
    QTest::addRow("failed") << SessionPhase::failed(u"Disk full."_qs) << u"Disk full."_qs
                            << u"exclamationmark.triangle.fill"_qs << red << false;
    // A failure without text keeps an empty title; no substitute sentence is put in.
    QTest::addRow("failed without text") << SessionPhase::failed(QString()) << QString()
                                         << u"exclamationmark.triangle.fill"_qs << red << false;
}

void TestStatusTexts::headerFollowsPhase() {
    QFETCH(SessionPhase, phase);
    QFETCH(QString, title);
    QFETCH(QString, symbol);
    QFETCH(int, colour);
    QFETCH(bool, working);
    const Header expected{title, symbol, ColourRole(colour), working};
    // Comparing whole headers makes a row fail on any differing field, not just on the title.
    QCOMPARE(header(phase), expected);
    // The texts carry the real ellipsis, not three dots.
    QVERIFY(!header(phase).title.contains(u"..."_qs));
}

void TestStatusTexts::liveCountCountsExactlyReady_data() {
    QTest::addColumn<QStringList>("jobStates");
    QTest::addColumn<QString>("text");
    QTest::addRow("none") << QStringList{} << u"0/3 live"_qs;
    QTest::addRow("two of four") << QStringList{u"ready"_qs, u"queued"_qs, u"ready"_qs,
                                                u"building"_qs}
                                 << u"2/3 live"_qs;
    // Five ready jobs against the default three slots give `5/3`: the count is not clamped to the
    // slots.
    QTest::addRow("not capped") << QStringList(5, u"ready"_qs) << u"5/3 live"_qs;
    // Neither a capital nor a trailing blank is forgiven, so both jobs stay uncounted.
    QTest::addRow("exact spelling only")
        << QStringList{u"Ready"_qs, u"ready "_qs} << u"0/3 live"_qs;
}

void TestStatusTexts::liveCountCountsExactlyReady() {
    QFETCH(QStringList, jobStates);
    QFETCH(QString, text);
    QList<HostJob> jobs;
    for (const QString& state : jobStates)
        jobs << job(state);
    QCOMPARE(liveCount(jobs), text);
}

void TestStatusTexts::detailLine_data() {
    QTest::addColumn<std::optional<HostJob>>("myJob");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<std::optional<QString>>("detail");
    // Rows give starts relative to this moment in whole seconds, so the elapsed time can be read
    // straight from the offset.
    const qint64 now = 1'700'000'000;
    using Text = std::optional<QString>;
    using Job = std::optional<HostJob>;
    // An absent optional means no line at all, which is not the same as an empty string.
    QTest::addRow("no job") << Job() << now << Text();
    QTest::addRow("ready job") << Job(job(u"ready"_qs, {}, now - 5)) << now << Text();
    QTest::addRow("failed job") << Job(job(u"failed"_qs)) << now << Text();
    // The position is set, yet the capital makes the state unknown, and the state decides first
    // whether there is a line.
    QTest::addRow("unknown state") << Job(job(u"Queued"_qs, 1)) << now << Text();
    QTest::addRow("queued without position")
        << Job(job(u"queued"_qs)) << now << Text(u"Waiting for the compiler"_qs);
    // Position 0 is shown, so the code must ask whether a position exists, not whether it is
    // non-zero.
    QTest::addRow("queued at position 0")
        << Job(job(u"queued"_qs, 0)) << now << Text(u"Queue position 0"_qs);
    // 3725 s is 62 × 60 + 5, shown as `62:05`: minutes run on past 59 and there is no hours part.
    QTest::addRow("queued for an hour")
        << Job(job(u"queued"_qs, 2, now - 3725)) << now << Text(u"Queue position 2 · 62:05"_qs);
    // A start equal to now still shows `0:00`; the clock is dropped only when the start is absent,
    // as in the row for an estimate under a minute.
    QTest::addRow("fetching") << Job(job(u"fetching"_qs, {}, now)) << now
                              << Text(u"Preparing source · 0:00"_qs);
    QTest::addRow("building 187 s")
        << Job(job(u"building"_qs, {}, now - 187)) << now << Text(u"Compiling the app · 3:07"_qs);
    // Seconds are padded to two digits, minutes are not. This row and the next pin the step from
    // `0:59` to `1:00`.
    QTest::addRow("launching 59 s") << Job(job(u"launching"_qs, {}, now - 59)) << now
                                    << Text(u"Installing and opening the app · 0:59"_qs);
    QTest::addRow("60 s") << Job(job(u"building"_qs, {}, now - 60)) << now
                          << Text(u"Compiling the app · 1:00"_qs);
    QTest::addRow("600 s") << Job(job(u"building"_qs, {}, now - 600)) << now
                           << Text(u"Compiling the app · 10:00"_qs);
    // A start later than now counts as zero elapsed time instead of giving a negative clock.
    QTest::addRow("started in the future")
        << Job(job(u"building"_qs, {}, now + 90)) << now << Text(u"Compiling the app · 0:00"_qs);
    // A plain `now - started` would exceed qint64 here, which is undefined for signed integers.
    // The expected text is the largest qint64 split into minutes and seconds: 153722867280912930 ×
    // 60 + 7 = 9223372036854775807, so the difference has to saturate.
    QTest::addRow("far past does not overflow")
        << Job(job(u"building"_qs, {}, std::numeric_limits<qint64>::min())) << now
        << Text(u"Compiling the app · 153722867280912930:07"_qs);
    // The job is taken by value, so setting the estimate changes a copy.
    auto estimated = [](HostJob job, qint64 seconds) {
        job.estimatedSeconds = seconds;
        return Job(job);
    };
    QTest::addRow("estimate while building")
        << estimated(job(u"building"_qs, {}, now - 187), 250) << now
        << Text(u"Compiling the app · 3:07 · about 4 min left"_qs);
    // 89 s is 1.48 minutes and reads `about 1 min`, so the estimate is not rounded up.
    QTest::addRow("estimate rounds to the nearest minute")
        << estimated(job(u"building"_qs, {}, now - 187), 89) << now
        << Text(u"Compiling the app · 3:07 · about 1 min left"_qs);
    // Below 60 s the words replace the number, although 59 s would round to one minute. With no
    // start, the estimate follows the activity directly.
    QTest::addRow("estimate under a minute")
        << estimated(job(u"fetching"_qs), 59) << now
        << Text(u"Preparing source · less than a minute left"_qs);
    QTest::addRow("estimate while queued") << estimated(job(u"queued"_qs, 3), 1800) << now
                                           << Text(u"Queue position 3 · about 30 min left"_qs);
    QTest::addRow("no line for a ready job, estimate or not")
        << estimated(job(u"ready"_qs), 600) << now << Text();
    // -1 minus the largest qint64 is exactly the smallest one, so the difference still fits, but
    // it is negative and must end as `0:00`. Negating it would overflow.
    QTest::addRow("far future does not overflow")
        << Job(job(u"building"_qs, {}, std::numeric_limits<qint64>::max())) << qint64(-1)
        << Text(u"Compiling the app · 0:00"_qs);
}

void TestStatusTexts::detailLine() {
    QFETCH(std::optional<HostJob>, myJob);
    QFETCH(qint64, now);
    QFETCH(std::optional<QString>, detail);
    QCOMPARE(activityDetail(myJob, now), detail);
}

// The input mixes the states on purpose. The active jobs come as building, launching, fetching,
// which is not alphabetical, so a sort inside the group would show up.
void TestStatusTexts::workloadGroupsKeepHostOrder() {
    QList<HostJob> jobs{job(u"queued"_qs, 1), job(u"building"_qs),  job(u"ready"_qs),
                        job(u"failed"_qs),    job(u"launching"_qs), job(u"fetching"_qs),
                        job(u"ready"_qs),     job(u"queued"_qs, 2)};
    // Indexes 6 and 7 are the second ready and the second queued job. Renaming their teammate lets
    // states() prove that each follows the earlier job of its group.
    jobs[6].teammate = u"Bo"_qs;
    jobs[7].teammate = u"Bo"_qs;
    const Workload groups = workload(jobs);
    QVERIFY(groups.shown);
    // The extra parentheses keep the commas of the braced list from being read as further macro
    // arguments.
    QCOMPARE(states(groups.ready.jobs), (QStringList{u"ready/Ana Lu"_qs, u"ready/Bo"_qs}));
    QCOMPARE(states(groups.active.jobs),
             (QStringList{u"building/Ana Lu"_qs, u"launching/Ana Lu"_qs, u"fetching/Ana Lu"_qs}));
    QCOMPARE(states(groups.queued.jobs), (QStringList{u"queued/Ana Lu"_qs, u"queued/Bo"_qs}));
    QVERIFY(groups.hasBuildQueue());
    QCOMPARE(groups.ready.symbolName, u"circle.fill"_qs);
    QCOMPARE(groups.ready.colour, ColourRole::Green);
    QCOMPARE(groups.active.symbolName, u"hammer.fill"_qs);
    QCOMPARE(groups.active.colour, ColourRole::Orange);
    // The group uses `clock`, while the queued header uses `clock.fill`; the two names are not
    // interchangeable.
    QCOMPARE(groups.queued.symbolName, u"clock"_qs);
    QCOMPARE(groups.queued.colour, ColourRole::Secondary);

    // A job in no group still makes the block appear, with no rows and no queue.
    const Workload stray = workload({job(u"failed"_qs)});
    QVERIFY(stray.shown);
    QVERIFY(stray.ready.jobs.isEmpty() && stray.active.jobs.isEmpty());
    QVERIFY(!stray.hasBuildQueue());
    // An empty job list hides the block, so `shown` follows the jobs passed in and not the groups
    // they land in.
    QVERIFY(!workload({}).shown);
}

// Teammate and branch pass through untouched: blanks are kept and a long name is not shortened. A
// position of 12 becomes `#12`, and a missing one stays absent instead of leaving a bare `#`.
void TestStatusTexts::jobRowTexts() {
    HostJob queued = job(u"queued"_qs, 12);
    queued.teammate = u" Ana "_qs;
    queued.branch = u"feature/very-long-name"_qs;
    QCOMPARE(jobRow(queued), (JobRow{u" Ana "_qs, u"feature/very-long-name"_qs, u"#12"_qs}));
    QCOMPARE(jobRow(job(u"ready"_qs)), (JobRow{u"Ana Lu"_qs, u"main"_qs, std::nullopt}));
}

// The connected title needs both a stored address and a credential; either one missing gives the
// invitation to connect.
void TestStatusTexts::relayTitle_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("credential");
    QTest::addColumn<QString>("title");
    QTest::addRow("address and credential")
        << u"https://relay.example"_qs << true << u"Connected to Ondrel"_qs;
    QTest::addRow("text that is no URL still counts")
        << u"::not a url"_qs << true << u"Connected to Ondrel"_qs;
    QTest::addRow("no credential")
        << u"https://relay.example"_qs << false << u"Connect to Ondrel"_qs;
    QTest::addRow("no address") << QString() << true << u"Connect to Ondrel"_qs;
}

void TestStatusTexts::relayTitle() {
    QFETCH(QString, stored);
    QFETCH(bool, credential);
    QFETCH(QString, title);
    // The qualification is needed because inside this class the plain name finds the test slot,
    // which hides the function under test.
    QCOMPARE(StatusTexts::relayTitle(stored, credential), title);
}

void TestStatusTexts::hostAndAppNamesAndSlots() {
    // Without settings or the host's slot count, the texts are the fixed ones (rows above).
    const Naming team{u"Kestrel"_qs, u"build box"_qs};
    QCOMPARE(header(SessionPhase::checking(), team).title, u"Checking build box…"_qs);
    // `build box` gains a capital at the start of a title but stays lower case inside one. `iMac`
    // in the next check keeps its small letter, so capitalising every first letter would break it.
    QCOMPARE(header(SessionPhase::unavailable(), team).title, u"Build box unavailable"_qs);
    QCOMPARE(header(SessionPhase::unavailable(), {u"x"_qs, u"iMac"_qs}).title,
             u"iMac unavailable"_qs);
    QCOMPARE(header(SessionPhase::building(), team).title, u"Building Kestrel…"_qs);
    // The ready title mentions neither host nor app, so naming leaves it unchanged.
    QCOMPARE(header(SessionPhase::ready(), team).title, u"Tessik Vek online"_qs);
    QCOMPARE(StatusTexts::relayTitle(u"wss://r"_qs, true, team), u"Connected to Kestrel"_qs);
    QCOMPARE(StatusTexts::relayTitle(QString(), true, team), u"Connect to Kestrel"_qs);

    const QList<HostJob> jobs{job(u"ready"_qs), job(u"building"_qs)};
    // One of the two jobs is ready. A reported slot count replaces the default 3, and both an
    // absent count and 0 fall back to it, which avoids `1/0`.
    QCOMPARE(liveCount(jobs, 5), u"1/5 live"_qs);
    QCOMPARE(liveCount(jobs, std::nullopt), u"1/3 live"_qs);
    QCOMPARE(liveCount(jobs, 0), u"1/3 live"_qs); // a host that reports no slot at all

    // A name made only of blanks counts as not set and yields the default naming; other names are
    // trimmed.
    QCOMPARE(namingFrom(QString(), u"  "_qs), Naming());
    QCOMPARE(namingFrom(u" Kestrel "_qs, u"build box"_qs), team);
    // What the host calls itself stands in for a setting the user left empty, and only then.
    QCOMPARE(namingFrom(QString(), u" "_qs, u"Kestrel"_qs, u"build box"_qs), team);
    QCOMPARE(namingFrom(u"Kestrel"_qs, u"build box"_qs, u"Other"_qs, u"Other host"_qs), team);
    QCOMPARE(hostGivenName(u"  build box "_qs), u"build box"_qs);
    // A line break inside the name rejects the whole name rather than being replaced. The empty
    // result then counts as unset in namingFrom.
    QCOMPARE(hostGivenName(u"build\nbox"_qs), QString());
    QCOMPARE(hostGivenName(std::nullopt), QString());
}

void TestStatusTexts::failuresNameTheHost_data() {
    QTest::addColumn<std::exception_ptr>("failure");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reason");
    // make_exception_ptr stores the type it is given, so the generic parameter keeps the concrete
    // error class; a parameter of a common base type would slice it.
    const auto failure = [](auto error) { return std::make_exception_ptr(error); };
    // With no words from ssh, failureText still gives a full sentence, while the reason stays
    // empty.
    QTest::addRow("silent ssh") << failure(VekError::connection(QString()))
                                << u"Local build host unavailable."_qs << QString();
    QTest::addRow("ssh's own words")
        << failure(VekError::connection(u"ssh: connect to host b port 22: Connection refused"_qs))
        << u"ssh: connect to host b port 22: Connection refused"_qs
        << u"ssh: connect to host b port 22: Connection refused"_qs;
    QTest::addRow("time-out") << failure(VekError::timedOut())
                              << u"The local build host did not answer in time."_qs
                              << u"The local build host did not answer in time."_qs;
    QTest::addRow("unreadable over ssh")
        << failure(VekError::invalidResponse())
        << u"The local build host returned an unreadable response."_qs
        << u"The local build host returned an unreadable response."_qs;
    // A different error class from the row before, yet the same sentence: an unreadable answer is
    // worded alike over both routes.
    QTest::addRow("unreadable through the relay")
        << failure(RelayError(RelayError::Category::Unreadable))
        << u"The local build host returned an unreadable response."_qs
        << u"The local build host returned an unreadable response."_qs;
    // Unlike the time-out over ssh, this one keeps the relay error's own sentence, which does not
    // name the host.
    QTest::addRow("relay's own words")
        << failure(RelayError(RelayError::Category::TimedOut)) << u"The request timed out."_qs
        << u"The request timed out."_qs;
}

// Errors carry what went wrong; the texts name the host as the team or the host calls it.
void TestStatusTexts::failuresNameTheHost() {
    QFETCH(std::exception_ptr, failure);
    QFETCH(QString, text);
    QFETCH(QString, reason);
    // Both settings are empty, so the names come from what the host calls itself. That is why the
    // rows expect `local build host`, with a capital only at the start of a sentence.
    const Naming local =
        namingFrom(QString(), QString(), u"the demo app"_qs, u"local build host"_qs);
    QCOMPARE(failureText(failure, local), text);
    QCOMPARE(unavailableReason(failure, local), reason);
}

void TestStatusTexts::unavailableReasons_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("reason");
    // The host name is lifted out of ssh's message and the rest is replaced by advice on what to
    // do.
    QTest::addRow("name that does not resolve")
        << u"ssh: Could not resolve hostname tessik-mini.local: Name or service not known"_qs
        << u"tessik-mini.local could not be found. Set the build host in Settings, or join a "
           "relay."_qs;
    QTest::addRow("nothing configured")
        << u"No build host is configured. Set “host” in the settings."_qs
        << u"No build host is configured. Set “host” in the settings."_qs;
    // The trailing newline is removed, and the message is otherwise kept as ssh wrote it.
    QTest::addRow("refused, as ssh says it")
        << u"ssh: connect to host 10.0.0.5 port 22: Connection refused\n"_qs
        << u"ssh: connect to host 10.0.0.5 port 22: Connection refused"_qs;
    // The title says it already: no line under it.
    QTest::addRow("no words at all") << u" \n"_qs << QString();
}

void TestStatusTexts::unavailableReasons() {
    QFETCH(QString, failure);
    QFETCH(QString, reason);
    QCOMPARE(unavailableReason(failure), reason);
}

void TestStatusTexts::expiryAndBranchChoices() {
    const qint64 now = 1'700'000'000;
    // 23 × 60 + 10 s gives 23 minutes, the spare seconds being dropped. Under a minute, words
    // replace the number, and a moment already past reads `stopping` instead of a negative time.
    QCOMPARE(expiryText(now + 23 * 60 + 10, now), u"stops in 23 min"_qs);
    QCOMPARE(expiryText(now + 59, now), u"stops in less than a minute"_qs);
    QCOMPARE(expiryText(now - 5, now), u"stopping"_qs);

    // `fix/LOGIN` is in capitals so that the filter `login` can prove it ignores case. A branch
    // that is also recent appears once, at its recent place.
    const QStringList host{u"main"_qs, u"feature/login"_qs, u"feature/night"_qs, u"fix/LOGIN"_qs};
    // Recently built first, then the host's order; a recent branch the host lost is left out.
    QCOMPARE(branchChoices(host, {u"feature/night"_qs, u"gone"_qs, u"main"_qs}),
             (QStringList{u"feature/night"_qs, u"main"_qs, u"feature/login"_qs, u"fix/LOGIN"_qs}));
    // The filter matches any part of the name, in any case.
    QCOMPARE(branchChoices(host, {u"fix/LOGIN"_qs}, u"login"_qs),
             (QStringList{u"fix/LOGIN"_qs, u"feature/login"_qs}));
    QCOMPARE(branchChoices(host, {}, u"nothing"_qs), QStringList());
}

void TestStatusTexts::trayStateInWords_data() {
    QTest::addColumn<std::optional<HostJob>>("myJob");
    QTest::addColumn<int>("badge");
    QTest::addColumn<QString>("toolTip");
    // trayStateInWords passes the same number to trayToolTip. Keep the two equal, or the expected
    // clocks no longer match.
    const qint64 now = 1'700'000'000;
    using Job = std::optional<HostJob>;
    // Replaces the builder's default branch, so the tooltips prove that the name comes from the
    // job.
    auto on = [](HostJob job) {
        job.branch = u"feature/login"_qs;
        return Job(job);
    };
    const int none = int(TrayBadge::None), working = int(TrayBadge::Working);
    QTest::addRow("no job") << Job() << none << u"Tessik Vek"_qs;
    // The job has a position and a start, but the queued tooltip shows neither.
    QTest::addRow("queued") << on(job(u"queued"_qs, 2, now - 30)) << working
                            << u"Tessik Vek · Waiting for a build of feature/login"_qs;
    QTest::addRow("building 187 s") << on(job(u"building"_qs, {}, now - 187)) << working
                                    << u"Tessik Vek · Building feature/login · 3:07"_qs;
    // Fetching, building and launching share the word `Building` here, unlike in the detail line.
    // Without a start the clock is left out.
    QTest::addRow("fetching, no start yet")
        << on(job(u"fetching"_qs)) << working << u"Tessik Vek · Building feature/login"_qs;
    QTest::addRow("launching") << on(job(u"launching"_qs, {}, now - 61)) << working
                               << u"Tessik Vek · Building feature/login · 1:01"_qs;
    QTest::addRow("ready") << on(job(u"ready"_qs, {}, now - 500)) << int(TrayBadge::Ready)
                           << u"Tessik Vek · Preview of feature/login ready"_qs;
    QTest::addRow("failed") << on(job(u"failed"_qs)) << int(TrayBadge::Failed)
                            << u"Tessik Vek · Build of feature/login failed"_qs;
    // An unrecognised state is treated like having no job: no badge and the bare name.
    QTest::addRow("state of another case") << on(job(u"Ready"_qs)) << none << u"Tessik Vek"_qs;
}

void TestStatusTexts::trayStateInWords() {
    QFETCH(std::optional<HostJob>, myJob);
    QFETCH(int, badge);
    QFETCH(QString, toolTip);
    QCOMPARE(int(trayBadge(myJob)), badge);
    QCOMPARE(trayToolTip(myJob, 1'700'000'000), toolTip);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestStatusTexts)
#include "tst_statustexts.moc"
