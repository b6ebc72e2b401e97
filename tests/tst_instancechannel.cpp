/*
 * Tests a local-socket channel in which a later start of an app passes a "show" or "open link"
 * request to the instance already running. The exchange has three steps: the client sends one
 * line, the server answers "taken", and the server acts once "go" comes back. Some tests run a
 * real channel against a hand-driven client, some a real sender against a hand-written listener,
 * and others check which folder and permissions the socket gets. Channel and raw client share the
 * test's thread, so waits there must let events run, while blocking peers get a thread of their
 * own. The last test covers how a link argument loses its port.
 */
#include "app/LinkArgument.h"
#include "app/VekInstanceChannel.h"
#include "core/RuntimeDirectory.h"
#include "hostclient/ForwardRecord.h"
#include "tests/support/CoroTest.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

using namespace std::chrono_literals;

namespace {
/// A listening Unix socket at `path`, served by the test itself rather than by a channel.
int listenAt(const QString& path) {
    // Returns a descriptor the caller must close, or -1 when binding or listening fails. Clients
    // can connect as soon as this returns, even before anyone calls accept.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // Only the name's own bytes are copied; the zero-initialised structure supplies the
    // terminating null.
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Whether a client is waiting to be accepted on the listening `fd`.
bool hasCaller(int fd) {
    // A pending connection makes a listening socket readable. The zero timeout turns this into a
    // snapshot: it reports who is queued now and doesn't wait for a client still to come.
    pollfd waiting = {fd, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
}

/// Everything a client sends on `connection` until it closes.
QByteArray readToEnd(int connection) {
    QByteArray all;
    char chunk[256];
    ssize_t got = 0;
    // Zero means the peer closed and a negative value means an error; either one ends the loop,
    // and what was read so far is returned.
    while ((got = ::read(connection, chunk, sizeof chunk)) > 0)
        all.append(chunk, qsizetype(got));
    return all;
}

// The encoded slash lets comparisons with this link also notice if encoding or parsing the message
// changed it.
const QUrl kLink(QStringLiteral("tessik-vek://preview?branch=feature%2Flogin"));
} // namespace

/// The per-user socket through which later starts reach the running app.
class TestInstanceChannel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs init() before each test function and again before each data row, so no socket
    // file carries over. A slot ending in _data supplies the rows for the slot of the same name
    // without that ending.
    void init();
    void handsOverRequests();
    void actsOnlyOnTheSendersGo_data();
    void actsOnlyOnTheSendersGo();
    void senderThatGaveUpIsNotActedOn();
    void senderSpeaksToTheInstance_data();
    void senderSpeaksToTheInstance();
    void socketIsPrivate();
    void sharedFolderIsNeverUsed();
    void runtimeFolderIsTheUsersOwn_data();
    void runtimeFolderIsTheUsersOwn();
    void dropsMalformedMessages_data();
    void dropsMalformedMessages();
    void staleSocketDoesNotBlock();
    void liveInstanceIsNotTakenOver();
    void noInstanceMeansNoHandOver();
    void linkArgumentLeavesOutThePort_data();
    void linkArgumentLeavesOutThePort();

private:
    /// Sends `bytes` as a client would and returns what the server answered. When it answers
    /// "taken", the client confirms with `confirmation` (none when empty) and closes.
    QByteArray sendRaw(const QString& path, const QByteArray& bytes,
                       const QByteArray& confirmation = "go\n");
    /// Waits until `server` has let go of every connection.
    static bool settled(const VekInstanceChannel& server);

    // Owns the folder on disk, which is deleted when the pointer is replaced or the test object
    // goes away. QTemporaryDir creates it for its owner alone, which the channel needs before it
    // will use a socket in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

void TestInstanceChannel::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = m_dir->filePath(QStringLiteral("tessik-vek.socket"));
}

// The client shares its thread with the server under test, so it waits with spinUntil; a blocking
// wait for the answer would keep the server from ever producing one.
QByteArray TestInstanceChannel::sendRaw(const QString& path, const QByteArray& bytes,
                                        const QByteArray& confirmation) {
    QLocalSocket socket;
    socket.connectToServer(path);
    // This blocking wait is harmless because the kernel completes the connection from the listen
    // queue, before the server accepts it.
    if (!socket.waitForConnected(2000))
        return "no connection";
    socket.write(bytes);
    socket.flush();
    QByteArray answer;
    // A refusing server closes without a word, so a disconnect has to end the wait just as a full
    // line does. The answer is then empty, which differs from "no connection".
    spinUntil([&] {
        answer += socket.readAll();
        return answer.contains('\n') || socket.state() == QLocalSocket::UnconnectedState;
    });
    answer += socket.readAll();
    if (answer == "taken\n" && !confirmation.isEmpty()) {
        socket.write(confirmation);
        socket.flush();
        // Lets the server read the confirmation and close first. With an empty confirmation this
        // is skipped, and destroying the local socket closes the connection.
        spinUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; });
    }
    return answer;
}

