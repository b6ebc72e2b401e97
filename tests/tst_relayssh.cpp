#include "hostclient/ShellWord.h"
#include "relayclient/RelayTransport.h"
#include "tests/support/CoroTest.h"
#include "tests/support/HostToolFixture.h"
#include "tests/support/LoginShells.h"
#include "tests/support/LoopbackSshd.h"
#include "tests/support/RelayServiceProcess.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>

using namespace std::chrono_literals;

namespace {

/// A build host reached over a real sshd whose account has one login shell, and a relay that
/// runs the host tool there the way `init` sets it up for ssh: a host tool that records the
/// words it gets and answers that the build is queued.
struct SshRelay {
    LoopbackSshd sshd;
    std::unique_ptr<RelayServiceProcess> relay;

    QString runsFile() const { return sshd.filePath(u"runs"_qs); }
    QList<QStringList> runs() const { return readRecordedArguments(runsFile()); }
};

QString iniWord(const QString& word) {
    return u'"' + word + u'"';
}
} // namespace

/// The relay with an ssh host command: every word of a request reaches the host tool as the
/// request has it, whatever the build account's login shell makes of blanks, quotes and
/// substitutions, or it is refused before anything runs.
class TestRelaySsh : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void wordsArriveUnchangedOrAreRefused_data();
    void wordsArriveUnchangedOrAreRefused();
    void revokeStopsThePreviewOfAnyName_data();
    void revokeStopsThePreviewOfAnyName();
    void quickStartBuildsForNamesWithBlanksAndQuotes_data();
    void quickStartBuildsForNamesWithBlanksAndQuotes();

private:
    /// The relay in front of a build account with `shell` as its login shell, made once.
    SshRelay* relayFor(const QString& shell);
    void addShellRows(const QList<std::pair<QString, QStringList>>& cases);

    QTemporaryDir m_scratch;
    /// The file that a word which ran as code would create.
    QString m_marker;
    std::map<QString, std::unique_ptr<SshRelay>> m_relays;
};

void TestRelaySsh::initTestCase() {
    QVERIFY(m_scratch.isValid());
    m_marker = m_scratch.filePath(u"F"_qs);
}

void TestRelaySsh::init() {
    QFile::remove(m_marker);
}

SshRelay* TestRelaySsh::relayFor(const QString& shell) {
    std::unique_ptr<SshRelay>& made = m_relays[shell];
    if (made)
        return made.get();
    auto host = std::make_unique<SshRelay>();
    host->sshd.setLoginShell(shell);
    QString error;
    if (!host->sshd.start(&error)) {
        qWarning().noquote() << "sshd:" << error;
        return nullptr;
    }
    const QString tool = host->sshd.filePath(u"tessik-vek-host"_qs);
    if (!writeExecutable(tool, u"#!/bin/sh\n"_qs +
                                   recordArgumentsShell(shellWord(host->runsFile())) +
                                   uR"(printf '{"ok":true,"message":"Queued."}')"_qs))
        return nullptr;
    const QStringList command{
        host->sshd.sshPath(),     u"-o"_qs, u"BatchMode=yes"_qs, u"-o"_qs, u"ConnectTimeout=5"_qs,
        host->sshd.destination(), tool};
    QStringList list;
    for (const QString& word : command)
        list << iniWord(word);
    host->relay = std::make_unique<RelayServiceProcess>(QMap<QString, QString>{
        {u"hostCommand"_qs, list.join(u", "_qs)}, {u"redeemAttempts"_qs, u"1000"_qs}});
    if (!host->relay->start()) {
        qWarning().noquote() << host->relay->log();
        return nullptr;
    }
    made = std::move(host);
    return made.get();
}

void TestRelaySsh::addShellRows(const QList<std::pair<QString, QStringList>>& cases) {
    for (const auto& [shellName, shell] : loginShells())
        for (const auto& [name, row] : cases) {
            QTest::addRow("%s, %s", shellName, qPrintable(name)) << shell << row;
        }
}

