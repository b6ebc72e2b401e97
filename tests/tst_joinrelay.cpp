#include "core/VekSettings.h"
#include "relayclient/CertificatePin.h"
#include "tests/support/AppHome.h"
#include "tests/support/CliProcess.h"
#include "tests/support/CoroTest.h"
#include "tests/support/FakeSsh.h"
#include "tests/support/HostToolFixture.h"
#include "tests/support/RelayServiceProcess.h"
#include "tests/support/SettingsFile.h"
#include "tests/support/TestCertificate.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttp.h"
#include "tests/support/XvfbDesktop.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QHttpServer>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {
const QString kChanged =
    u"The relay's certificate has changed. Ask your relay's owner for a new invitation."_qs;

struct Run {
    int status = -1;
    QString out;
    QString err;
};

/// Runs the command line to its end, with nothing on standard input.
Run cli(const QStringList& arguments,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(VEK_CLI_PATH),
                  QStringList{u"--ssh=/nonexistent/ssh"_qs} + arguments);
    process.closeWriteChannel();
    spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30s);
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

/// Runs the command line with a pseudo-terminal as its standard input, types `answer` once it
/// has asked its question, and waits for the end.
Run cliOnTerminal(const QStringList& arguments, const QByteArray& answer) {
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
        return {};
    const QByteArray side = ::ptsname(terminal);
    QProcess process;
    process.setChildProcessModifier([side] {
        const int input = ::open(side.constData(), O_RDWR);
        if (input >= 0)
            ::dup2(input, STDIN_FILENO);
    });
    process.start(QStringLiteral(VEK_CLI_PATH),
                  QStringList{u"--ssh=/nonexistent/ssh"_qs} + arguments);
    QByteArray err;
    spinUntil(
        [&] {
            err += process.readAllStandardError();
            return err.contains("[y/N] ") || process.state() == QProcess::NotRunning;
        },
        30s);
    [[maybe_unused]] const auto written =
        ::write(terminal, answer.constData(), size_t(answer.size()));
    spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30s);
    ::close(terminal);
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(err + process.readAllStandardError())};
}

/// A D-Bus session bus of a test's own, on which the Secret Service is missing or locked.
class PrivateSessionBus {
public:
    enum class Keyring { None, Locked };

    /// Starts the bus (one that can start no service by itself when `keyring` is None) and,
    /// for Locked, a keyring on it that is then locked. False on failure.
    bool start(Keyring keyring) {
        const QString config = m_dir.filePath(u"bus.conf"_qs);
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                   "<auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        file.close();
        m_daemon.start(u"dbus-daemon"_qs,
                       {u"--config-file"_qs, config, u"--nofork"_qs, u"--print-address=1"_qs});
        if (!spinUntil(
                [&] { return m_daemon.canReadLine() || m_daemon.state() == QProcess::NotRunning; }))
            return false;
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        if (m_address.isEmpty())
            return false;
        return keyring == Keyring::None || startLockedKeyring();
    }

    ~PrivateSessionBus() {
        QDBusConnection::disconnectFromBus(busName);
        for (QProcess* process : {&m_keyring, &m_daemon})
            endProcess(*process);
    }

    /// `base` with this bus as the session bus.
    QProcessEnvironment environment(QProcessEnvironment base) const {
        base.insert(u"DBUS_SESSION_BUS_ADDRESS"_qs, m_address);
        return base;
    }

private:
    static inline const QString busName = u"private-session"_qs;

