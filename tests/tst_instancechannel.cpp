/*
 * Runs real instance channels on a socket file in a temporary directory and talks to them as a
 * later start of the app would. Most of the tests start a server with listen(), push bytes through
 * sendRaw(), then compare the answer and the signals the server emitted. An accepted message is
 * answered with "ok" and a newline, and a malformed one gets no bytes back. Two further tests ask
 * sendToRunning() what it reports when nobody is listening, and the last one checks the link
 * clean-up in linkFromArgument() without using a socket.
 */
#include "CoroTest.h"
#include "LinkArgument.h"
#include "VekInstanceChannel.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

/// The per-user socket through which later starts reach the running app.
class TestInstanceChannel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void handsOverRequests();
    void socketIsPrivate();
    void dropsMalformedMessages_data();
    void dropsMalformedMessages();
    void staleSocketDoesNotBlock();
    void liveInstanceIsNotTakenOver();
    void noInstanceMeansNoHandOver();
    void linkArgumentLeavesOutThePort_data();
    void linkArgumentLeavesOutThePort();

private:
    /// Sends `bytes` as a client would and returns what the server answered.
    QByteArray sendRaw(const QString& path, const QByteArray& bytes);

    // Owns the directory that holds m_path. The directory and whatever a test left in it go away
    // when the pointer is replaced or destroyed.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

// Qt Test calls this before each test function and again before each data row, so a socket file
// left by one run is never seen by the next.
void TestInstanceChannel::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = m_dir->filePath(QStringLiteral("tessik-vek.socket"));
}

// Client and server share this thread, so the wait for an answer must let the event loop run. A
// failed connection returns a text that equals neither "ok\n" nor the empty answer, so it cannot
// pass for an accepted or a dropped message.
QByteArray TestInstanceChannel::sendRaw(const QString& path, const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(2000))
        return "no connection";
    socket.write(bytes);
    socket.flush();
    QByteArray answer;
    spinUntil([&] {
        answer += socket.readAll();
        return answer.contains('\n') || socket.state() == QLocalSocket::UnconnectedState;
    });
    // The last bytes can arrive together with the disconnect, after the read inside the loop, so
    // what is still buffered is added here.
    return answer + socket.readAll();
}

void TestInstanceChannel::handsOverRequests() {
    VekInstanceChannel server(m_path);
    QVERIFY(server.listen());
    QSignalSpy shows(&server, &VekInstanceChannel::showRequested);
    QSignalSpy links(&server, &VekInstanceChannel::linkReceived);

    // A real client blocks until confirmed, so it runs where the server's loop is not.
    QByteArray answer = sendRaw(m_path, InstanceMessage::show().encode());
    QCOMPARE(answer, QByteArray("ok\n"));
    QCOMPARE(shows.count(), 1);

    // The escaped slash must survive encoding, the trip through the socket and parsing: the URL in
    // the signal is compared with this one.
    const QUrl link(QStringLiteral("tessik-vek://preview?branch=feature%2Flogin"));
    answer = sendRaw(m_path, InstanceMessage::open(link).encode());
    QCOMPARE(answer, QByteArray("ok\n"));
    QCOMPARE(links.count(), 1);
    QCOMPARE(links.at(0).at(0).toUrl(), link);
    // Still one from the first message: opening a link does not also emit showRequested.
    QCOMPARE(shows.count(), 1);
}

void TestInstanceChannel::socketIsPrivate() {
    VekInstanceChannel server(m_path);
    QVERIFY(server.listen());
    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(m_path).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    // 077 covers the permission bits of group and others. Mode 0600 gives 0 here, while 0660 would
    // give 060 and fail.
    QCOMPARE(info.st_mode & 077, 0u);
    QCOMPARE(info.st_uid, ::getuid());
}

void TestInstanceChannel::dropsMalformedMessages_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addRow("unknown word") << QByteArray("raise\n");
    QTest::addRow("show with more") << QByteArray("show please\n");
    QTest::addRow("open without link") << QByteArray("open \n");
    QTest::addRow("link with space") << QByteArray("open tessik-vek://preview?branch=a b\n");
    QTest::addRow("control bytes") << QByteArray("open tessik-vek://preview?branch=\x01\n");
    QTest::addRow("not utf-8") << QByteArray("open \xff\xfe\n");
    // Well formed in all but its length: the value alone already has maximumSize bytes, and the
    // words before it push the line over the limit.
    QTest::addRow("too long") << QByteArray("open tessik-vek://preview?branch=") +
                                     QByteArray(InstanceMessage::maximumSize, 'a') + '\n';
    // Has no newline, so the server cannot wait for the end of the line before it judges the size.
    QTest::addRow("endless line") << QByteArray(InstanceMessage::maximumSize + 10, 's');
}

