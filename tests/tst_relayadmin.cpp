#include "relay-service/RelayConfig.h"
#include "relay-service/RelayInit.h"
#include "relay-service/RelayStore.h"
#include "relay-service/SshAccess.h"
#include "session/VekDeepLink.h"
#include "tests/support/CoroTest.h"
#include "tests/support/RelayServiceProcess.h"

#include <QtNetwork>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {
struct Run {
    int code = -1;
    QString out;
    QString err;
};

// Runs a program to its end, for up to 30 s, and collects both streams apart. A crash gives -1, so
// it can't pass for the 1 or 2 of an orderly refusal.
Run runTool(const QString& program, const QStringList& arguments,
            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.waitForFinished(30000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

Run relay(const QStringList& arguments,
          const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    return runTool(QStringLiteral(VEK_RELAY_PATH), arguments, environment);
}

// Permission bits alone, without the file type. A missing file gives -1, which equals no mode, so
// one comparison checks both existence and privacy.
int modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

/// The pin of a PEM certificate as the openssl command computes it, independently of the relay.
QString opensslPin(const QString& certificate) {
    QProcess shell;
    // The path goes in as $1 rather than into the script, so spaces in it do no harm; the second
    // "sh" fills $0. What is hashed is the public key in DER form, not the certificate, so a new
    // certificate for the same key keeps its pin.
    shell.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                       QStringLiteral("openssl x509 -in \"$1\" -pubkey -noout | "
                                                      "openssl pkey -pubin -outform DER | "
                                                      "sha256sum"),
                                       QStringLiteral("sh"), certificate});
    shell.waitForFinished(10000);
    // sha256sum prints the digest, spaces and a file name; the first field is the digest.
    return u"sha256:"_qs + QString::fromLatin1(shell.readAllStandardOutput()).section(u' ', 0, 0);
}

/// `sh -c script`: exit code and everything it printed.
std::pair<int, QString> shell(const QString& script) {
    QProcess process;
    // Merged, so that the messages openssl writes to its error output show up when a step fails.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(u"sh"_qs, {u"-c"_qs, script});
    process.waitForFinished(30000);
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
}

// Opens the database file directly, without a running relay, and adds up the devices of its
// members. A copy that can't be read as a store is thus noticed here too.
qsizetype deviceCount(const QString& database) {
    RelayStore store(database.toStdString());
    qsizetype count = 0;
    for (const auto& member : store.members())
        count += qsizetype(member.devices.size());
    return count;
}
} // namespace

/// The relay's own command line for its owner: setting up, inviting, finding the configuration,
/// backups, versions and usage errors.
class TestRelayAdmin : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void commandsWithoutAConfigurationRefuseAndCreateNothing_data();
    void commandsWithoutAConfigurationRefuseAndCreateNothing();
    void initWritesAPrivateSelfSignedRelay();
    void initTakesTheDefaultPortPastAUserPart();
    void nextStepsFitWhoRanInit();
    void serveAsRootTakesALowPortThenRunsAsTheFoldersOwner();
    void hostCommandWords_data();
    void hostCommandWords();
    void initRefusesBadInput_data();
    void initRefusesBadInput();
    void invitationsCarryLinkCommandAndPin_data();
    void invitationsCarryLinkCommandAndPin();
    void certificatesTheSystemTrustsGoWithoutPin();
    void expiryNeedsAUnit_data();
    void expiryNeedsAUnit();
    void memberNamesAreChecked_data();
    void memberNamesAreChecked();
    void backupWhileRedeemingHoldsEveryDevice();
    void versionsAndUsageErrors_data();
    void versionsAndUsageErrors();
    void defaultPreviewPortsAreTheHostToolsPorts();
};

void TestRelayAdmin::commandsWithoutAConfigurationRefuseAndCreateNothing_data() {
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<bool>("named"); // with --config FILE, else the default places
    // Five commands, each with the file named and with the default places, make ten rows.
    for (const bool named : {true, false}) {
        const char* how = named ? "named" : "default";
        QTest::addRow("invite, %s", how) << QStringList{u"invite"_qs, u"Ann"_qs} << named;
        QTest::addRow("devices, %s", how) << QStringList{u"devices"_qs} << named;
        QTest::addRow("revoke, %s", how) << QStringList{u"revoke"_qs, u"1"_qs} << named;
        QTest::addRow("backup, %s", how) << QStringList{u"backup"_qs, u"copy.db"_qs} << named;
        QTest::addRow("serve, %s", how) << QStringList{u"serve"_qs} << named;
    }
}