    bool startLockedKeyring() {
        QDir(m_dir.path()).mkpath(u"home"_qs);
        QDir(m_dir.path()).mkpath(u"runtime"_qs);
        QFile::setPermissions(m_dir.filePath(u"runtime"_qs),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment keyringEnvironment =
            environment(QProcessEnvironment::systemEnvironment());
        keyringEnvironment.insert(u"HOME"_qs, m_dir.filePath(u"home"_qs));
        keyringEnvironment.insert(u"XDG_RUNTIME_DIR"_qs, m_dir.filePath(u"runtime"_qs));
        keyringEnvironment.remove(u"DISPLAY"_qs);
        m_keyring.setProcessEnvironment(keyringEnvironment);
        m_keyring.start(u"gnome-keyring-daemon"_qs,
                        {u"--foreground"_qs, u"--unlock"_qs, u"--components=secrets"_qs});
        m_keyring.write("keyring-password");
        m_keyring.closeWriteChannel();
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, busName);
        const QString secrets = u"org.freedesktop.secrets"_qs;
        if (!spinUntil([&] { return bus.interface()->isServiceRegistered(secrets).value(); }))
            return false;
        QDBusMessage lock =
            QDBusMessage::createMethodCall(secrets, u"/org/freedesktop/secrets"_qs,
                                           u"org.freedesktop.Secret.Service"_qs, u"Lock"_qs);
        lock << QVariant::fromValue(QList<QDBusObjectPath>{
            QDBusObjectPath(u"/org/freedesktop/secrets/collection/login"_qs)});
        const QDBusMessage locked = bus.call(lock, QDBus::Block, 10000);
        return locked.type() == QDBusMessage::ReplyMessage;
    }

    QTemporaryDir m_dir;
    QProcess m_daemon;
    QProcess m_keyring;
    QString m_address;
};
} // namespace

/// Joining a relay that has a self-signed certificate, through the real relay service: with
/// the pin from the invitation on the command line, and with a join link on the command line
/// and in the tray app. No test here touches the system's trust store.
class TestJoinRelay : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void connectWithThePinJoinsThenCommandsAndTunnelsWork();
    void otherCertificatesAreRefusedBeforeAnythingIsSent();
    void keyringThatCannotStoreLeavesTheCodeUnspent_data();
    void keyringThatCannotStoreLeavesTheCodeUnspent();
    void joinLinkOnTheCommandLineAsksFirst_data();
    void joinLinkOnTheCommandLineAsksFirst();
    void joinLinkInTheTrayAppAsksFirst();
    void cleanupTestCase();

private:
    /// What `tessik-vek-relay invite` prints: the code, the join link and the command line.
    struct Invitation {
        QString code;
        QString link;
        /// The command's arguments after "tessik-vek".
        QStringList arguments;
        QString pin;
    };
    Invitation invite(const QString& name) const;
    bool joined() const { return vekSettings()->contains(SettingsKey::relayURL); }

    QTemporaryDir m_dir;
    QString m_pin;
    QString m_otherPin;
    FakeSsh m_tool{u"tessik-vek-host"_qs}; // the host tool stand-in behind the relay
    QHttpServer m_preview;
    quint16 m_previewPort = 0;
    std::unique_ptr<RelayServiceProcess> m_relay;
};

void TestJoinRelay::initTestCase() {
    // The relay's owner sets it up as the quick start says, with a self-signed certificate.
    const quint16 port = freeLoopbackPort();
    const QString publicURL = u"https://127.0.0.1:%1"_qs.arg(port);
    const QString folder = m_dir.filePath(u"relay"_qs);
    QProcess init;
    init.start(QStringLiteral(VEK_RELAY_PATH),
               {u"--config"_qs, folder + u"/relay.conf"_qs, u"init"_qs, u"--public-url"_qs,
                publicURL, u"--host-command"_qs, m_tool.path(), u"--self-signed"_qs});
    QVERIFY(init.waitForFinished(30000));
    QVERIFY2(init.exitCode() == 0, init.readAllStandardError().constData());
    const TestCertificate made{folder + u"/tls-certificate.pem"_qs, folder + u"/tls-key.pem"_qs};
    const TestCertificate other = TestCertificate::make(m_dir.path(), u"other"_qs);
    QVERIFY(other.isValid());
    m_otherPin = other.opensslPin();

    m_previewPort = servePage(m_preview, "served over the pinned relay");
    m_relay = std::make_unique<RelayServiceProcess>(
        QMap<QString, QString>{{u"hostCommand"_qs, u"\"%1\""_qs.arg(m_tool.path())},
                               {u"previewPorts"_qs, QString::number(m_previewPort)},
                               {u"publicURL"_qs, publicURL},
                               {u"listen"_qs, u"127.0.0.1:%1"_qs.arg(port)},
                               {u"tlsCertificate"_qs, made.certificatePath},
                               {u"tlsKey"_qs, made.keyPath}});
    QVERIFY2(m_relay->start(), qPrintable(m_relay->log()));
    QCOMPARE(m_relay->url().toString(), publicURL);

    // The relay prints the pin of its key as the app works it out, and as openssl does.
    m_pin = invite(u"Nobody"_qs).pin;
    QCOMPARE(m_pin, CertificatePin::of(made.certificate()));
    QCOMPARE(m_pin, made.opensslPin());
    QVERIFY(m_pin != m_otherPin);
}

