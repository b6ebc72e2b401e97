/*
 * Drives the real host tool as a child process against a configuration and state kept in a
 * temporary folder. setUp has to succeed first, because the other calls work on the host.conf and
 * repository it creates. Each question about jobs is a fresh run of the tool whose JSON reply is
 * parsed, while the worker is found through its lock file. The destructor ends that worker before
 * the folder goes.
 */
#include "tests/support/HostToolFixture.h"

#include "tests/support/TestFiles.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

HostToolFixture::HostToolFixture() = default;

HostToolFixture::~HostToolFixture() {
    // Without a configuration no command starts another worker while this one stops.
    QFile::remove(configFile());
    stopWorker();
}

QString HostToolFixture::toolPath() {
    return QStringLiteral(VEK_HOST_TOOL_PATH);
}

QString HostToolFixture::directory() const { return m_dir.path(); }
QString HostToolFixture::configFile() const { return m_dir.filePath(u"host.conf"_qs); }
QString HostToolFixture::stateDir() const { return m_dir.filePath(u"host-state"_qs); }
QString HostToolFixture::repository() const { return m_dir.filePath(u"repo"_qs); }

QProcessEnvironment HostToolFixture::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"TESSIK_VEK_HOST_CONFIG"_qs, configFile());
    environment.insert(u"HOSTTOOL_TEST_DIR"_qs, directory());
    return environment;
}

bool HostToolFixture::setUp(QString* error) {
    if (!m_dir.isValid()) {
        *error = u"no temporary folder"_qs;
        return false;
    }
    // This comes before the settings below, which are edits to the configuration that init
    // creates.
    const Run demo = run({u"init"_qs, u"--demo"_qs, directory()});
    if (demo.exitCode != 0) {
        *error = u"init --demo failed: "_qs + demo.err;
        return false;
    }
    // A small range of ports that were free a moment ago; the tool skips any taken since.
    const int first = freeLoopbackPort();
    // The upper end is capped at the highest TCP port: 40000 gives "40000-40040", but 65530 gives
    // "65530-65535".
    setSetting(u"ports"_qs, QStringLiteral("%1-%2").arg(first).arg(std::min(first + 40, 65535)));
    setSetting(u"stepTimeoutSeconds"_qs, 20);
    setSetting(u"readyTimeoutSeconds"_qs, 15);
    setSetting(u"pollMilliseconds"_qs, 50);
    setSetting(u"workerIdleSeconds"_qs, 60);
    return true;
}

void HostToolFixture::setSetting(const QString& key, const QVariant& value) {
    QSettings settings(configFile(), QSettings::IniFormat);
    if (value.isValid())
        settings.setValue(key, value);
    else
        settings.remove(key);
    // The tool is another process and reads the file itself, so the change has to be on disk
    // before this returns.
    settings.sync();
}

void HostToolFixture::setRawSetting(const QString& key, const QString& line) {
    // The old entry goes first, so that the raw line is the only one for this key. setSetting also
    // syncs, so the text read below no longer has it.
    setSetting(key, {});
    QFile file(configFile());
    if (!file.open(QIODevice::ReadOnly))
        return;
    QByteArray text = file.readAll();
    file.close();
    // The line goes right under the section header. This relies on the header being in the file:
    // without it nothing is replaced and the text is written back as it was.
    text.replace("[General]\n", "[General]\n" + line.toUtf8() + '\n');
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text);
}

HostToolFixture::Run HostToolFixture::run(const QStringList& arguments, int timeoutMs,
                                          const QString& home) const {
    QProcess tool;
    QProcessEnvironment environment = this->environment();
    if (!home.isEmpty())
        environment.insert(u"HOME"_qs, home);
    tool.setProcessEnvironment(environment);
    tool.start(toolPath(), arguments);
    Run result;
    // This is also false when the tool could not be started, so that case is reported as a timeout
    // too. In both, exitCode keeps its initial -1.
    if (!tool.waitForFinished(timeoutMs)) {
        tool.kill();
        // Waits for the killed process to be gone before the QProcess object is destroyed.
        tool.waitForFinished();
        result.err = u"timed out"_qs;
        return result;
    }
    // After a crash the exit code has no meaning, so -1 stands for it and cannot be taken for
    // success.
    result.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    result.out = tool.readAllStandardOutput();
    result.err = QString::fromUtf8(tool.readAllStandardError());
    const QJsonDocument document = QJsonDocument::fromJson(result.out);
    if (document.isObject())
        result.reply = document.object();
    return result;
}

