#pragma once

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <chrono>
#include <optional>

/// A build host for tests: a demo Git repository with three branches of a tiny web app
/// (main, feature/sunrise, feature/night, each page titled after its branch), a host.conf
/// with short timings whose previews are served by python3 on loopback, and the environment
/// to run tessik-vek-host with. Stops the tool's worker, and with it every preview, when it
/// goes.
class HostToolFixture {
public:
    HostToolFixture();
    ~HostToolFixture();
    HostToolFixture(const HostToolFixture&) = delete;
    HostToolFixture& operator=(const HostToolFixture&) = delete;

    /// Creates the repository and the configuration; on failure returns false and fills
    /// `error`.
    bool setUp(QString* error);

    static QString toolPath();
    /// The scratch folder. Recipes see it as $HOSTTOOL_TEST_DIR.
    QString directory() const;
    QString configFile() const;
    QString stateDir() const;
    QString repository() const;
    /// The environment to run the tool with: this process's, plus TESSIK_VEK_HOST_CONFIG
    /// and HOSTTOOL_TEST_DIR.
    QProcessEnvironment environment() const;

    /// Changes one key of host.conf; an invalid QVariant removes it.
    void setSetting(const QString& key, const QVariant& value);
    /// Writes one raw line into [General] in place of the key, bypassing QSettings' quoting.
    void setRawSetting(const QString& key, const QString& line);

    struct Run {
        int exitCode = -1;
        QByteArray out;
        QString err;
        QJsonObject reply; // empty when standard output is not one JSON object
    };
    /// Runs the tool with environment(), and `home` as its HOME when given.
    Run run(const QStringList& arguments, int timeoutMs = 30000,
            const QString& home = QString()) const;

    /// The `jobs` of a status reply.
    QList<QJsonObject> jobs() const;
    std::optional<QJsonObject> jobOf(const QString& teammate) const;
    /// Polls status until the teammate's job is in `state`; returns the job then.
    std::optional<QJsonObject> waitForState(const QString& teammate, const QString& state,
                                            std::chrono::milliseconds timeout =
                                                std::chrono::seconds(30)) const;

    /// The process id of the running worker, or 0.
    qint64 workerPid() const;
    /// Ends the worker (and so every preview) and waits for it.
    void stopWorker();

private:
    QTemporaryDir m_dir;
};

/// The HTTP status and body with which 127.0.0.1:`port` answers GET `path` (blocking, 5 s).
struct LoopbackGet {
    int status = -1;
    QByteArray body;
};
LoopbackGet loopbackGet(quint16 port, const QString& path = QStringLiteral("/"));
