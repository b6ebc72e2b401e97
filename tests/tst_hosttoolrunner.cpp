#include "AsyncWait.h"
#include "HostToolRunner.h"
#include "TestFiles.h"

#include <QtTest>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Outcome = HostToolResult::Outcome;

Q_DECLARE_METATYPE(HostToolResult::Outcome)

namespace {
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
    const auto first = co_await (runHostTool(command, {}, {}) || sleepFor(500ms));
    co_return first.index() == 1;
}

bool processAlive(pid_t pid) {
    return ::kill(pid, 0) == 0 && std::filesystem::exists("/proc/" + std::to_string(pid));
}
} // namespace

/// The relay's runner of the host tool, with real children.
class TestHostToolRunner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void endings_data();
    void endings();
    void aChildReapedElsewhereIsNotSuccess();
    void cancellingTheRunKillsTheGroup();
    void argumentsAsTheCommandNeedsThem_data();
    void argumentsAsTheCommandNeedsThem();
    void anArgumentWithNulIsNotPassed();
};

void TestHostToolRunner::endings_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<HostToolResult::Outcome>("outcome");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<QByteArray>("output");
    QTest::addRow("success") << u"printf '{}'"_qs << 5000 << Outcome::Exited << 0
                             << QByteArray("{}");
    QTest::addRow("failure") << u"echo no >&2; exit 3"_qs << 5000 << Outcome::Exited << 3
                             << QByteArray();
    QTest::addRow("killed by a signal")
        << u"kill -9 $$"_qs << 5000 << Outcome::Exited << 137 << QByteArray();
    QTest::addRow("too slow") << u"sleep 30"_qs << 300 << Outcome::TimedOut << 137 << QByteArray();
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
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &before);
    const HostToolResult result = runShell("sleep 0.3; printf '{\"ok\":true}'; exit 0");
    sigaction(SIGCHLD, &before, nullptr);
    QCOMPARE(result.outcome, Outcome::Lost);
    QVERIFY(!result.problem.empty());
}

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
    QVERIFY(grandchild > 0);
    QTRY_VERIFY(!processAlive(grandchild) ||
                std::ifstream("/proc/" + std::to_string(grandchild) + "/stat").peek() == EOF);
}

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
    const HostToolResult result = run({"/bin/sh", "-c", "touch '" + marker + "'", "sh"},
                                      {std::string("main\0--upload-pack=x", 20)});
    QCOMPARE(result.outcome, Outcome::CannotStart);
    QVERIFY(!result.problem.empty());
    QVERIFY(!std::filesystem::exists(marker));
}

QTEST_GUILESS_MAIN(TestHostToolRunner)
#include "tst_hosttoolrunner.moc"
