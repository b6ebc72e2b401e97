#include "hostclient/ProcessRunner.h"
#include "tests/support/CoroTest.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

class TestProcessRunner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void results_data();
    void results();
    void largeOutputOnBothStreams();
    void missingExecutableFails();
    void endsEarly_data();
    void endsEarly();
    void endlessOutputIsCutOff();
    void errorOutputKeepsItsStart();
};

void TestProcessRunner::results_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("errorOutput");
    QTest::addRow("silent success") << u"exit 0"_qs << 0 << QString() << QString();
    QTest::addRow("white space kept")
        << u"printf ' out\\n'; printf 'err \\n' >&2"_qs << 0 << u" out\n"_qs << u"err \n"_qs;
    // Byte 0xFF can't occur in UTF-8 and 0xC3 opens a two-byte character that never ends, so each
    // becomes one U+FFFD and the 'b' between them survives.
    QTest::addRow("invalid UTF-8 replaced")
        << u"printf 'a\\377b\\303'"_qs << 0 << u"a\uFFFDb\uFFFD"_qs << QString();
    QTest::addRow("non-ASCII kept") << u"printf 'Zo\\303\\253'"_qs << 0 << u"Zoë"_qs << QString();
    QTest::addRow("exit 255 is a result")
        << u"echo 'ssh: no route' >&2; exit 255"_qs << 255 << QString() << u"ssh: no route\n"_qs;
    // The shell signals itself, and the signal's bare number is the status: 15 for SIGTERM, not
    // the 143 a shell would report.
    QTest::addRow("killed by a signal") << u"kill -TERM $$"_qs << 15 << QString() << QString();
}

void TestProcessRunner::results() {
    QFETCH(QString, script);
    ProcessRunner runner;
    const auto outcome = runCoro(runner.run(u"/bin/sh"_qs, {u"-c"_qs, script}));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    QTEST(outcome.value->exitStatus, "exitStatus");
    QTEST(outcome.value->output, "output");
    QTEST(outcome.value->errorOutput, "errorOutput");
}

// Both pipes are drained while the child runs, so neither can fill up and stall it.
void TestProcessRunner::largeOutputOnBothStreams() {
    // 40 rounds of 10000 bytes give 400000 on each stream, more than a pipe usually buffers.
    const QString script =
        u"i=0; while [ $i -lt 40 ]; do "
        "head -c 10000 /dev/zero | tr '\\0' o; head -c 10000 /dev/zero | tr '\\0' e >&2; "
        "i=$((i+1)); done"_qs;
    ProcessRunner::Limits limits;
    // Error output is cut at 4096 bytes by default, as errorOutputKeepsItsStart shows, so the cap
    // must rise above 400000 for the full comparison.
    limits.maxErrorBytes = 1024 * 1024;
    ProcessRunner runner;
    const auto outcome = runCoro(runner.run(u"/bin/sh"_qs, {u"-c"_qs, script}, limits));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    QCOMPARE(outcome.value->exitStatus, 0);
    QCOMPARE(outcome.value->output, QString(400000, u'o'));
    QCOMPARE(outcome.value->errorOutput, QString(400000, u'e'));
}

void TestProcessRunner::missingExecutableFails() {
    ProcessRunner runner;
    const auto outcome = runCoro(runner.run(u"/nonexistent/ssh"_qs, {u"-V"_qs}));
    QVERIFY(!outcome.timedOut);
    QVERIFY(outcome.failedWith<PlatformError>());
    QVERIFY(!outcome.failureText().isEmpty());
}

enum class Ending { Deadline, CancelLater, CancelledBefore };

void TestProcessRunner::endsEarly_data() {
    QTest::addColumn<int>("ending");
    QTest::addRow("deadline") << int(Ending::Deadline);
    QTest::addRow("cancelled while running") << int(Ending::CancelLater);
    QTest::addRow("cancelled before the start") << int(Ending::CancelledBefore);
}

// Past the deadline or on cancel the child is killed, not left running, and nothing of its
// output comes back. A token that has already fired starts nothing.
void TestProcessRunner::endsEarly() {
    QFETCH(int, ending);
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(u"pid"_qs);
    ProcessRunner::Limits limits;
    auto cancel = CancelToken::create();
    switch (Ending(ending)) {
    case Ending::Deadline:
        limits.deadline = std::chrono::milliseconds(300);
        break;
    case Ending::CancelLater:
        // The timer fires only while runCoro runs the event loop. With the token as its context,
        // it is dropped if the token goes first.
        QTimer::singleShot(300, cancel.get(), &CancelToken::cancel);
        break;
    case Ending::CancelledBefore:
        cancel->cancel();
        break;
    }
    QElapsedTimer clock;
    clock.start();
    ProcessRunner runner;
    const auto outcome = runCoro(
        runner.run(u"/bin/sh"_qs, {u"-c"_qs, u"echo $$ > '%1'; echo partial; exec sleep 30"_qs.arg(pidFile)},
                   limits, cancel),
        std::chrono::seconds(20));
    QVERIFY(!outcome.timedOut);
    // Well below the 30 s of the sleep, so a run that merely waited for the child to end fails
    // here.
    QVERIFY(clock.elapsed() < 10000);
    if (Ending(ending) == Ending::Deadline)
        QVERIFY(outcome.failedWith<DeadlineError>());
    else
        QVERIFY(outcome.failedWith<CancelledError>());

    QFile file(pidFile);
    if (Ending(ending) == Ending::CancelledBefore) {
        QVERIFY(!file.exists());
        return;
    }
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(file.readAll().trimmed().toLong());
    // An empty file would read as 0, and kill(0, 0) asks about the test's own process group, which
    // exists.
    QVERIFY(pid > 0);
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still does, so it must be reaped before the run ends.
    QVERIFY2(::kill(pid, 0) != 0, "the child is still running");
}

// A child that never stops writing is killed at the cap instead of filling memory.
void TestProcessRunner::endlessOutputIsCutOff() {
    ProcessRunner runner;
    const auto outcome = runCoro(runner.run(u"/usr/bin/yes"_qs, {u"{\"ok\":true}"_qs}),
                                 std::chrono::seconds(30));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    // Overflow is a flag on a result, not an error, and the output is dropped whole, so no cut-off
    // piece can be taken for an answer.
    QVERIFY(outcome.value->outputOverflowed);
    QVERIFY(outcome.value->output.isEmpty());
    QVERIFY(outcome.value->exitStatus != 0);
}

void TestProcessRunner::errorOutputKeepsItsStart() {
    ProcessRunner runner;
    const auto outcome = runCoro(runner.run(
        u"/bin/sh"_qs,
        {u"-c"_qs, u"printf 'first line\\n' >&2; head -c 10000000 /dev/zero | tr '\\0' e >&2; "
                   "printf '{\"ok\":true}'; exit 255"_qs}));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText()));
    QCOMPARE(outcome.value->exitStatus, 255);
    // The 11 characters of the first line and 4085 of the e's.
    QCOMPARE(outcome.value->errorOutput.size(), 4096);
    QVERIFY(outcome.value->errorOutput.startsWith(u"first line\ne"_qs));
    // The child prints this only after 10 MB of errors, so the error pipe must still be drained
    // once its cap is reached.
    QCOMPARE(outcome.value->output, u"{\"ok\":true}"_qs);
    QVERIFY(!outcome.value->outputOverflowed);
}

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_processrunner.moc"