void TestRelayAdmin::commandsWithoutAConfigurationRefuseAndCreateNothing() {
    QFETCH(QStringList, command);
    QFETCH(bool, named);
    // Only the default rows look beyond the temporary home. An installed configuration would be
    // found there, and the command would then act on the real relay.
    if (!named && QFile::exists(QString::fromStdString(RelayConfig::serviceFile().string())))
        QSKIP("this machine has an installed relay's configuration");
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Both variables point into the temporary home, so the user's own configuration is neither
    // found nor touched.
    environment.insert(u"HOME"_qs, home.path());
    environment.insert(u"XDG_CONFIG_HOME"_qs, home.filePath(u"config"_qs));
    const QString file = named ? home.filePath(u"team/relay.conf"_qs)
                               : home.filePath(u"config/tessik-vek-relay/relay.conf"_qs);
    QProcess process;
    process.setProcessEnvironment(environment);
    // The relative copy.db of the backup rows would land here, where the last check would see it.
    process.setWorkingDirectory(home.path());
    process.start(QStringLiteral(VEK_RELAY_PATH),
                  (named ? QStringList{u"--config"_qs, file} : QStringList{}) + command);
    // Without a configuration even serve must end by itself instead of waiting for connections.
    QVERIFY(process.waitForFinished(10000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 1);
    // The message has to name the very file that was looked for, so that the owner knows where one
    // is expected.
    QVERIFY2(err.contains(file), qPrintable(err));
    QVERIFY2(process.readAllStandardOutput().isEmpty(), "printed a code or a list anyway");
    // Not even the folder for the configuration may appear: team or config would show up in this
    // list.
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
}

void TestRelayAdmin::initTakesTheDefaultPortPastAUserPart() {
    QTemporaryDir scratch;
    const QString file = scratch.filePath(u"relay/relay.conf"_qs);
    const Run init = relay({u"--config"_qs, file, u"init"_qs, u"--public-url"_qs,
                            u"https://ann:secret@localhost/"_qs, u"--host-command"_qs,
                            u"/bin/true"_qs, u"--self-signed"_qs});
    QVERIFY2(init.code == 0, qPrintable(init.err));
    QCOMPARE(RelayConfig::load(file.toStdString()).listenPort, 443);
}

void TestRelayAdmin::nextStepsFitWhoRanInit() {
    // The installed service's file: the service's own commands, as its owner types them.
    const QString service = QString::fromStdString(nextSteps(RelayConfig::serviceFile()));
    QVERIFY2(service.contains(u"\n  sudo systemctl enable --now tessik-vek-relay "_qs),
             qPrintable(service));
    QVERIFY2(service.contains(u"\n  sudo tessik-vek-relay invite NAME "_qs), qPrintable(service));

    // A user's own init names that user's configuration, without sudo and without the service.
    QTemporaryDir home;
    QStringList command{QStringLiteral(VEK_RELAY_PATH)};
    if (::geteuid() == 0) {
        QFile::setPermissions(home.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                               QFileDevice::WriteOther | QFileDevice::ExeOther);
        command = QStringList{u"setpriv"_qs, u"--reuid=65534"_qs, u"--regid=65534"_qs,
                              u"--clear-groups"_qs} +
                  command;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_qs, home.path());
    environment.insert(u"XDG_CONFIG_HOME"_qs, home.filePath(u"config"_qs));
    const Run init = runTool(command.first(),
                             command.mid(1) + QStringList{u"init"_qs, u"--public-url"_qs,
                                                          u"https://relay.example.com"_qs,
                                                          u"--host-command"_qs, u"/bin/true"_qs},
                             environment);
    QVERIFY2(init.code == 0, qPrintable(init.err));
    const QString next = init.out.section(u"Next:\n"_qs, 1);
    QVERIFY2(next.startsWith(u"  tessik-vek-relay serve "_qs), qPrintable(init.out));
    QVERIFY2(next.contains(home.filePath(u"config/tessik-vek-relay/relay.conf"_qs)),
             qPrintable(init.out));
    QVERIFY2(next.contains(u"\n  tessik-vek-relay invite NAME "_qs), qPrintable(init.out));
    QVERIFY2(!next.contains(u"sudo"_qs) && !next.contains(u"systemctl"_qs), qPrintable(init.out));
}

void TestRelayAdmin::serveAsRootTakesALowPortThenRunsAsTheFoldersOwner() {
    if (::geteuid() != 0)
        QSKIP("binding a port below 1024 takes root");
    constexpr uint kOwner = 65534;
    quint16 port = 0;
    for (quint16 candidate = 1023; candidate > 900 && port == 0; --candidate) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, candidate))
            port = candidate;
    }
    QVERIFY(port != 0);
    QTemporaryDir scratch; // which the owner may pass through to its folder
    QFile::setPermissions(scratch.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ExeOther);
    const QString folder = scratch.filePath(u"relay"_qs);
    QVERIFY(QDir().mkpath(folder));
    const QString file = folder + u"/relay.conf"_qs;
    {
        QFile conf(file);
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("[General]\nlisten=127.0.0.1:" + QByteArray::number(port) +
                   "\nhostCommand=/bin/true\n");
    }
    for (const QString& path : {folder, file})
        QCOMPARE(::chown(QFile::encodeName(path).constData(), kOwner, kOwner), 0);

    QProcess relayProcess;
    relayProcess.start(QStringLiteral(VEK_RELAY_PATH), {u"--config"_qs, file, u"serve"_qs});
    QByteArray log;
    QTRY_VERIFY2_WITH_TIMEOUT((log += relayProcess.readAllStandardError()).contains("listening on") ||
                                  relayProcess.state() == QProcess::NotRunning,
                              log.constData(), 20000);
    QVERIFY2(log.contains(":" + QByteArray::number(port)), log.constData());

    // It serves as the folder's owner, root's groups gone, and its state is that owner's.
    QFile status(u"/proc/%1/status"_qs.arg(relayProcess.processId()));
    QVERIFY(status.open(QIODevice::ReadOnly));
    const QByteArray text = status.readAll();
    QVERIFY2(text.contains("\nUid:\t65534\t65534\t65534\t65534\n"), text.constData());
    QVERIFY2(text.contains("\nGid:\t65534\t65534\t65534\t65534\n"), text.constData());
    QVERIFY2(!text.contains("\nGroups:\t0"), text.constData());
    struct stat state {};
    QCOMPARE(::stat(QFile::encodeName(folder + u"/relay.db"_qs).constData(), &state), 0);
    QCOMPARE(uint(state.st_uid), kOwner);

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    client.write("GET /nowhere HTTP/1.1\r\nHost: relay\r\n\r\n");
    QByteArray reply;
    QTRY_VERIFY_WITH_TIMEOUT((reply += client.readAll()).startsWith("HTTP/1.1 "), 10000);
    relayProcess.terminate();
    QVERIFY(relayProcess.waitForFinished(10000));
}