bool TestInstanceChannel::settled(const VekInstanceChannel& server) {
    // Accepted sockets are descendants of the channel, and findChildren searches recursively. Once
    // they are gone no connection can emit another signal, so signal counts taken afterwards are
    // final.
    return spinUntil([&] { return server.findChildren<QLocalSocket*>().isEmpty(); });
}

void TestInstanceChannel::handsOverRequests() {
    VekInstanceChannel server(m_path);
    QVERIFY(server.listen());
    QSignalSpy shows(&server, &VekInstanceChannel::showRequested);
    QSignalSpy links(&server, &VekInstanceChannel::linkReceived);

    // A real client blocks until confirmed, so it runs where the server's loop is not.
    QByteArray answer = sendRaw(m_path, InstanceMessage::show().encode());
    QCOMPARE(answer, QByteArray("taken\n"));
    // "taken" arrives before the server acts, so counting signals straight after the answer would
    // be too early.
    QVERIFY(settled(server));
    QCOMPARE(shows.count(), 1);

    answer = sendRaw(m_path, InstanceMessage::open(kLink).encode());
    QCOMPARE(answer, QByteArray("taken\n"));
    QVERIFY(settled(server));
    QCOMPARE(links.count(), 1);
    QCOMPARE(links.at(0).at(0).toUrl(), kLink);
    // Still one: opening a link must not also count as a show request.
    QCOMPARE(shows.count(), 1);

    // A real later start, from a thread of its own since it blocks until it is through.
    VekInstanceChannel::HandOver handOver = VekInstanceChannel::HandOver::Refused;
    // The result starts as Refused, so the comparison below can't pass unless the thread really
    // stored Delivered.
    std::thread later(
        [&] { handOver = VekInstanceChannel(m_path).sendToRunning(InstanceMessage::open(kLink)); });
    QVERIFY(spinUntil([&] { return links.count() == 2; }));
    // The thread writes handOver, so it may be read only after the join.
    later.join();
    QCOMPARE(handOver, VekInstanceChannel::HandOver::Delivered);
}

void TestInstanceChannel::actsOnlyOnTheSendersGo_data() {
    QTest::addColumn<QByteArray>("confirmation");
    QTest::addColumn<bool>("leavesAtOnce");
    // How many times linkReceived must fire: 1 only for the complete word with its newline, 0 for
    // the rest.
    QTest::addColumn<int>("acted");
    QTest::addRow("go") << QByteArray("go\n") << false << 1;
    QTest::addRow("closed after taken") << QByteArray() << false << 0;
    QTest::addRow("another word") << QByteArray("ok\n") << false << 0;
    QTest::addRow("go without its newline, then closed") << QByteArray("go") << false << 0;
    // What a later start leaves when it gave up while the instance was stopped: its request,
    // read only once it has gone.
    QTest::addRow("sender gone before the instance read it") << QByteArray() << true << 0;
}