TestJoinRelay::Invitation TestJoinRelay::invite(const QString& name) const {
    const auto [status, out, err] = m_relay->run({u"invite"_qs, name});
    const QStringList lines = out.trimmed().split(u'\n');
    if (status != 0 || lines.size() != 3)
        return {};
    const QStringList command = lines.at(2).split(u' ');
    const qsizetype pin = command.indexOf(u"--pin"_qs);
    return {lines.at(0), lines.at(1), command.mid(1), pin > 0 ? command.value(pin + 1) : QString()};
}

void TestJoinRelay::init() {
    vekSettings()->clear();
    vekSettings()->setValue(SettingsKey::teammate, u"Tess"_qs);
    m_tool.play(R"({"ok":true,"jobs":[]})");
}

void TestJoinRelay::cleanup() {
    removeStoredRelayCredential();
}

void TestJoinRelay::cleanupTestCase() {
    removeStoredRelayCredential();
}

// Uses the real keychain: the test command runs the suite with an unlocked Secret Service.
void TestJoinRelay::connectWithThePinJoinsThenCommandsAndTunnelsWork() {
    const quint16 localPort = freeLoopbackPort();
    vekSettings()->setValue(SettingsKey::localPort, localPort);
    // The command line that the invitation prints, as the teammate pastes it.
    const Invitation invitation = invite(u"Ann"_qs);
    QCOMPARE(invitation.arguments, (QStringList{u"connect"_qs, m_relay->url().toString(),
                                                invitation.code, u"--pin"_qs, m_pin}));
    Run run = cli(invitation.arguments);
    QVERIFY2(run.status == 0, qPrintable(run.err + m_relay->log()));
    QCOMPARE(run.out, u"Connected to the relay as Ann.\n"_qs);
    QCOMPARE(vekSettings()->value(SettingsKey::relayCertificatePin).toString(), m_pin);

    m_tool.play(QByteArray(R"({"ok":true,"jobs":[{"id":"1","teammate":"Ann","branch":"main",)"
                           R"("state":"ready","port":)") +
                QByteArray::number(m_previewPort) + "}]}");
    run = cli({u"status"_qs});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(QRegularExpression(u"\\nAnn +main +ready\\n"_qs)),
             qPrintable(run.out));

    CliProcess open;
    open.start({u"--ssh=/nonexistent/ssh"_qs, u"open"_qs, QString::number(m_previewPort)});
    const QUrl local(u"http://127.0.0.1:%1"_qs.arg(localPort));
    QVERIFY2(open.waitForLine(CliProcess::previewOpenLine(local), 30s),
             qPrintable(open.transcript()));
    QCOMPARE(loopbackGet(localPort).body, QByteArray("served over the pinned relay"));
    open.terminate();
    QCOMPARE(open.finish(15s), 0);
}