QList<QJsonObject> HostToolFixture::jobs() const {
    QList<QJsonObject> list;
    // toArray returns the array by value, so it outlives the temporary Run it came from. A run
    // that failed or printed no JSON object gives an empty array, which looks the same as having
    // no jobs.
    for (const QJsonValue& job : run({u"status"_qs}).reply.value(u"jobs"_qs).toArray())
        list << job.toObject();
    return list;
}

std::optional<QJsonObject> HostToolFixture::jobOf(const QString& teammate) const {
    // The tool runs once for the whole loop, and the first job with this teammate wins.
    for (const QJsonObject& job : jobs())
        if (job.value(u"teammate"_qs).toString() == teammate)
            return job;
    return std::nullopt;
}

std::optional<QJsonObject> HostToolFixture::waitForState(const QString& teammate,
                                                         const QString& state,
                                                         std::chrono::milliseconds timeout) const {
    QDeadlineTimer deadline(timeout);
    std::optional<QJsonObject> job;
    // The state is checked at least once, even with a timeout of zero. The deadline is looked at
    // only between polls, and each poll waits for a run of the tool, so the call can take longer
    // than the timeout.
    do {
        job = jobOf(teammate);
        if (job && job->value(u"state"_qs).toString() == state)
            return job;
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    // What the job came to instead, and what the worker noted on the way.
    QFile log(stateDir() + u"/worker.log"_qs);
    qWarning().noquote() << teammate << "is not" << state << "but"
                         << (job ? QString::fromUtf8(
                                       QJsonDocument(*job).toJson(QJsonDocument::Compact))
                                 : u"gone"_qs)
                         << "\nworker.log:\n"
                         << (log.open(QIODevice::ReadOnly)
                                 ? QString::fromUtf8(log.readAll().right(2000))
                                 : u"(none)"_qs);
    return std::nullopt;
}

qint64 HostToolFixture::workerPid() const {
    const QString lock = stateDir() + u"/worker.lock"_qs;
    const int fd = ::open(QFile::encodeName(lock).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // The lock, not the file's text, tells whether a worker lives, as the process id may remain
    // after its process has ended. A shared request that must not block fails while another
    // process holds the lock exclusively. If it succeeds there is no worker, and closing the
    // descriptor gives the lock back.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    if (!held)
        return 0;
    QFile file(lock);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // Text that is not a number becomes 0, the same answer as for no worker.
    return file.readAll().trimmed().toLongLong();
}

void HostToolFixture::stopWorker() {
    // A worker that was waiting for the lock may take over from the one stopped; stop it too.
    QDeadlineTimer deadline(20000);
    qint64 signalled = 0;
    while (const qint64 pid = workerPid()) {
        // Bounds the wait, so that a worker that does not end cannot hang the test's teardown.
        if (deadline.hasExpired())
            break;
        // Each process id is signalled once, and further rounds only wait for the lock to be
        // released. A successor shows up as a new id and gets its own signal.
        if (pid != signalled) {
            ::kill(static_cast<pid_t>(pid), SIGTERM);
            signalled = pid;
        }
        QThread::msleep(20);
    }
}

LoopbackGet loopbackGet(quint16 port, const QString& path) {
    QNetworkAccessManager http;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    request.setTransferTimeout(5000);
    QNetworkReply* reply = http.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A second limit, set later than the transfer timeout so that the reply normally finishes
    // first, with an error if need be.
    QTimer::singleShot(6000, &loop, &QEventLoop::quit);
    loop.exec();
    LoopbackGet result;
    // A request that finished without an HTTP response, such as a refused connection, has no
    // status attribute and gives 0. The initial -1 remains only when the timer above ended the
    // wait.
    if (reply->isFinished()) {
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
    }
    reply->abort();
    reply->deleteLater();
    return result;
}