void TestRelayAdmin::initWritesAPrivateSelfSignedRelay() {
    QTemporaryDir scratch;
    const QString folder = scratch.filePath(u"relay"_qs);
    const Run init = relay({u"--config"_qs, folder + u"/relay.conf"_qs, u"init"_qs,
                            u"--public-url"_qs, u"https://localhost:8443"_qs, u"--host-command"_qs,
                            u"ssh builder@mini.local '/Users/builder/my tools/tessik-vek-host'"_qs,
                            u"--self-signed"_qs});
    QVERIFY2(init.code == 0, qPrintable(init.err));
    QVERIFY2(init.out.contains(u"tessik-vek-relay --config "_qs + folder + u"/relay.conf serve"_qs),
             qPrintable(init.out));
    QCOMPARE(modeOf(folder), 0700);
    for (const QString& name : {u"relay.conf"_qs, u"tls-key.pem"_qs, u"tls-certificate.pem"_qs})
        QCOMPARE(modeOf(folder + u'/' + name), 0600);

    const RelayConfig config = RelayConfig::load((folder + u"/relay.conf"_qs).toStdString());
    QCOMPARE(config.publicURL, std::string("https://localhost:8443"));
    const std::vector<std::string> expected{"ssh",
                                            "-o",
                                            "BatchMode=yes",
                                            "-o",
                                            "ConnectTimeout=5",
                                            "builder@mini.local",
                                            "/Users/builder/my tools/tessik-vek-host"};
    QVERIFY(config.hostCommand == expected);
    QCOMPARE(config.listenPort, 8443);

    // The certificate is for the public URL's host, and the relay serves with it.
    const auto certificates =
        QSslCertificate::fromPath(folder + u"/tls-certificate.pem"_qs, QSsl::Pem);
    QCOMPARE(certificates.size(), 1);
    QVERIFY(certificates.front()
                .subjectAlternativeNames()
                .values(QSsl::DnsEntry)
                .contains(u"localhost"_qs));
    RelayServiceProcess service({{u"hostCommand"_qs, u"/bin/true"_qs},
                                 {u"tlsCertificate"_qs, folder + u"/tls-certificate.pem"_qs},
                                 {u"tlsKey"_qs, folder + u"/tls-key.pem"_qs}});
    QVERIFY2(service.start(), qPrintable(service.log()));
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::QueryPeer);
    socket.connectToHostEncrypted(u"127.0.0.1"_qs, quint16(service.url().port()));
    QVERIFY2(socket.waitForEncrypted(10000), qPrintable(socket.errorString()));
    QCOMPARE(socket.peerCertificate(), certificates.front());

    const Run again =
        relay({u"--config"_qs, folder + u"/relay.conf"_qs, u"init"_qs, u"--public-url"_qs,
               u"https://localhost"_qs, u"--host-command"_qs, u"/bin/true"_qs});
    QCOMPARE(again.code, 1);
    QVERIFY2(again.err.contains(u"--force"_qs), qPrintable(again.err));
}

