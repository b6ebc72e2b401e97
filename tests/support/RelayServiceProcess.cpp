/*
 * Runs the relay program in two ways. The constructor writes relay.conf, and start() launches the
 * lasting service on it and learns its address from standard error; the HTTP and handshake helpers
 * use that address, so they need a successful start() first. run() launches a separate short
 * process on the same configuration, which invite() and revoke() build on, and joinAs() combines
 * both ways: the code comes from the command line and is redeemed over HTTP.
 */
#include "tests/support/RelayServiceProcess.h"

#include "tests/support/CoroTest.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpSocket>

#include <sys/resource.h>

using namespace std::chrono_literals;

// `m_dir` is declared before `m_folder`, so its path exists when this initializer reads it.
RelayServiceProcess::RelayServiceProcess(QMap<QString, QString> settings, const QString& folder)
    : m_folder(folder.isEmpty() ? m_dir.path() : folder) {
    if (!settings.contains(QStringLiteral("listen")))
        settings.insert(QStringLiteral("listen"), QStringLiteral("127.0.0.1:0"));
    QFile file(configPath());
    if (file.open(QIODevice::WriteOnly)) {
        file.write("[General]\n");
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            file.write((it.key() + u'=' + it.value() + u'\n').toUtf8());
    }
}

RelayServiceProcess::~RelayServiceProcess() {
    // SIGKILL cannot be ignored, so the wait is normally short; it also reaps the child before the
    // temporary folder is removed.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

QString RelayServiceProcess::configPath() const {
    return QDir(m_folder).filePath(QStringLiteral("relay.conf"));
}

bool RelayServiceProcess::start() {
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(QStringLiteral(VEK_RELAY_PATH));
    m_process->setProcessEnvironment(m_environment);
    // The modifier runs in the child between fork and exec, so the limit binds the service and
    // leaves the test's own limit alone. Only async-signal-safe calls belong there, and the number
    // is captured by value.
    if (m_descriptorLimit > 0)
        m_process->setChildProcessModifier([limit = rlim_t(m_descriptorLimit)] {
            const rlimit files{limit, limit};
            setrlimit(RLIMIT_NOFILE, &files);
        });
    m_process->setArguments({QStringLiteral("--config"), configPath(), QStringLiteral("serve")});
    m_process->start();
    const QRegularExpression listening(
        QStringLiteral("listening on (https?://127\\.0\\.0\\.1:\\d+)"));
    // An early exit ends the wait as well, so a service that refuses its configuration fails at
    // once instead of after 10 seconds. The return below therefore checks again that an address
    // was found and the process still runs.
    const bool up = spinUntil(
        [&] {
            const auto match = listening.match(log());
            if (match.hasMatch())
                m_url = QUrl(match.captured(1));
            return match.hasMatch() || m_process->state() == QProcess::NotRunning;
        },
        10s);
    return up && m_url.isValid() && m_process->state() == QProcess::Running;
}

int RelayServiceProcess::terminate() {
    if (!m_process)
        return -1;
    m_process->terminate();
    // After a timeout the process is left running, and the destructor kills it.
    if (!spinUntil([&] { return m_process->state() == QProcess::NotRunning; }, 10s))
        return -1;
    // Moves the last output into `m_log` now, because another start() would replace the process
    // along with anything unread.
    log();
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

QString RelayServiceProcess::log() {
    // Reading empties the process's buffer, so the bytes are gathered in `m_log`. They are decoded
    // as a whole each time, which keeps a UTF-8 character split between two reads intact.
    if (m_process)
        m_log += m_process->readAllStandardError();
    return QString::fromUtf8(m_log);
}

qint64 RelayServiceProcess::residentKiB() const {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

std::tuple<int, QString, QString> RelayServiceProcess::run(const QStringList& arguments) const {
    QProcess process;
    process.setProcessEnvironment(m_environment);
    // Uses neither `m_process` nor `m_url`, so it can be called before start(). The wait blocks
    // without running the event loop, for 20 seconds at most.
    process.start(QStringLiteral(VEK_RELAY_PATH),
                  QStringList{QStringLiteral("--config"), configPath()} + arguments);
    process.waitForFinished(20000);
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

QString RelayServiceProcess::invite(const QString& name, const QStringList& more) const {
    const auto [code, out, err] = run(QStringList{QStringLiteral("invite"), name} + more);
    // The code comes first; a join link and the connect command may follow.
    return code == 0 ? out.section(u'\n', 0, 0).trimmed() : QString();
}

std::pair<int, QByteArray> RelayServiceProcess::postRedeem(const QByteArray& body) const {
    QNetworkAccessManager network;
    QUrl url = m_url;
    url.setPath(QStringLiteral("/v1/invitations/redeem"));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Declared after the manager, the reply is destroyed before it.
    std::unique_ptr<QNetworkReply> reply(network.post(request, body));
    spinUntil([&] { return reply->isFinished(); });
    // Without an HTTP answer the attribute is an invalid variant, so the status is 0.
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

RelayServiceProcess::Device RelayServiceProcess::joinAs(const QString& name) const {
    const QString code = invite(name);
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("code"), code},
                                  {QStringLiteral("device_name"), QStringLiteral("test box")}})
            .toJson(QJsonDocument::Compact);
    const auto [status, reply] = postRedeem(body);
    if (status != 200)
        return {};
    // Expects a reply such as {"device": {"credential": "abc", "id": 7}}. A missing field does not
    // fail: it becomes an empty credential or id 0.
    const QJsonObject device =
        QJsonDocument::fromJson(reply).object().value(QStringLiteral("device")).toObject();
    return {device.value(QStringLiteral("credential")).toString(),
            device.value(QStringLiteral("id")).toInteger()};
}

bool RelayServiceProcess::revoke(qint64 device) const {
    return std::get<0>(run({QStringLiteral("revoke"), QString::number(device)})) == 0;
}

int RelayServiceProcess::handshakeStatus(const QByteArray& target,
                                         const QByteArray& authorization) const {
    // "HTTP/1.1 401 Unauthorized" splits at the blanks into words whose second is 401; an empty
    // answer has no second word and gives 0.
    const QList<QByteArray> words = handshakeAnswer(target, authorization).split(' ');
    return words.size() > 1 ? words.at(1).toInt() : 0;
}

QByteArray RelayServiceProcess::handshakeAnswer(const QByteArray& target,
                                                const QByteArray& authorization) const {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(m_url.port()));
    if (!socket.waitForConnected(5000))
        return {};
    QByteArray request = "GET " + target +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!authorization.isEmpty())
        request += "Authorization: " + authorization + "\r\n";
    // The blank line that ends the header is added last, after the optional Authorization line.
    socket.write(request + "\r\n");
    // A refusal closes the connection after its body; an accepted upgrade stays open.
    QByteArray answer;
    // Until the answer starts with the full "HTTP/1.1 101", the wait goes by the socket's state;
    // from then on it ends at the blank line after the header.
    spinUntil([&] {
        answer += socket.readAll();
        return answer.startsWith("HTTP/1.1 101")
                   ? answer.contains("\r\n\r\n")
                   : socket.state() != QAbstractSocket::ConnectedState;
    });
    // Picks up bytes that reached the socket after the last read in the loop.
    return answer + socket.readAll();
}
