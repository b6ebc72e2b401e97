#include "CoroTest.h"
#include "ProcessRunner.h"

#include <QtTest>

class TestProcessRunner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void results_data();
    void results();
    void largeOutputOnBothStreams();
    void missingExecutableFails();
};

void TestProcessRunner::results_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("errorOutput");
    QTest::addRow("silent success") << u"exit 0"_qs << 0 << QString() << QString();
    QTest::addRow("white space kept")
        << u"printf ' out\\n'; printf 'err \\n' >&2"_qs << 0 << u" out\n"_qs << u"err \n"_qs;
    QTest::addRow("invalid UTF-8 replaced")
        << u"printf 'a\\377b\\303'"_qs << 0 << u"a\uFFFDb\uFFFD"_qs << QString();
    QTest::addRow("non-ASCII kept") << u"printf 'Zo\\303\\253'"_qs << 0 << u"Zoë"_qs << QString();
    QTest::addRow("exit 255 is a result")
        << u"echo 'ssh: no route' >&2; exit 255"_qs << 255 << QString() << u"ssh: no route\n"_qs;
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
    const QString script =
        u"i=0; while [ $i -lt 40 ]; do "
        "head -c 10000 /dev/zero | tr '\\0' o; head -c 10000 /dev/zero | tr '\\0' e >&2; "
        "i=$((i+1)); done"_qs;
    ProcessRunner::Limits limits;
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

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_processrunner.moc"
