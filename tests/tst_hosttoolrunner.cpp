/*
 * Drives runHostTool with real /bin/sh children and checks the outcome, exit status, output and
 * problem text it reports. A test starts the coroutine on an io_context of its own, runs that
 * context on the test thread until no work is left, and then reads the result from a future.
 * Data-driven tests take their rows from a matching _data slot. Two tests change state of the
 * whole process, the SIGCHLD action and the limit on open files, and put it back before they
 * compare results, because a failed QCOMPARE leaves the function at once.
 */
#include "relay-service/AsyncWait.h"
#include "relay-service/HostToolRunner.h"
#include "tests/support/TestFiles.h"

#include <QtTest>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Outcome = HostToolResult::Outcome;

// Lets the enum travel through QVariant, which the "outcome" column of the endings table needs.
Q_DECLARE_METATYPE(HostToolResult::Outcome)

namespace {
// Blocks until the tool has ended: io.run() returns once the coroutine is done, so get() does not
// wait. An exception from the coroutine is rethrown by get().
HostToolResult run(std::vector<std::string> command, std::vector<std::string> arguments,
                   HostToolLimits limits = {}) {
    asio::io_context io;
    auto result = asio::co_spawn(io, runHostTool(std::move(command), std::move(arguments), limits),
                                 asio::use_future);
    io.run();
    return result.get();
}

HostToolResult runShell(const std::string& script, HostToolLimits limits = {}) {
    return run({"/bin/sh", "-c", script}, {}, limits);
}

/// Runs `script` for half a second, then drops the run. True when the run was dropped.
asio::awaitable<bool> runForAWhile(std::vector<std::string> command) {
    // Whichever side ends first cancels the other, and `||` resumes after both have finished.
    // Index 1 means the timer won; index 0 means the tool ended by itself, so nothing was dropped.
    const auto first = co_await (runHostTool(command, {}, {}) || sleepFor(500ms));
    co_return first.index() == 1;
}

// Signal 0 delivers nothing and just tests that the pid can be signalled. A process that has ended
// but is not yet reaped still counts as alive.
bool processAlive(pid_t pid) {
    return ::kill(pid, 0) == 0 && std::filesystem::exists("/proc/" + std::to_string(pid));
}
} // namespace

/// The relay's runner of the host tool, with real children.
class TestHostToolRunner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls private slots as tests, in the order declared here; a slot named with _data
    // fills the table for its namesake.
    void endings_data();
    void endings();
    void aChildReapedElsewhereIsNotSuccess();
    void cancellingTheRunKillsTheGroup();
    void argumentsAsTheCommandNeedsThem_data();
    void argumentsAsTheCommandNeedsThem();
    void anArgumentWithNulIsNotPassed();
    void runsAtOnceAreCappedAndShared();
    void aRelayOutOfFilesIsBusy();
};

void TestHostToolRunner::endings_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<HostToolResult::Outcome>("outcome");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<QByteArray>("output");
    QTest::addRow("success") << u"printf '{}'"_qs << 5000 << Outcome::Exited << 0
                             << QByteArray("{}");
    // The text goes to stderr, and the empty expected output shows that it is not mixed into the
    // result.
    QTest::addRow("failure") << u"echo no >&2; exit 3"_qs << 5000 << Outcome::Exited << 3
                             << QByteArray();
    // A death by signal is reported the way shells do it, as 128 plus the signal number: 128 + 9 =
    // 137.
    QTest::addRow("killed by a signal")
        << u"kill -9 $$"_qs << 5000 << Outcome::Exited << 137 << QByteArray();
    // The status is again 137, so the outcome alone tells a timeout from a tool killed by someone
    // else.
    QTest::addRow("too slow") << u"sleep 30"_qs << 300 << Outcome::TimedOut << 137 << QByteArray();
    // The shell itself starts, then fails to exec and exits with 127, so this is Exited and not
    // CannotStart.
    QTest::addRow("not found") << u"exec /nonexistent/tool"_qs << 5000 << Outcome::Exited << 127
                               << QByteArray();
}

void TestHostToolRunner::endings() {
    QFETCH(QString, script);
    QFETCH(int, timeoutMs);
    HostToolLimits limits;
    limits.timeout = std::chrono::milliseconds(timeoutMs);
    const HostToolResult result = runShell(script.toStdString(), limits);
    QTEST(result.outcome, "outcome");
    QTEST(result.exitStatus, "exitStatus");
    QTEST(QByteArray::fromStdString(result.output), "output");
}