void TestRelayAdmin::hostCommandWords_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("words");
    // Left empty where the command isn't ssh; the destination is then not checked.
    QTest::addColumn<QString>("destination"); // where an ssh command goes
    QTest::addRow("plain") << u"ssh builder@mini /usr/bin/tessik-vek-host"_qs
                           << QStringList{u"ssh"_qs, u"builder@mini"_qs,
                                          u"/usr/bin/tessik-vek-host"_qs}
                           << u"builder@mini"_qs;
    // The values of -p, -o and -i must be stepped over together with their options, or 2222 would
    // be taken for the destination.
    QTest::addRow("options with values before the destination")
        << u"ssh -p 2222 -o BatchMode=yes -i key builder@mini tool"_qs
        << QStringList{u"ssh"_qs, u"-p"_qs,  u"2222"_qs,         u"-o"_qs,  u"BatchMode=yes"_qs,
                       u"-i"_qs,  u"key"_qs, u"builder@mini"_qs, u"tool"_qs}
        << u"builder@mini"_qs;
    // -4 takes no value, so the next word is the destination. Single quotes leave $HOME as it is,
    // the backslash joins "c d" into one word, and the escaped quote stays inside its word.
    QTest::addRow("quotes and escapes group, nothing expands")
        << uR"(ssh -4 b@m "/Users/b/my tools/t" 'a$HOME' c\ d "q\"uote")"_qs
        << QStringList{u"ssh"_qs,    u"-4"_qs,  u"b@m"_qs,    u"/Users/b/my tools/t"_qs,
                       u"a$HOME"_qs, u"c d"_qs, u"q\"uote"_qs}
        << u"b@m"_qs;
    // Dropping the empty word would shift the arguments after it. A null QString equals an empty
    // one in the comparison.
    QTest::addRow("empty quotes are a word")
        << u"tool '' x"_qs << QStringList{u"tool"_qs, QString(), u"x"_qs} << QString();
}

void TestRelayAdmin::hostCommandWords() {
    QFETCH(QString, typed);
    QFETCH(QStringList, words);
    QFETCH(QString, destination);
    QStringList split;
    // The same words then go to sshDestination, so the destination is found by word and not by
    // searching the typed text.
    const std::vector<std::string> parts = splitCommand(typed.toStdString());
    for (const std::string& part : parts)
        split << QString::fromStdString(part);
    QCOMPARE(split, words);
    if (!destination.isEmpty())
        QCOMPARE(QString::fromStdString(sshDestination(parts)), destination);
}

void TestRelayAdmin::initRefusesBadInput_data() {
    QTest::addColumn<QStringList>("arguments");
    // A piece of text the error message must contain, so the refusal is known to be for the
    // intended reason.
    QTest::addColumn<QString>("problem");
    QTest::addRow("no public URL")
        << QStringList{u"--host-command"_qs, u"/bin/true"_qs} << u"--public-url"_qs;
    QTest::addRow("no host command")
        << QStringList{u"--public-url"_qs, u"https://relay.example.com"_qs} << u"--host-command"_qs;
    QTest::addRow("other scheme") << QStringList{u"--public-url"_qs, u"ftp://relay.example.com"_qs,
                                                 u"--host-command"_qs, u"/bin/true"_qs}
                                  << u"https://"_qs;
    // The quote is never closed, so where the last word ends is unknown; the command is refused
    // rather than guessed at.
    QTest::addRow("unterminated quote")
        << QStringList{u"--public-url"_qs, u"https://relay.example.com"_qs, u"--host-command"_qs,
                       u"ssh 'builder@mini"_qs}
        << u"quote"_qs;
}

void TestRelayAdmin::initRefusesBadInput() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, problem);
    QTemporaryDir scratch;
    const QString file = scratch.filePath(u"relay/relay.conf"_qs);
    const Run init = relay(QStringList{u"--config"_qs, file, u"init"_qs} + arguments);
    QCOMPARE(init.code, 2);
    QVERIFY2(init.err.contains(problem), qPrintable(init.err));
    // Arguments are checked before anything is written, so a refused init leaves no half-made
    // configuration that would make the next one ask for --force.
    QVERIFY(!QFile::exists(file));
}