void TestJoinRelay::otherCertificatesAreRefusedBeforeAnythingIsSent() {
    const QString code = m_relay->invite(u"Ann"_qs);
    const QString before = m_relay->log();

    // Without a pin the system's trust decides, and it does not know this certificate.
    Run run = cli({u"connect"_qs, m_relay->url().toString(), code});
    QCOMPARE(run.status, 1);
    QVERIFY2(!run.err.isEmpty() && !run.err.contains(kChanged), qPrintable(run.err));
    // A pin of another certificate: refused with its own message.
    run = cli({u"connect"_qs, m_relay->url().toString(), code, u"--pin"_qs, m_otherPin});
    QCOMPARE(run.status, 1);
    QCOMPARE(run.err, kChanged + u'\n');
    QVERIFY(!joined());

    // The code never reached the relay: it is still good, with the right pin.
    QCOMPARE(m_relay->log().mid(before.size()).count(u"ok, device"_qs), 0);
    run = cli({u"connect"_qs, m_relay->url().toString(), code, u"--pin"_qs, m_pin});
    QVERIFY2(run.status == 0, qPrintable(run.err));

    // Once joined, a relay that now shows another certificate gets no command and no
    // credential: its log shows no request at all.
    vekSettings()->setValue(SettingsKey::relayCertificatePin, m_otherPin);
    const QString joinedLog = m_relay->log();
    const auto toolRuns = m_tool.runs().size();
    run = cli({u"status"_qs});
    QCOMPARE(run.status, 1);
    QCOMPARE(run.err, kChanged + u'\n');
    const QString after = m_relay->log().mid(joinedLog.size());
    QVERIFY2(!after.contains(u"rpc"_qs) && !after.contains(u"status"_qs), qPrintable(after));
    QCOMPARE(m_tool.runs().size(), toolRuns);
    // Nor does a preview's tunnel, and the preview says why it cannot open.
    vekSettings()->setValue(SettingsKey::localPort, freeLoopbackPort());
    run = cli({u"open"_qs, QString::number(m_previewPort)});
    QCOMPARE(run.status, 1);
    QCOMPARE(run.err, kChanged + u'\n');
    QVERIFY(!m_relay->log().mid(joinedLog.size()).contains(u"tunnel"_qs));
}

void TestJoinRelay::keyringThatCannotStoreLeavesTheCodeUnspent_data() {
    QTest::addColumn<int>("bus"); // -1: no session bus; else a PrivateSessionBus::Keyring
    QTest::addColumn<QString>("message");
    const QString none =
        u"No keyring is running (the Secret Service is not available). Log in to a desktop "
        u"session, or start gnome-keyring, then try again.\n"_qs;
    QTest::addRow("no session bus") << -1 << none;
    QTest::addRow("session bus without a keyring") << int(PrivateSessionBus::Keyring::None) << none;
    QTest::addRow("locked keyring")
        << int(PrivateSessionBus::Keyring::Locked)
        << u"The keyring is locked, so the pairing code could not be kept. Unlock it (log in to "
           u"your desktop session, or unlock it in your keyring manager), then try again.\n"_qs;
}

void TestJoinRelay::keyringThatCannotStoreLeavesTheCodeUnspent() {
    QFETCH(int, bus);
    QFETCH(QString, message);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QTemporaryDir scratch;
    PrivateSessionBus session;
    if (bus < 0) {
        environment.insert(u"DBUS_SESSION_BUS_ADDRESS"_qs,
                           u"unix:path="_qs + scratch.filePath(u"no-bus"_qs));
    } else {
        QVERIFY(session.start(PrivateSessionBus::Keyring(bus)));
        environment = session.environment(environment);
    }
    environment.remove(u"DISPLAY"_qs);
    const Invitation invitation = invite(u"Ann"_qs);
    const QString before = m_relay->log();

    Run run = cli(invitation.arguments, environment);
    QCOMPARE(run.status, 1);
    QCOMPARE(run.err, message);
    QVERIFY(!joined());
    QCOMPARE(m_relay->log().mid(before.size()).count(u"ok, device"_qs), 0);

    // With the session's own keyring the same code still joins.
    run = cli(invitation.arguments);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(run.out, u"Connected to the relay as Ann.\n"_qs);
}

void TestJoinRelay::joinLinkOnTheCommandLineAsksFirst_data() {
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addRow("no terminal")
        << false << QByteArray() << false << 1
        << u"Joining a relay needs your answer: run this on a terminal, or add --yes.\n"_qs;
    QTest::addRow("no terminal, --yes") << false << QByteArray() << true << 0 << QString();
    QTest::addRow("answered no") << true << QByteArray("n\n") << false << 1 << u"Not joined.\n"_qs;
    QTest::addRow("answered nothing")
        << true << QByteArray("\n") << false << 1 << u"Not joined.\n"_qs;
    QTest::addRow("answered yes") << true << QByteArray("yes\n") << false << 0 << QString();
}