void TestInstanceChannel::actsOnlyOnTheSendersGo() {
    QFETCH(QByteArray, confirmation);
    QFETCH(bool, leavesAtOnce);
    QFETCH(int, acted);
    VekInstanceChannel server(m_path);
    QVERIFY(server.listen());
    QSignalSpy links(&server, &VekInstanceChannel::linkReceived);
    if (leavesAtOnce) {
        QLocalSocket socket;
        socket.connectToServer(m_path);
        QVERIFY(socket.waitForConnected(2000));
        socket.write(InstanceMessage::open(kLink).encode());
        // abort() throws away unsent data, so the request must have left the socket's buffer
        // first; otherwise the server would see an empty connection instead of an abandoned
        // request.
        QVERIFY(socket.waitForBytesWritten(2000));
        socket.abort();
    } else {
        QCOMPARE(sendRaw(m_path, InstanceMessage::open(kLink).encode(), confirmation),
                 QByteArray("taken\n"));
    }
    QVERIFY(settled(server));
    QCOMPARE(links.count(), acted);
}

void TestInstanceChannel::senderThatGaveUpIsNotActedOn() {
    VekInstanceChannel server(m_path);
    QVERIFY(server.listen());
    QSignalSpy links(&server, &VekInstanceChannel::linkReceived);
    // settled() also holds while nothing has been accepted yet, so the test needs this signal to
    // know the abandoned connection was picked up. The spy has to exist before the sender
    // connects.
    QSignalSpy accepted(server.findChild<QLocalServer*>(), &QLocalServer::newConnection);
    // The instance's loop does not run while the sender waits: as if it were stopped.
    QCOMPARE(VekInstanceChannel(m_path).sendToRunning(InstanceMessage::open(kLink), 300ms),
             VekInstanceChannel::HandOver::NoAnswer);
    // It wakes up, reads the request and answers, and then finds nobody to confirm it.
    QVERIFY(accepted.wait(5000));
    QVERIFY(settled(server));
    QCOMPARE(links.count(), 0);
    // An abandoned request must cost only its own connection, not the channel.
    QVERIFY(server.isListening());
}

void TestInstanceChannel::senderSpeaksToTheInstance_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("sent"); // after the request line
    QTest::addRow("instance takes it")
        << QByteArray("taken\n") << int(VekInstanceChannel::HandOver::Delivered)
        << QByteArray("go\n");
    // An instance of an earlier version acted as it confirmed: no "go" is needed.
    QTest::addRow("earlier instance confirms")
        << QByteArray("ok\n") << int(VekInstanceChannel::HandOver::Delivered) << QByteArray();
    // An empty answer makes the fake instance close its sending side, so the sender meets end of
    // input instead of a line.
    QTest::addRow("instance refuses")
        << QByteArray() << int(VekInstanceChannel::HandOver::Refused) << QByteArray();
    // A complete but unknown line counts as a refusal, and the sender must not write "go" after
    // it.
    QTest::addRow("instance answers something else")
        << QByteArray("nope\n") << int(VekInstanceChannel::HandOver::Refused) << QByteArray();
}

void TestInstanceChannel::senderSpeaksToTheInstance() {
    QFETCH(QByteArray, answer);
    QFETCH(int, result);
    QFETCH(QByteArray, sent);
    // Listening starts before either side runs, so the sender can't arrive too early and report
    // that nobody listens.
    const int listening = listenAt(m_path);
    QVERIFY(listening >= 0);
    const QByteArray request = InstanceMessage::open(kLink).encode();
    QByteArray received;
    std::thread instance([&] {
        const int connection = ::accept(listening, nullptr, nullptr);
        QByteArray line;
        char byte = 0;
        // Reading single bytes stops exactly at the newline, so the answer goes out before
        // anything the sender writes next is consumed.
        while (!line.endsWith('\n') && ::read(connection, &byte, 1) == 1)
            line += byte;
        // Only the writing half is shut down for a refusal. The reading half stays open to catch
        // anything the sender might still write by mistake.
        if (!answer.isEmpty()) [[maybe_unused]]
            const auto put = ::write(connection, answer.data(), answer.size());
        else
            ::shutdown(connection, SHUT_WR);
        // Returns only when the sender closes its end, so the join below also depends on the
        // sender hanging up.
        received = line + readToEnd(connection);
        ::close(connection);
    });
    const auto handOver =
        VekInstanceChannel(m_path).sendToRunning(InstanceMessage::open(kLink), 2s);
    instance.join();
    ::close(listening);
    QCOMPARE(int(handOver), result);
    // For the "taken" row this is the open line followed by "go\n"; for the others it is the open
    // line alone.
    QCOMPARE(received, request + sent);
}