void TestRelayAdmin::invitationsCarryLinkCommandAndPin_data() {
    QTest::addColumn<QString>("publicURL");
    QTest::addColumn<bool>("selfSigned");
    QTest::addRow("self-signed https: with pin") << u"https://localhost:8443"_qs << true;
    QTest::addRow("plain http: no pin") << u"http://127.0.0.1:8080"_qs << false;
    QTest::addRow("no public address: code only") << QString() << false;
}

void TestRelayAdmin::invitationsCarryLinkCommandAndPin() {
    QFETCH(QString, publicURL);
    QFETCH(bool, selfSigned);
    QTemporaryDir scratch;
    const QString file = scratch.filePath(u"relay/relay.conf"_qs);
    // init insists on a public URL, so the row without one starts with a placeholder that is taken
    // out of the file further down.
    const Run init = relay({u"--config"_qs, file, u"init"_qs, u"--public-url"_qs,
                            publicURL.isEmpty() ? u"http://unused"_qs : publicURL,
                            u"--host-command"_qs, u"/bin/true"_qs});
    QVERIFY2(init.code == 0, qPrintable(init.err));
    if (selfSigned) {
        // The configuration from the first init is already there, so --force is needed to write
        // the self-signed one over it.
        QVERIFY(relay({u"--config"_qs, file, u"init"_qs, u"--force"_qs, u"--self-signed"_qs,
                       u"--public-url"_qs, publicURL, u"--host-command"_qs, u"/bin/true"_qs})
                    .code == 0);
    }
    if (publicURL.isEmpty()) { // the owner removed it
        QFile conf(file);
        QVERIFY(conf.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(conf.readAll());
        conf.close();
        // The dot stops at the end of a line, so only the publicURL line goes and the other
        // settings stay.
        text.remove(QRegularExpression(u"publicURL=.*\\n"_qs));
        // The new text is shorter than the old; without Truncate the end of the old text could
        // remain behind it.
        QVERIFY(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
        conf.write(text.toUtf8());
    }

    const Run invite = relay({u"--config"_qs, file, u"invite"_qs, u"Ann Lee"_qs});
    QVERIFY2(invite.code == 0, qPrintable(invite.err));
    // Trimmed first, so the final line break doesn't count as an empty last line.
    const QStringList lines = invite.out.trimmed().split(u'\n');
    const QString code = lines.value(0);
    QVERIFY2(QRegularExpression(u"^[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}$"_qs).match(code).hasMatch(),
             qPrintable(invite.out));
    if (publicURL.isEmpty()) {
        // Standard output holds nothing but the code, so a script can read it; the hint about the
        // missing setting goes to the error output.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(invite.err.contains(u"publicURL"_qs), qPrintable(invite.err));
        return;
    }
    // The code, the link and the command for the terminal, in this order.
    QCOMPARE(lines.size(), 3);
    const QUrl link(lines[1]);
    QCOMPARE(link.scheme(), u"tessik-vek"_qs);
    QCOMPARE(link.host(), u"join"_qs);
    const QUrlQuery query(link);
    // The address and the name are percent-encoded inside the link, so they are compared in
    // decoded form.
    QCOMPARE(query.queryItemValue(u"relay"_qs, QUrl::FullyDecoded), publicURL);
    QCOMPARE(query.queryItemValue(u"code"_qs, QUrl::FullyDecoded), code);
    const QString pin = query.queryItemValue(u"pin"_qs, QUrl::FullyDecoded);
    // Built up in the same order as the relay prints it, with --pin last, because the whole line
    // is compared.
    QString command = u"tessik-vek connect "_qs + publicURL + u' ' + code;
    if (selfSigned) {
        QCOMPARE(pin, opensslPin(scratch.filePath(u"relay/tls-certificate.pem"_qs)));
        command += u" --pin "_qs + pin;
    } else {
        // The item must be absent, not just empty: without TLS there is no certificate to pin.
        QVERIFY(!query.hasQueryItem(u"pin"_qs));
    }
    QCOMPARE(lines[2], command);
    QCOMPARE(query.queryItemValue(u"name"_qs, QUrl::FullyDecoded), u"Ann Lee"_qs);

    // The app reads the link as the relay meant it.
    const auto invitation = VekDeepLink::join(link);
    QVERIFY(invitation);
    QCOMPARE(invitation->relay, publicURL);
    QCOMPARE(invitation->code, code);
    // Without a pin both sides are empty, so this holds for the plain http row as well.
    QCOMPARE(invitation->certificatePin, pin);
    QCOMPARE(invitation->teammate, u"Ann Lee"_qs);
}

void TestRelayAdmin::certificatesTheSystemTrustsGoWithoutPin() {
    // A certificate authority of the test's own stands in for the system's store
    // (SSL_CERT_FILE), and signs the relay's certificate for localhost.
    QTemporaryDir scratch;
    // Three steps: an authority that may sign certificates, a key and request for localhost, and
    // the certificate signed by that authority. The alternative name and the server usage go in
    // through the ext file, as clients match the host against the alternative name. The keys have
    // no passphrase, so nothing stops to ask for one.
    const auto [made, log] =
        shell(u"cd '%1' && "
              "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
              "-subj /CN=Test-CA -addext basicConstraints=critical,CA:TRUE "
              "-addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem && "
              "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
              "-keyout key.pem -out leaf.csr && "
              "printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext && "
              "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
              "-extfile ext -out cert.pem"_qs.arg(scratch.path()));
    QVERIFY2(made == 0, qPrintable(log));
    RelayServiceProcess service({{u"hostCommand"_qs, u"/bin/true"_qs},
                                 {u"publicURL"_qs, u"https://localhost:8443"_qs},
                                 {u"tlsCertificate"_qs, scratch.filePath(u"cert.pem"_qs)},
                                 {u"tlsKey"_qs, scratch.filePath(u"key.pem"_qs)}});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // OpenSSL reads its trusted authorities from this file instead of the system's.
    environment.insert(u"SSL_CERT_FILE"_qs, scratch.filePath(u"ca.pem"_qs));
    service.setEnvironment(environment);
    const auto [trusted, out, err] = service.run({u"invite"_qs, u"Ann"_qs});
    QVERIFY2(trusted == 0, qPrintable(err));
    // Covers both the link's item and the command's option. The code can't match by chance, as it
    // has capitals and digits only.
    QVERIFY2(!out.contains(u"pin"_qs), qPrintable(out));
    QCOMPARE(out.trimmed().split(u'\n').size(), 3);

    // Without that authority the same certificate needs its pin.
    service.setEnvironment(QProcessEnvironment::systemEnvironment());
    // Same files and same command; only the environment differs, so the pin must come from the
    // question of trust alone.
    const auto [untrusted, pinned, errors] = service.run({u"invite"_qs, u"Ann"_qs});
    QVERIFY2(untrusted == 0, qPrintable(errors));
    QVERIFY2(pinned.contains(u" --pin "_qs + opensslPin(scratch.filePath(u"cert.pem"_qs))),
             qPrintable(pinned));
}

void TestRelayAdmin::expiryNeedsAUnit_data() {
    QTest::addColumn<QString>("expires");
    QTest::addColumn<int>("exitCode");
    QTest::addRow("hours") << u"24h"_qs << 0;
    QTest::addRow("minutes") << u"30m"_qs << 0;
    QTest::addRow("days") << u"7d"_qs << 0;
    // Hours, minutes or days could be meant, so a number without a unit is refused instead of
    // given a default.
    QTest::addRow("bare number") << u"24"_qs << 2;
    QTest::addRow("unit alone") << u"h"_qs << 2;
    // The unit is right, but the invitation would have expired as soon as it was made.
    QTest::addRow("zero") << u"0h"_qs << 2;
    QTest::addRow("unknown unit") << u"3y"_qs << 2;
}

void TestRelayAdmin::expiryNeedsAUnit() {
    QFETCH(QString, expires);
    QFETCH(int, exitCode);
    RelayServiceProcess service({{u"hostCommand"_qs, u"/bin/true"_qs}});
    const auto [code, out, err] = service.run({u"invite"_qs, u"Ann"_qs, u"--expires"_qs, expires});
    QCOMPARE(code, exitCode);
    // A code is printed exactly when the command succeeds, so a refused expiry leaves no usable
    // invitation on standard output.
    QCOMPARE(out.isEmpty(), exitCode != 0);
}

void TestRelayAdmin::memberNamesAreChecked_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("problem"); // none: the name is taken
    const QString control = u"A member name has no control characters."_qs;
    QTest::addRow("line break") << u"Eve\ntouch F"_qs << control;
    QTest::addRow("tab") << u"Eve\tLee"_qs << control;
    QTest::addRow("escape sequence") << u"Eve\x1b[2J"_qs << control;
    QTest::addRow("delete") << u"Eve\x7f"_qs << control;
    QTest::addRow("C1 next line") << u"Eve\u0085Lee"_qs << control;
    QTest::addRow("C1 control sequence introducer") << u"Eve\u009b2J"_qs << control;
    QTest::addRow("201 characters")
        << QString(201, u'e') << u"A member name has at most 100 bytes."_qs;
    // Names that only a shell would misread are names like any other.
    QTest::addRow("apostrophe") << u"O'Neil"_qs << QString();
    QTest::addRow("substitution") << u"Eve $(touch F)"_qs << QString();
    QTest::addRow("accented") << u"Zoë"_qs << QString();
}

void TestRelayAdmin::memberNamesAreChecked() {
    QFETCH(QString, name);
    QFETCH(QString, problem);
    RelayServiceProcess service({{u"hostCommand"_qs, u"/bin/true"_qs}});
    const auto [code, out, err] = service.run({u"invite"_qs, name});
    if (problem.isEmpty()) {
        QVERIFY2(code == 0, qPrintable(err));
        return;
    }
    QCOMPARE(code, 2);
    QCOMPARE(err, problem + u'\n');
    QCOMPARE(out, QString()); // no code
    const auto [listed, members, errors] = service.run({u"devices"_qs});
    QVERIFY2(listed == 0, qPrintable(errors));
    QVERIFY2(!members.contains(u"Eve"_qs) && !members.contains(u"eee"_qs), qPrintable(members));
}

void TestRelayAdmin::backupWhileRedeemingHoldsEveryDevice() {
    RelayServiceProcess service(
        {{u"hostCommand"_qs, u"/bin/true"_qs}, {u"redeemAttempts"_qs, u"100"_qs}});
    QVERIFY2(service.start(), qPrintable(service.log()));
    QStringList codes;
    for (int i = 0; i < 20; ++i)
        codes << service.invite(u"Member %1"_qs.arg(i));
    // An invitation that failed shows up as an empty code.
    QVERIFY(!codes.contains(QString()));

    QNetworkAccessManager network;
    QUrl url = service.url();
    url.setPath(u"/v1/invitations/redeem"_qs);
    // Declared after the network manager and so destroyed before it. The other way round the
    // manager would delete its replies and these pointers would delete them again.
    std::vector<std::unique_ptr<QNetworkReply>> replies;
    for (const QString& code : codes) {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_qs);
        const QJsonObject body{{u"code"_qs, code}, {u"device_name"_qs, u"box"_qs}};
        replies.emplace_back(network.post(request, QJsonDocument(body).toJson()));
    }
    // Backups one after another while the redemptions land; each one must be a whole store.
    QTemporaryDir copies;
    int taken = 0;
    const auto allDone = [&] {
        return std::all_of(replies.begin(), replies.end(),
                           [](const auto& r) { return r->isFinished(); });
    };
    // The redemptions may all be done before the first look, so at least one backup is taken in
    // any case.
    while (!allDone() || taken == 0) {
        const QString copy = copies.filePath(u"during-%1.db"_qs.arg(taken++));
        QProcess backup;
        backup.start(QStringLiteral(VEK_RELAY_PATH),
                     {u"--config"_qs, service.configPath(), u"backup"_qs, copy});
        // Spins the event loop while the backup runs, so the redemptions go on at the same time; a
        // blocking wait would hold up the replies.
        QVERIFY(spinUntil([&] { return backup.state() == QProcess::NotRunning; }, 20s));
        QCOMPARE(backup.exitCode(), 0);
        // How many devices a copy holds depends on the moment it was taken, so only the upper
        // bound is certain, but the copy has to open as a store.
        QVERIFY(deviceCount(copy) <= 20);
    }
    for (const auto& reply : replies)
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);

    // Without any state yet there is nothing to copy, and none is made.
    RelayServiceProcess fresh({{u"hostCommand"_qs, u"/bin/true"_qs}});
    const auto [none, noOut, noErr] = fresh.run({u"backup"_qs, copies.filePath(u"none.db"_qs)});
    QCOMPARE(none, 1);
    QVERIFY2(noErr.contains(u"relay.db"_qs), qPrintable(noErr));
    // Opening a missing database for the copy could create an empty one, and the backup would then
    // look like a success.
    QVERIFY(!QFile::exists(QFileInfo(fresh.configPath()).dir().filePath(u"relay.db"_qs)));

    // Every redemption has been answered by now, so this copy must hold all 20 devices, one for
    // each code. The relay is still running while it is made.
    const QString last = copies.filePath(u"after.db"_qs);
    const auto [code, out, err] = service.run({u"backup"_qs, last});
    QVERIFY2(code == 0, qPrintable(err));
    // As private as the files init writes.
    QCOMPARE(modeOf(last), 0600);
    QCOMPARE(deviceCount(last), 20);
}