void TestJoinRelay::joinLinkOnTheCommandLineAsksFirst() {
    QFETCH(bool, terminal);
    QFETCH(QByteArray, answer);
    QFETCH(bool, yes);
    QFETCH(int, status);
    QFETCH(QString, message);
    const QString before = m_relay->log();
    QStringList arguments{u"link"_qs, invite(u"Ann"_qs).link};
    if (yes)
        arguments << u"--yes"_qs;
    const Run run = terminal ? cliOnTerminal(arguments, answer) : cli(arguments);
    QCOMPARE(run.status, status);
    if (terminal) {
        // The question names the relay and the member the invitation was made for, which the
        // relay's link carries (this computer goes by Tess until it joins).
        QVERIFY2(run.err.startsWith(
                     u"Join the relay at %1 as Ann? [y/N] "_qs.arg(m_relay->url().toString())),
                 qPrintable(run.err));
    }
    if (status == 0) {
        QCOMPARE(run.out, u"Connected to the relay as Ann.\n"_qs);
        QCOMPARE(vekSettings()->value(SettingsKey::relayCertificatePin).toString(), m_pin);
        return;
    }
    QVERIFY2(run.err.endsWith(message), qPrintable(run.err));
    QVERIFY(!joined());
    QCOMPARE(m_relay->log().mid(before.size()).count(u"ok, device"_qs), 0);
}

void TestJoinRelay::joinLinkInTheTrayAppAsksFirst() {
    XvfbDesktop desktop;
    QVERIFY2(desktop.start(true), qPrintable(desktop.error()));
    AppHome home;
    const QProcessEnvironment environment =
        home.environment(desktop.environment(QProcessEnvironment::systemEnvironment()));
    const QString settingsPath =
        environment.value(u"XDG_CONFIG_HOME"_qs) + u"/tessik-vek/tessik-vek.conf"_qs;
    const auto appSetting = [&](QLatin1StringView key) {
        return QSettings(settingsPath, QSettings::IniFormat).value(key).toString();
    };
    const auto panelShown = [&] {
        for (const auto& window : desktop.visibleWindows(u"tessik-vek"_qs)) {
            if (window.geometry.width() == 340)
                return true;
        }
        return false;
    };
    auto app = home.start({}, environment);
    const auto end = qScopeGuard([&] { endProcess(*app); });
    const QString link = invite(u"Ann"_qs).link;
    const QString before = m_relay->log();

    // Opened from a browser or a chat: a second start hands the link to the running app.
    QVERIFY(spinUntil([&] { return !desktop.visibleWindows(u"tessik-vek"_qs).isEmpty(); }));
    auto opener = home.start({link}, environment);
    QVERIFY(opener->waitForFinished(10000));
    QCOMPARE(opener->exitCode(), 0);
    QVERIFY(spinUntil(panelShown));

    // The panel asks; nothing has gone to the relay, and the app still uses the build host.
    QVERIFY(spinUntil([&] { return home.runsOf(u"status"_qs) > 0; }));
    QCOMPARE(m_relay->log().mid(before.size()).count(u"ok, device"_qs), 0);
    QVERIFY(appSetting(SettingsKey::relayURL).isEmpty());

    // The user confirms: "Join" has the keyboard.
    desktop.run(u"xdotool"_qs, {u"key"_qs, u"space"_qs});
    QVERIFY2(
        spinUntil([&] { return m_relay->log().mid(before.size()).contains(u"ok, device"_qs); }),
        qPrintable(m_relay->log().mid(before.size())));
    // The teammate name is written last.
    QVERIFY(spinUntil([&] { return appSetting(SettingsKey::teammate) == u"Ann"_qs; }));
    QCOMPARE(appSetting(SettingsKey::relayURL), m_relay->url().toString());
    QCOMPARE(appSetting(SettingsKey::relayCertificatePin), m_pin);
    // From then on the host is asked through the relay, over the pinned certificate.
    QVERIFY2(spinUntil([&] { return m_relay->log().mid(before.size()).contains(u"status: ok"_qs); },
                       20s),
             qPrintable(m_relay->log().mid(before.size())));
}

QTEST_GUILESS_MAIN(TestJoinRelay)
#include "tst_joinrelay.moc"