void TestInstanceChannel::socketIsPrivate() {
    VekInstanceChannel server(m_path);
    QVERIFY(server.listen());
    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(m_path).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    // The mask keeps the group and other bits: mode 0600 gives 0, while 0755 would give 055 and
    // fail.
    QCOMPARE(info.st_mode & 077, 0u);
    QCOMPARE(info.st_uid, ::getuid());
}

void TestInstanceChannel::sharedFolderIsNeverUsed() {
    // Somebody else's listener, in a folder that anybody may write to.
    const QString shared = m_dir->filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkpath(shared));
    // Set explicitly because the umask would otherwise strip write permission from the new folder.
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 0777), 0);
    const QString path = QDir(shared).filePath(QStringLiteral("tessik-vek.socket"));
    const int listening = listenAt(path);
    QVERIFY(listening >= 0);

    VekInstanceChannel channel(path);
    QCOMPARE(channel.sendToRunning(InstanceMessage::open(kLink), 500ms),
             VekInstanceChannel::HandOver::NotPrivate);
    QVERIFY(!channel.listen());
    // The listener never accepts, so even a brief connection would still be queued here. The
    // sender must therefore turn the folder down before connecting, not merely report it
    // afterwards.
    QVERIFY(!hasCaller(listening));
    ::close(listening);
}

void TestInstanceChannel::runtimeFolderIsTheUsersOwn_data() {
    QTest::addColumn<QString>("xdgMode");  // of XDG_RUNTIME_DIR: "" unset, "missing", an octal mode
    QTest::addColumn<QString>("tmpMode");  // of TMPDIR/runtime-USER, likewise; "link" a symlink
    QTest::addColumn<QString>("expected"); // "xdg", "tmp" or "home"
    QTest::addRow("session folder") << u"700"_qs << u"700"_qs << u"xdg"_qs;
    QTest::addRow("none: the temporary one is made") << QString() << u"missing"_qs << u"tmp"_qs;
    QTest::addRow("none, temporary one open to all") << QString() << u"777"_qs << u"home"_qs;
    // Read access for others is enough to reject a folder, even though they can't write to it.
    QTest::addRow("none, temporary one readable") << QString() << u"755"_qs << u"home"_qs;
    // The link's target is the test's own private folder, so its permissions would pass; being a
    // link is what rules it out.
    QTest::addRow("none, temporary one a link to ours") << QString() << u"link"_qs << u"home"_qs;
    QTest::addRow("session folder open to all") << u"777"_qs << u"700"_qs << u"tmp"_qs;
    // The temporary folder is open to all here, so a fallback would end in "home"; "xdg" shows the
    // missing session folder was created.
    QTest::addRow("session folder missing: made") << u"missing"_qs << u"777"_qs << u"xdg"_qs;
}