void TestHostToolRunner::aChildReapedElsewhereIsNotSuccess() {
    // With SIGCHLD ignored the kernel reaps children itself, and their status is gone.
    struct sigaction ignore {
    }, before{};
    // The script prints a good answer and exits with 0, so nothing but the missing status can turn
    // this run into Lost.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &before);
    const HostToolResult result = runShell("sleep 0.3; printf '{\"ok\":true}'; exit 0");
    sigaction(SIGCHLD, &before, nullptr);
    QCOMPARE(result.outcome, Outcome::Lost);
    QVERIFY(!result.problem.empty());
}

// The shell writes the pid of its background sleep to a file and waits. After the run is dropped
// at 500 ms, that pid must vanish too, which killing the shell alone would not achieve.
void TestHostToolRunner::cancellingTheRunKillsTheGroup() {
    QTemporaryDir dir;
    const std::string pidFile = dir.filePath(u"pid"_qs).toStdString();
    // The tool leaves a child of its own behind in its group.
    const std::string script = "sleep 30 & echo $! > '" + pidFile + "'; wait";
    asio::io_context io;
    auto cancelled = asio::co_spawn(io, runForAWhile({"/bin/sh", "-c", script}), asio::use_future);
    io.run();
    QVERIFY(cancelled.get());
    std::ifstream in(pidFile);
    pid_t grandchild = 0;
    in >> grandchild;
    // The pid stays 0 when the file is missing or empty, and kill(0, 0) would ask about this
    // process's own group.
    QVERIFY(grandchild > 0);
    // Polls, since the kernel may take a moment to remove the process. The sleep lasts 30 s, far
    // beyond the default 5 s of polling, so it cannot pass by ending naturally.
    QTRY_VERIFY(!processAlive(grandchild) ||
                std::ifstream("/proc/" + std::to_string(grandchild) + "/stat").peek() == EOF);
}

// All rows send the same five arguments. For ssh, O'Neil becomes 'O'\''Neil': close the quote, add
// an escaped one, open again. The empty argument becomes '' so that it survives as a word, while
// submit needs no quotes.
void TestHostToolRunner::argumentsAsTheCommandNeedsThem_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("received");
    QTest::addRow("the host tool itself: each argument as it is")
        << u"tessik-vek-host"_qs
        << QStringList{u"submit"_qs, u"Ann Lee"_qs, u"O'Neil"_qs, QString(), u"=ls"_qs};
    // ssh joins the words after the destination for the remote login shell to read.
    QTest::addRow("ssh: each argument as one shell word")
        << u"ssh"_qs
        << QStringList{u"submit"_qs, u"'Ann Lee'"_qs, u"'O'\\''Neil'"_qs, u"''"_qs, u"'=ls'"_qs};
    QTest::addRow("a program whose name only starts with ssh")
        << u"ssh-wrapper"_qs
        << QStringList{u"submit"_qs, u"Ann Lee"_qs, u"O'Neil"_qs, QString(), u"=ls"_qs};
}

// A recording script is installed under the row's program name and called by its full path, so the
// last path component must decide the quoting. builder@mini belongs to the command, not the
// arguments, and is expected unquoted in all rows. The outer list has one entry: the tool ran
// once.
void TestHostToolRunner::argumentsAsTheCommandNeedsThem() {
    QFETCH(QString, program);
    QTemporaryDir dir;
    const QString runs = dir.filePath(u"runs"_qs);
    const QString path = dir.filePath(program);
    QVERIFY(writeExecutable(path, u"#!/bin/sh\n"_qs + recordArgumentsShell(u"'%1'"_qs.arg(runs)) +
                                      u"printf '{}'\n"_qs));
    const HostToolResult result =
        run({path.toStdString(), "builder@mini"}, {"submit", "Ann Lee", "O'Neil", "", "=ls"});
    QCOMPARE(result.outcome, Outcome::Exited);
    QCOMPARE(result.exitStatus, 0);
    QFETCH(QStringList, received);
    QCOMPARE(readRecordedArguments(runs),
             QList<QStringList>{QStringList{u"builder@mini"_qs} + received});
}

void TestHostToolRunner::anArgumentWithNulIsNotPassed() {
    // The child would get "main" alone: what was checked is not what would run.
    QTemporaryDir dir;
    const std::string marker = dir.filePath(u"ran"_qs).toStdString();
    // The explicit length 20 keeps the bytes after the NUL: 4 + 1 + 15. The trailing "sh" fills
    // $0, and the marker file would appear if the script ran at all.
    const HostToolResult result = run({"/bin/sh", "-c", "touch '" + marker + "'", "sh"},
                                      {std::string("main\0--upload-pack=x", 20)});
    QCOMPARE(result.outcome, Outcome::CannotStart);
    QVERIFY(!result.problem.empty());
    QVERIFY(!std::filesystem::exists(marker));
}