void TestRelayAdmin::versionsAndUsageErrors_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    const QString relayTool = QStringLiteral(VEK_RELAY_PATH);
    const QString app = QStringLiteral(VEK_CLI_PATH);
    const QString host = QStringLiteral(VEK_HOST_TOOL_PATH);
    for (const QString& program : {relayTool, app, host})
        for (const QString& option : {u"-v"_qs, u"--version"_qs})
            QTest::addRow("%s %s", qPrintable(QFileInfo(program).fileName()), qPrintable(option))
                << program << QStringList{option} << 0;
    QTest::addRow("relay unknown command") << relayTool << QStringList{u"frobnicate"_qs} << 2;
    QTest::addRow("relay no command") << relayTool << QStringList{} << 2;
    QTest::addRow("relay unknown option") << relayTool << QStringList{u"--frobnicate"_qs} << 2;
    QTest::addRow("relay devices with operand")
        << relayTool << QStringList{u"devices"_qs, u"extra"_qs} << 2;
    // Told before anything looks for a configuration, of which there is none here.
    QTest::addRow("relay invite without a name") << relayTool << QStringList{u"invite"_qs} << 2;
    QTest::addRow("relay invite with an expiry only")
        << relayTool << QStringList{u"invite"_qs, u"--expires"_qs, u"1h"_qs} << 2;
    QTest::addRow("relay revoke without a device") << relayTool << QStringList{u"revoke"_qs} << 2;
    QTest::addRow("relay backup without a file") << relayTool << QStringList{u"backup"_qs} << 2;
    QTest::addRow("relay init without its options") << relayTool << QStringList{u"init"_qs} << 2;
    QTest::addRow("app unknown command") << app << QStringList{u"frobnicate"_qs} << 2;
    QTest::addRow("app submit without a branch") << app << QStringList{u"submit"_qs} << 2;
    QTest::addRow("host tool unknown command") << host << QStringList{u"frobnicate"_qs} << 2;
    QTest::addRow("host tool no command") << host << QStringList{} << 2;
    QTest::addRow("host tool log without a name") << host << QStringList{u"log"_qs} << 2;
}