void TestInstanceChannel::runtimeFolderIsTheUsersOwn() {
    QFETCH(QString, xdgMode);
    QFETCH(QString, tmpMode);
    QFETCH(QString, expected);
    const QString xdg = m_dir->filePath(u"xdg"_qs);
    const QString tmp = m_dir->filePath(u"tmp"_qs);
    const QString home = m_dir->filePath(u"home"_qs);
    QVERIFY(QDir().mkpath(tmp) && QDir().mkpath(home));
    const QString tmpRuntime = QDir(tmp).filePath(
        u"runtime-"_qs + QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name));
    // Prepares a folder in the state a row names. "missing" creates nothing and counts as success;
    // other modes are read as octal, so "700" becomes 0700. chmod sets the exact bits whatever the
    // umask.
    auto make = [&](const QString& folder, const QString& mode) {
        if (mode == u"missing"_qs)
            return true;
        if (mode == u"link"_qs)
            return QFile::link(m_dir->path(), folder);
        return QDir().mkpath(folder) &&
               ::chmod(QFile::encodeName(folder).constData(), mode.toUInt(nullptr, 8)) == 0;
    };
    QVERIFY(xdgMode.isEmpty() || make(xdg, xdgMode));
    QVERIFY(make(tmpRuntime, tmpMode));

    const QByteArray savedXdg = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTmp = qgetenv("TMPDIR");
    const QByteArray savedHome = qgetenv("HOME");
    // A failed check returns from the function early, so a guard restores the environment for the
    // tests that follow.
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_RUNTIME_DIR", savedXdg);
        qputenv("TMPDIR", savedTmp);
        qputenv("HOME", savedHome);
    });
    if (xdgMode.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(xdg));
    qputenv("TMPDIR", QFile::encodeName(tmp));
    qputenv("HOME", QFile::encodeName(home));

    const QString folder = runtimeDirectory();
    const QString wanted = expected == u"xdg"_qs ? xdg
                           : expected == u"tmp"_qs
                               ? tmpRuntime
                               : QDir(home).filePath(u".cache/tessik-vek/run"_qs);
    QCOMPARE(folder, wanted);
    struct stat info = {};
    // lstat doesn't follow links, so a symlink to a directory would fail the next check.
    QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    // Holds for folders the code had to create as well as for those it found.
    QCOMPARE(info.st_mode & 0777, 0700u);
    // The socket, its lock and the forward records all live there.
    QCOMPARE(QFileInfo(VekInstanceChannel::defaultSocketPath()).absolutePath(), folder);
    QCOMPARE(QFileInfo(VekInstanceChannel().lockPath()).absolutePath(), folder);
    QCOMPARE(QFileInfo(ForwardRecord::folder()).absolutePath(), folder);
}

void TestInstanceChannel::dropsMalformedMessages_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addRow("unknown word") << QByteArray("raise\n");
    QTest::addRow("show with more") << QByteArray("show please\n");
    QTest::addRow("open without link") << QByteArray("open \n");
    QTest::addRow("link with space") << QByteArray("open tessik-vek://preview?branch=a b\n");
    QTest::addRow("control bytes") << QByteArray("open tessik-vek://preview?branch=\x01\n");
    QTest::addRow("not utf-8") << QByteArray("open \xff\xfe\n");
    // This line is complete but over the limit, whereas the next row has no newline at all, so its
    // rejection can't wait for the end of a line.
    QTest::addRow("too long") << QByteArray("open tessik-vek://preview?branch=") +
                                     QByteArray(InstanceMessage::maximumSize, 'a') + '\n';
    QTest::addRow("endless line") << QByteArray(InstanceMessage::maximumSize + 10, 's');
}

void TestInstanceChannel::dropsMalformedMessages() {
    QFETCH(QByteArray, bytes);
    VekInstanceChannel server(m_path);
    // Shortened so that a connection ended by the timeout closes quickly.
    server.readTimeout = std::chrono::milliseconds(300);
    QVERIFY(server.listen());
    QSignalSpy shows(&server, &VekInstanceChannel::showRequested);
    QSignalSpy links(&server, &VekInstanceChannel::linkReceived);
    // An empty answer means the server hung up without "taken"; a failed connection would read "no
    // connection" and not match.
    QCOMPARE(sendRaw(m_path, bytes), QByteArray());
    QCOMPARE(shows.count() + links.count(), 0);
    // The channel still serves the next start.
    QCOMPARE(sendRaw(m_path, InstanceMessage::show().encode()), QByteArray("taken\n"));
}