void TestRelaySsh::wordsArriveUnchangedOrAreRefused_data() {
    QTest::addColumn<QString>("shell");
    // teammate, branch, and the refusal expected (none: the words reach the tool). %1 is the
    // file that a word run as code would create.
    QTest::addColumn<QStringList>("row");
    const QString branch = u"Enter a valid Git branch."_qs;
    const QString control = u"A member name has no control characters."_qs;
    const QList<std::pair<QString, QString>> words{{u"Ann Lee"_qs, u"Ann Lee"_qs},
                                                   {u"O'Neil"_qs, u"O'Neil"_qs},
                                                   {u"$(touch F)"_qs, u"$(touch %1)"_qs},
                                                   {u"`touch F`"_qs, u"`touch %1`"_qs},
                                                   {u"a;touch F"_qs, u"a;touch %1"_qs},
                                                   {u"=ls"_qs, u"=ls"_qs},
                                                   {u"~root"_qs, u"~root"_qs},
                                                   {u"U+202E"_qs, u"\u202Eevil"_qs}};
    QList<std::pair<QString, QStringList>> cases;
    for (const auto& [label, word] : words) {
        cases.append({u"teammate "_qs + label, {word, u"main"_qs, QString()}});
        cases.append({u"branch "_qs + label, {u"Ann Lee"_qs, word, branch}});
    }
    cases.append({u"teammate with a line break"_qs, {u"a\ntouch %1"_qs, u"main"_qs, control}});
    cases.append({u"branch with a line break"_qs, {u"Ann Lee"_qs, u"main\ntouch %1"_qs, branch}});
    cases.append({u"branch main;touch F"_qs, {u"Ann Lee"_qs, u"main;touch %1"_qs, branch}});
    addShellRows(cases);
}

void TestRelaySsh::wordsArriveUnchangedOrAreRefused() {
    QFETCH(QString, shell);
    QFETCH(QStringList, row);
    const QString teammate = QString(row[0]).replace(u"%1"_qs, m_marker);
    const QString branch = QString(row[1]).replace(u"%1"_qs, m_marker);
    const QString refusal = row[2];
    SshRelay* host = relayFor(shell);
    QVERIFY(host);
    const auto runsBefore = host->runs().size();

    const auto [invited, out, err] = host->relay->run({u"invite"_qs, teammate});
    if (invited != 0) {
        QVERIFY2(!refusal.isEmpty() && err.contains(refusal), qPrintable(err));
        QVERIFY(!QFile::exists(m_marker));
        return;
    }
    const QString credential = host->relay->joinAs(teammate).credential;
    QVERIFY(!credential.isEmpty());
    RelayTransport transport(host->relay->url(), credential, 30s);
    const auto outcome = runCoro(transport.remote({u"submit"_qs, teammate, branch}));
    QVERIFY2(outcome.succeeded(), qPrintable(outcome.failureText() + host->relay->log()));
    QVERIFY(!QFile::exists(m_marker));
    if (refusal.isEmpty()) {
        QVERIFY2(outcome.value->ok, qPrintable(outcome.value->message.value_or(QString())));
        QCOMPARE(host->runs().size(), runsBefore + 1);
        QCOMPARE(host->runs().constLast(), (QStringList{u"submit"_qs, teammate, branch}));
    } else {
        QVERIFY(!outcome.value->ok);
        QCOMPARE(outcome.value->message, refusal);
        QCOMPARE(host->runs().size(), runsBefore); // nothing ran
    }
}

void TestRelaySsh::revokeStopsThePreviewOfAnyName_data() {
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QStringList>("row");
    // Members of their own: the last device of each goes.
    addShellRows(
        {{u"Peg O'Neil"_qs, {u"Peg O'Neil"_qs}}, {u"Eve $(touch F)"_qs, {u"Eve $(touch %1)"_qs}}});
}

void TestRelaySsh::revokeStopsThePreviewOfAnyName() {
    QFETCH(QString, shell);
    QFETCH(QStringList, row);
    const QString member = QString(row[0]).replace(u"%1"_qs, m_marker);
    SshRelay* host = relayFor(shell);
    QVERIFY(host);
    const auto device = host->relay->joinAs(member);
    QVERIFY(device.id > 0);
    const auto [status, out, err] = host->relay->run({u"revoke"_qs, QString::number(device.id)});
    QVERIFY2(status == 0, qPrintable(err));
    QVERIFY2(out.contains(u"the build host was asked to stop their preview"_qs), qPrintable(out));
    QVERIFY(!QFile::exists(m_marker));
    QCOMPARE(host->runs().constLast(), (QStringList{u"stop"_qs, member}));
}

void TestRelaySsh::quickStartBuildsForNamesWithBlanksAndQuotes_data() {
    addLoginShellRows();
}