void TestHostToolRunner::runsAtOnceAreCappedAndShared() {
    QTemporaryDir dir;
    const std::string journal = dir.filePath(u"journal"_qs).toStdString();
    // The limits hold a pointer to the places, so the pool must outlive the run; both pools below
    // are declared before their io_context.
    auto run = [&](const std::string& name, std::chrono::milliseconds wait, HostToolPlaces& places,
                   std::int64_t device = 1, const std::string& seconds = "0.3") {
        HostToolLimits limits;
        limits.places = &places;
        limits.placeWait = wait;
        limits.device = device;
        return runHostTool({"/bin/sh", "-c",
                            "echo start " + name + " >> " + journal + "; sleep " + seconds +
                                "; echo end " + name + " >> " + journal + "; printf '{}'"},
                           {}, limits);
    };
    auto journalLines = [&] {
        std::ifstream in(journal);
        std::string lines, line;
        while (std::getline(in, line))
            lines += line + ";";
        // Starts the second half of the test with an empty journal.
        std::filesystem::remove(journal);
        return QString::fromStdString(lines);
    };
    HostToolPlaces places(1);
    asio::io_context io;
    auto first = asio::co_spawn(io, run("a", 5s, places), asio::use_future);
    auto second = asio::co_spawn(io, run("b", 5s, places), asio::use_future);
    // The first run holds the single place for about 300 ms, so a wait of 50 ms runs out while 5 s
    // is ample for the second.
    auto hasty = asio::co_spawn(io, run("c", 50ms, places), asio::use_future);
    io.run();
    QCOMPARE(first.get().outcome, Outcome::Exited);
    QCOMPARE(second.get().outcome, Outcome::Exited);
    // One that cannot wait long hears why it did not run.
    const HostToolResult busy = hasty.get();
    QCOMPARE(busy.outcome, Outcome::Busy);
    QVERIFY2(busy.problem.find("1 host-tool runs at once") != std::string::npos,
             busy.problem.c_str());
    // Never two at once, and in the order they came.
    QCOMPARE(journalLines(), u"start a;end a;start b;end b;"_qs);
    QCOMPARE(places.running(), std::size_t(0));

    // A device that runs one already waits behind another that runs none, though it came first.
    HostToolPlaces shared(2);
    asio::io_context again;
    // a1 and a2 fill both places for device 1. When a1 ends at about 0.3 s, a2 is still running,
    // so the free place goes to c of device 2, although b queued earlier.
    auto a1 = asio::co_spawn(again, run("a1", 5s, shared, 1, "0.3"), asio::use_future);
    auto a2 = asio::co_spawn(again, run("a2", 5s, shared, 1, "1"), asio::use_future);
    auto b = asio::co_spawn(again, run("b", 5s, shared, 1), asio::use_future);
    auto c = asio::co_spawn(again, run("c", 5s, shared, 2), asio::use_future);
    again.run();
    for (auto* done : {&a1, &a2, &b, &c})
        QCOMPARE(done->get().outcome, Outcome::Exited);
    const QString order = journalLines();
    QVERIFY2(order.indexOf(u"start c"_qs) < order.indexOf(u"start b"_qs), qPrintable(order));
    // c must also wait for a1 to end; starting sooner would mean three runs in two places.
    QVERIFY2(order.indexOf(u"end a1"_qs) < order.indexOf(u"start c"_qs), qPrintable(order));
}

void TestHostToolRunner::aRelayOutOfFilesIsBusy() {
    rlimit saved{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &saved) == 0);
    // Made before the descriptors run out, because the context needs some of its own.
    asio::io_context io;
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(spare >= 0);
    // Every descriptor this process may have is taken: the pipes cannot be made.
    std::vector<int> taken{spare};
    rlimit tight = saved;
    // A low soft limit keeps the loop below short. The hard limit is unchanged, so the soft one
    // can be raised again without privileges.
    tight.rlim_cur = 256;
    QVERIFY(setrlimit(RLIMIT_NOFILE, &tight) == 0);
    // Duplicates until dup fails, which leaves no descriptor free under the limit.
    for (int fd; (fd = ::dup(spare)) >= 0;)
        taken.push_back(fd);
    auto run =
        asio::co_spawn(io, runHostTool({"/bin/sh", "-c", "printf '{}'"}, {}, {}), asio::use_future);
    io.run();
    // Also closes spare, the first entry of the list.
    for (const int fd : taken)
        ::close(fd);
    QVERIFY(setrlimit(RLIMIT_NOFILE, &saved) == 0);
    const HostToolResult result = run.get();
    QCOMPARE(result.outcome, Outcome::Busy);
    QCOMPARE(QString::fromStdString(result.problem), u"out of open files"_qs);
}

QTEST_GUILESS_MAIN(TestHostToolRunner)
#include "tst_hosttoolrunner.moc"