void TestInstanceChannel::staleSocketDoesNotBlock() {
    // What a crashed instance leaves behind: a socket file nobody listens on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_path);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // bind creates the file, and closing the descriptor doesn't remove it. Without a listen call,
    // connecting to it is refused.
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    QVERIFY(QFile::exists(m_path));

    VekInstanceChannel later(m_path);
    QCOMPARE(later.sendToRunning(InstanceMessage::show(), std::chrono::milliseconds(500)),
             VekInstanceChannel::HandOver::NobodyListens);
    // Listening must succeed despite the leftover file, and the request after it shows that the
    // new socket is reachable at the same path.
    QVERIFY(later.listen());
    QCOMPARE(sendRaw(m_path, InstanceMessage::show().encode()), QByteArray("taken\n"));
}

void TestInstanceChannel::liveInstanceIsNotTakenOver() {
    VekInstanceChannel first(m_path);
    QVERIFY(first.listen());
    VekInstanceChannel second(m_path);
    // The failed attempt must also leave the first socket in place, which the request below checks
    // by reaching the first channel.
    QVERIFY(!second.listen());
    QSignalSpy shows(&first, &VekInstanceChannel::showRequested);
    QCOMPARE(sendRaw(m_path, InstanceMessage::show().encode()), QByteArray("taken\n"));
    QVERIFY(settled(first));
    QCOMPARE(shows.count(), 1);
}

void TestInstanceChannel::noInstanceMeansNoHandOver() {
    VekInstanceChannel lone(m_path);
    // No socket file exists here at all, yet the result is the same as for a stale one.
    QCOMPARE(lone.sendToRunning(InstanceMessage::show(), std::chrono::milliseconds(500)),
             VekInstanceChannel::HandOver::NobodyListens);
}

void TestInstanceChannel::linkArgumentLeavesOutThePort_data() {
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QString>("link"); // as handed on
    QTest::addRow("no port") << QByteArray("tessik-vek://preview?branch=main")
                             << u"tessik-vek://preview?branch=main"_qs;
    // QUrl treats a port above 65535 as invalid, so the port has to go before the text is parsed
    // for the link to survive.
    QTest::addRow("out of range") << QByteArray("tessik-vek://preview:99999?branch=main")
                                  << u"tessik-vek://preview?branch=main"_qs;
    QTest::addRow("before a path") << QByteArray("tessik-vek://preview:80/a?branch=main#top")
                                   << u"tessik-vek://preview/a?branch=main#top"_qs;
    QTest::addRow("empty port") << QByteArray("tessik-vek://preview:?branch=main")
                                << u"tessik-vek://preview?branch=main"_qs;
    // A colon before the "@" separates user and password, so it isn't a port and stays.
    QTest::addRow("colon in the user part") << QByteArray("tessik-vek://a:b@preview?branch=main")
                                            << u"tessik-vek://a:b@preview?branch=main"_qs;
    QTest::addRow("colon in the query")
        << QByteArray("tessik-vek://preview?branch=a:1") << u"tessik-vek://preview?branch=a:1"_qs;
    // Without "//" there is no authority, so ":1" is part of the path and is kept.
    QTest::addRow("no authority") << QByteArray("tessik-vek:preview:1?branch=main")
                                  << u"tessik-vek:preview:1?branch=main"_qs;
}

void TestInstanceChannel::linkArgumentLeavesOutThePort() {
    QFETCH(QByteArray, argument);
    QFETCH(QString, link);
    QCOMPARE(linkFromArgument(argument).toString(), link);
}

// Runs on QCoreApplication, which gives the local sockets an event loop without needing a display.
QTEST_GUILESS_MAIN(TestInstanceChannel)
#include "tst_instancechannel.moc"