// As the quick start has it: `init` with an ssh host command, the line it prints as the relay's
// only key on the build account (a forced command), the relay serving with what init wrote, and
// the real host tool behind it. Each word goes through the relay's quoting, the account's login
// shell and the forced command's own reading; teammates whose names have blanks, quotes and
// substitutions build, and nothing they hold runs.
void TestRelaySsh::quickStartBuildsForNamesWithBlanksAndQuotes() {
    QFETCH(QString, loginShell);
    HostToolFixture build;
    QString error;
    QVERIFY2(build.setUp(&error), qPrintable(error));
    LoopbackSshd sshd;
    sshd.setLoginShell(loginShell);
    // A forced command runs the tool itself: the session tells it its configuration.
    sshd.setSessionEnvironment(u"TESSIK_VEK_HOST_CONFIG"_qs, build.configFile());
    sshd.setSessionEnvironment(u"HOSTTOOL_TEST_DIR"_qs, build.directory());
    QVERIFY2(sshd.start(&error), qPrintable(error));

    // The account that runs the relay, with the key it reaches the build host with.
    QTemporaryDir home;
    QVERIFY(QDir().mkpath(home.filePath(u".ssh"_qs)));
    for (const QString& suffix : {u""_qs, u".pub"_qs})
        QVERIFY(QFile::copy(sshd.filePath(u"client_key"_qs) + suffix,
                            home.filePath(u".ssh/id_ed25519"_qs) + suffix));
    const QString conf = home.filePath(u"relay/relay.conf"_qs);
    QProcess init;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_qs, home.path());
    init.setProcessEnvironment(environment);
    init.start(
        QStringLiteral(VEK_RELAY_PATH),
        {u"--config"_qs, conf, u"init"_qs, u"--public-url"_qs, u"https://127.0.0.1"_qs,
         u"--host-command"_qs,
         QStringList{sshd.sshPath(), sshd.destination(), HostToolFixture::toolPath()}.join(u' ')});
    QVERIFY(init.waitForFinished(30000));
    QVERIFY2(init.exitCode() == 0, init.readAllStandardError().constData());
    const QStringList keyLines =
        QString::fromUtf8(init.readAllStandardOutput()).split(u'\n').filter(u"ssh-ed25519 "_qs);
    QCOMPARE(keyLines.size(), 1);
    QVERIFY2(keyLines.first().trimmed().startsWith(u"restrict,command="_qs),
             qPrintable(keyLines.first()));
    QFile keys(sshd.filePath(u"authorized_keys"_qs));
    QVERIFY(keys.open(QIODevice::WriteOnly | QIODevice::Truncate));
    keys.write(keyLines.first().trimmed().toUtf8() + '\n');
    keys.close();
    QFile written(conf);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QString hostCommand = QRegularExpression(u"(?m)^hostCommand=(.*)$"_qs)
                                    .match(QString::fromUtf8(written.readAll()))
                                    .captured(1);
    QVERIFY2(hostCommand.contains(u"BatchMode=yes"_qs), qPrintable(hostCommand));

    RelayServiceProcess relay({{u"hostCommand"_qs, hostCommand}});
    QVERIFY2(relay.start(), qPrintable(relay.log()));
    const QStringList teammates{u"Ann Lee"_qs, u"O'Neil"_qs, u"Eve $(touch %1)"_qs.arg(m_marker),
                                u"`touch %1`"_qs.arg(m_marker)};
    for (const QString& teammate : teammates) {
        const QString credential = relay.joinAs(teammate).credential;
        QVERIFY(!credential.isEmpty());
        RelayTransport transport(relay.url(), credential, 30s);
        const auto submitted = runCoro(transport.remote({u"submit"_qs, teammate, u"main"_qs}));
        QVERIFY2(submitted.succeeded(), qPrintable(submitted.failureText() + relay.log()));
        QVERIFY2(submitted.value->ok, qPrintable(submitted.value->message.value_or(QString())));
    }
    for (const QString& teammate : teammates) {
        const auto job = build.jobOf(teammate);
        QVERIFY2(job, qPrintable(teammate));
        QCOMPARE(job->value(u"branch"_qs).toString(), u"main"_qs);
    }
    QVERIFY(!QFile::exists(m_marker));
}

QTEST_GUILESS_MAIN(TestRelaySsh)
#include "tst_relayssh.moc"