void TestInstanceChannel::dropsMalformedMessages() {
    QFETCH(QByteArray, bytes);
    VekInstanceChannel server(m_path);
    server.readTimeout = std::chrono::milliseconds(300);
    QVERIFY(server.listen());
    QSignalSpy shows(&server, &VekInstanceChannel::showRequested);
    QSignalSpy links(&server, &VekInstanceChannel::linkReceived);
    QCOMPARE(sendRaw(m_path, bytes), QByteArray());
    // Counts cannot be negative, so a sum of 0 means that neither signal was emitted.
    QCOMPARE(shows.count() + links.count(), 0);
    // The channel still serves the next start.
    QCOMPARE(sendRaw(m_path, InstanceMessage::show().encode()), QByteArray("ok\n"));
}

void TestInstanceChannel::staleSocketDoesNotBlock() {
    // What a crashed instance leaves behind: a socket file nobody listens on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first because the copy below takes only the bytes of the path; the zero after them
    // ends the string.
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_path);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // bind() creates the file, and closing the descriptor does not remove it. As listen() was
    // never called on it, connecting to it is refused.
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    QVERIFY(QFile::exists(m_path));

    VekInstanceChannel later(m_path);
    // A refused connection must give the same result as a missing file, which
    // noInstanceMeansNoHandOver() checks.
    QCOMPARE(later.sendToRunning(InstanceMessage::show(), std::chrono::milliseconds(500)),
             VekInstanceChannel::HandOver::NobodyListens);
    // Binding to a path that already exists fails, so listen() has to get the dead file out of the
    // way itself.
    QVERIFY(later.listen());
    QCOMPARE(sendRaw(m_path, InstanceMessage::show().encode()), QByteArray("ok\n"));
}

void TestInstanceChannel::liveInstanceIsNotTakenOver() {
    VekInstanceChannel first(m_path);
    QVERIFY(first.listen());
    VekInstanceChannel second(m_path);
    QVERIFY(!second.listen());
    QSignalSpy shows(&first, &VekInstanceChannel::showRequested);
    // Shows that the failed listen() left the first instance's socket file in place and still
    // connected to it.
    QCOMPARE(sendRaw(m_path, InstanceMessage::show().encode()), QByteArray("ok\n"));
    QCOMPARE(shows.count(), 1);
}

void TestInstanceChannel::noInstanceMeansNoHandOver() {
    VekInstanceChannel lone(m_path);
    QCOMPARE(lone.sendToRunning(InstanceMessage::show(), std::chrono::milliseconds(500)),
             VekInstanceChannel::HandOver::NobodyListens);
}

void TestInstanceChannel::linkArgumentLeavesOutThePort_data() {
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QString>("link"); // as handed on
    QTest::addRow("no port") << QByteArray("tessik-vek://preview?branch=main")
                             << u"tessik-vek://preview?branch=main"_qs;
    // 99999 is above 65535, the highest port, and QUrl treats a URL with such a port as invalid.
    // The port therefore has to be removed from the text before it is parsed.
    QTest::addRow("out of range") << QByteArray("tessik-vek://preview:99999?branch=main")
                                  << u"tessik-vek://preview?branch=main"_qs;
    QTest::addRow("before a path") << QByteArray("tessik-vek://preview:80/a?branch=main#top")
                                   << u"tessik-vek://preview/a?branch=main#top"_qs;
    QTest::addRow("empty port") << QByteArray("tessik-vek://preview:?branch=main")
                                << u"tessik-vek://preview?branch=main"_qs;
    // This colon separates user and password, so only a colon after the "@" can start a port.
    QTest::addRow("colon in the user part") << QByteArray("tessik-vek://a:b@preview?branch=main")
                                            << u"tessik-vek://a:b@preview?branch=main"_qs;
    QTest::addRow("colon in the query")
        << QByteArray("tessik-vek://preview?branch=a:1") << u"tessik-vek://preview?branch=a:1"_qs;
    // Without "//" there is no host, and "preview:1" is a path that must stay whole.
    QTest::addRow("no authority") << QByteArray("tessik-vek:preview:1?branch=main")
                                  << u"tessik-vek:preview:1?branch=main"_qs;
}

void TestInstanceChannel::linkArgumentLeavesOutThePort() {
    QFETCH(QByteArray, argument);
    QFETCH(QString, link);
    QCOMPARE(linkFromArgument(argument).toString(), link);
}

QTEST_GUILESS_MAIN(TestInstanceChannel)
#include "tst_instancechannel.moc"