void TestRelayAdmin::versionsAndUsageErrors() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    if (exitCode == 2 && QFile::exists(QString::fromStdString(RelayConfig::serviceFile().string())))
        QSKIP("this machine has an installed relay's configuration");
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_qs, home.path());
    environment.insert(u"XDG_CONFIG_HOME"_qs, home.filePath(u"config"_qs));
    environment.insert(u"TESSIK_VEK_HOST_CONFIG"_qs, home.filePath(u"host.conf"_qs));
    const Run run = runTool(program, arguments, environment);
    QCOMPARE(run.code, exitCode);
    if (exitCode == 0) {
        const QString name = QFileInfo(program).fileName();
        QCOMPARE(run.out, name + u' ' + QStringLiteral(TESSIK_VEK_VERSION) + u'\n');
    } else {
        // One line that says what is wrong, not the whole help.
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.endsWith(u'\n') && run.err.count(u'\n') == 1, qPrintable(run.err));
    }
}

void TestRelayAdmin::defaultPreviewPortsAreTheHostToolsPorts() {
    QTemporaryDir scratch;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString file = scratch.filePath(u"host.conf"_qs);
    // Makes the host tool write its configuration into the scratch folder instead of the user's
    // own.
    environment.insert(u"TESSIK_VEK_HOST_CONFIG"_qs, file);
    QCOMPARE(runTool(QStringLiteral(VEK_HOST_TOOL_PATH), {u"init"_qs}, environment).code, 0);
    QSettings written(file, QSettings::IniFormat);
    // The ports are written as first-last, so splitting at the dash must give exactly two numbers.
    const QStringList hostPorts = written.value(u"ports"_qs).toString().split(u'-');
    QCOMPARE(hostPorts.size(), 2);
    // An empty text sets nothing, so what remains are the relay's defaults. They are kept apart
    // from the host tool's, and this test notices when only one side changes.
    const RelayConfig defaults = RelayConfig::parse("");
    QCOMPARE(defaults.previewPorts.size(), 1u);
    QCOMPARE(int(defaults.previewPorts[0].first), hostPorts[0].toInt());
    QCOMPARE(int(defaults.previewPorts[0].last), hostPorts[1].toInt());
}

// Runs without a display, yet with the event loop that the network requests and spinUntil need.
QTEST_GUILESS_MAIN(TestRelayAdmin)
#include "tst_relayadmin.moc"
