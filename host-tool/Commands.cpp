/*
 * Runs the host tool's command line and returns its exit code. runHostTool() sends the owner's
 * setup and worker commands to their own functions and the queue commands to runQueueCommand(),
 * which checks the argument count, loads the configuration, sets up the guard and opens the store
 * where one is needed. A command that uses the store does so in a single transaction and replies
 * after it. Submitting, cancelling and stopping only change the stored jobs; a worker, started in
 * the background if none runs, does the actual work.
 */
#include "host-tool/Commands.h"

#include "host-tool/AuthorizedKeys.h"
#include "host-tool/BranchCheck.h"
#include "host-tool/CommandGuard.h"
#include "host-tool/DemoSetup.h"
#include "host-tool/FileLock.h"
#include "host-tool/GitMirror.h"
#include "host-tool/HostToolConfig.h"
#include "host-tool/JobLog.h"
#include "host-tool/JobStore.h"
#include "host-tool/QueueEstimate.h"
#include "host-tool/Reply.h"
#include "host-tool/SshCommand.h"
#include "host-tool/Worker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {
const QString kUsage = QStringLiteral(
    "Usage: tessik-vek-host COMMAND\n"
    "Commands for TessikVek (each prints one JSON reply):\n"
    "  status [TEAMMATE]        the jobs of every teammate\n"
    "  branches                 the branches that can be built\n"
    "  submit TEAMMATE BRANCH   queue a preview build, replacing the teammate's job\n"
    "  cancel TEAMMATE          cancel the teammate's queued or running build\n"
    "  stop TEAMMATE            stop the teammate's preview\n"
    "Commands for the owner of the build host:\n"
    "  init [--force]           write a commented configuration to fill in\n"
    "  init --demo DIR          set up a demo repository and configuration in DIR\n"
    "  worker                   work the queue in the foreground (for a service manager)\n"
    "  log TEAMMATE             the last 200 lines of the log of the teammate's last build\n"
    "  keep TEAMMATE            start the teammate's preview's idle time afresh\n"
    "  authorize NAME KEYFILE   let the SSH key in KEYFILE run the commands above for NAME\n"
    "  ssh-command [--teammate NAME]\n"
    "                           run the command that ssh was asked for, when it is one of the\n"
    "                           commands for TessikVek (an authorized_keys forced command)\n"
    "Options:\n"
    "  -h, --help               show this help\n"
    "  -v, --version            show the version\n"
    "The configuration is %1 (TESSIK_VEK_HOST_CONFIG names another file).\n");

constexpr int kEstimateBuilds = 20;
// The help text above names this number in words of its own, so the two have to be changed
// together.
constexpr qsizetype kLogLines = 200;

qint64 now() {
    return QDateTime::currentSecsSinceEpoch();
}

int rank(const Job& job) {
    if (job.building())
        return 0;
    if (job.state == JobState::ready)
        return 1;
    if (job.state == JobState::queued)
        return 2;
    return 3;
}

QJsonArray jobList(const QList<Job>& current, const HostToolConfig& config,
                   std::optional<qint64> typical) {
    const QList<std::optional<qint64>> left = QueueEstimate::secondsLeft(
        current, typical, config.slots, config.previewIdleSeconds, now());
    // The estimates match `current` by index only, so each job is paired with its own before the
    // sort changes the order.
    QList<std::pair<Job, std::optional<qint64>>> jobs;
    for (qsizetype i = 0; i < current.size(); ++i)
        jobs.append({current.at(i), left.at(i)});
    // The sort has to be stable: jobs of equal rank keep the order the store gave them, and the
    // queue positions counted below follow that order.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    QJsonArray list;
    qint64 position = 0;
    for (const auto& [job, estimate] : jobs) {
        QJsonObject entry{{u"id"_qs, job.id},
                          {u"teammate"_qs, job.teammate},
                          {u"branch"_qs, job.branch},
                          {u"state"_qs, job.state}};
        // Positions count queued jobs alone and start at 1. As a queued job has no start yet, its
        // “started” is the time it was submitted.
        if (job.state == JobState::queued) {
            entry.insert(u"position"_qs, ++position);
            entry.insert(u"started"_qs, job.submitted);
        } else if (job.started) {
            entry.insert(u"started"_qs, *job.started);
        }
        if (job.state == JobState::ready && job.port)
            entry.insert(u"port"_qs, *job.port);
        // A preview last seen at 1000 with 3600 idle seconds expires at 4600; each new `seen`
        // moves this on.
        if (job.state == JobState::ready)
            entry.insert(u"expiresAt"_qs, job.seen + config.previewIdleSeconds);
        if (estimate)
            entry.insert(u"estimatedSeconds"_qs, *estimate);
        if (!job.message.isEmpty())
            entry.insert(u"message"_qs, job.message);
        list.append(entry);
    }
    return list;
}

// A failed job counts only while it has a pgid, since its process group may still have to be
// ended. Without jobs no worker is needed.
bool needsWorker(const QList<Job>& jobs) {
    return std::any_of(jobs.begin(), jobs.end(),
                       [](const Job& job) { return job.state != JobState::failed || job.pgid; });
}

/// Starts a worker in the background unless one runs. Several commands may race here; the
/// worker lock lets only one of the workers they start stay.
void ensureWorker(const HostToolPaths& paths) {
    // This check only saves a needless process. A worker may still start between it and the launch
    // below, and the worker lock then settles which of them stays.
    if (FileLock::isHeld(paths.workerLock()))
        return;
    QProcess worker;
    worker.setProgram(QCoreApplication::applicationFilePath());
    worker.setArguments({u"worker"_qs, u"--on-demand"_qs});
    worker.setWorkingDirectory(paths.stateDir);
    // Nothing of the ssh session's pipes may stay open in it, or ssh would wait for it.
    worker.setStandardInputFile(QProcess::nullDevice());
    worker.setStandardOutputFile(QProcess::nullDevice());
    worker.setStandardErrorFile(paths.workerLog(), QIODevice::Append);
    worker.startDetached();
}

struct Context {
    HostToolPaths paths;
    HostToolConfig config;
};

/// Loads what every queue command needs, or prints the reply that says why it cannot.
std::optional<int> prepare(Context* context) {
    // A value returned is the exit code of a reply already printed, so the caller must return it
    // at once; nullopt means that `context` is filled in.
    context->paths = HostToolPaths::fromEnvironment();
    if (const auto problem = HostToolConfig::load(context->paths.configFile, &context->config))
        return Reply::refused(*problem);
    if (!QDir().mkpath(context->paths.stateDir))
        return Reply::fail(
            QStringLiteral("The build host cannot create %1.").arg(context->paths.stateDir));
    return std::nullopt;
}

int status(const Context& context, JobStore& store, const QStringList& arguments) {
    // `status TEAMMATE` also counts as that teammate's sign of life for the idle expiry.
    const bool seen = arguments.size() == 1;
    std::optional<qint64> typical;
    // Whether the transaction writes is passed as its last argument: `status` alone only reads,
    // while `status TEAMMATE` also saves the new `seen`. The estimate and the list are read in the
    // same transaction, so they belong to one state of the queue.
    const QList<Job> jobs = store.transaction(
        [&] {
            if (seen) {
                if (std::optional<Job> job = store.currentJobOf(arguments.at(0))) {
                    job->seen = now();
                    store.save(*job);
                }
            }
            typical = QueueEstimate::median(store.readyBuildDurations(
                QueueEstimate::recipeOf(context.config), kEstimateBuilds));
            // Read after the save above, so the list already holds the new `seen` and the reply
            // gives the prolonged “expiresAt”.
            return store.currentJobs();
        },
        seen);
    if (needsWorker(jobs))
        ensureWorker(context.paths);
    QJsonObject reply{{u"jobs"_qs, jobList(jobs, context.config, typical)},
                      {u"slots"_qs, context.config.slots}};
    // The apps take these names unless their user set their own.
    if (!context.config.label.isEmpty())
        reply.insert(u"label"_qs, context.config.label);
    if (!context.config.appName.isEmpty())
        reply.insert(u"appName"_qs, context.config.appName);
    return Reply::ok(reply);
}

int branches(const Context& context) {
    QStringList names;
    if (const auto problem = GitMirror(context.paths, context.config).listBranches(&names))
        return Reply::refused(*problem);
    return Reply::ok({{u"branches"_qs, QJsonArray::fromStringList(names)}});
}

int submit(const Context& context, JobStore& store, const QString& teammate,
           const QString& branch) {
    // Checked before the store is touched, so a refused branch name leaves the teammate's present
    // job as it is.
    if (const auto problem = checkBranch(branch))
        return Reply::refused(*problem);
    // Ending the old job and adding the new one share a transaction, so no other command sees the
    // teammate with two jobs or with none in between.
    const Job job = store.transaction([&] {
        // A teammate has one job: the new one replaces it, and the worker ends its processes.
        if (std::optional<Job> old = store.currentJobOf(teammate))
            store.end(*old, now());
        return store.add(teammate, branch, now());
    });
    // Comes after the transaction, so that a worker started here finds the new job in the store.
    ensureWorker(context.paths);
    return Reply::ok({{u"message"_qs, QStringLiteral("Queued %1.").arg(job.branch)}});
}

/// Ends the teammate's current job when `applies` says so.
template <typename Applies>
int endJob(const Context& context, JobStore& store, const QString& teammate, Applies applies,
           const QString& done, const QString& nothing) {
    // The state is tested and the job ended in one transaction, so the job cannot become ready,
    // for example, between the two.
    const bool ended = store.transaction([&] {
        std::optional<Job> job = store.currentJobOf(teammate);
        if (!job || !applies(*job))
            return false;
        store.end(*job, now());
        return true;
    });
    if (ended)
        ensureWorker(context.paths);
    // Finding nothing to end still gives an ok reply with a message of its own, where keep()
    // refuses.
    return Reply::ok({{u"message"_qs, ended ? done : nothing}});
}

int printLog(const Context& context, JobStore& store, const QString& teammate) {
    // Asks for the latest job, not the current one as the other commands do. The transaction only
    // reads, hence the false.
    const std::optional<Job> job =
        store.transaction([&] { return store.latestJobOf(teammate); }, false);
    if (!job)
        return Reply::refused(QStringLiteral("No build of “%1” is known.").arg(teammate));
    const JobLog log(context.paths.logs());
    QByteArray text;
    QFile transcript(log.logFile(job->id));
    if (transcript.open(QIODevice::ReadOnly))
        text = transcript.readAll();
    // While a step runs, its standard error is not in the log yet.
    QFile err(log.errFile(job->id));
    if (job->pgid && err.open(QIODevice::ReadOnly))
        text += err.readAll();
    // A final line break would leave an empty last entry: “a”, “b” and an empty one for two lines.
    // It is dropped so that it does not use up one of the lines shown.
    QList<QByteArray> lines = text.split('\n');
    if (text.endsWith('\n'))
        lines.removeLast();
    // With 250 lines the first 50 are cut off; with 30 the difference is -170, and max() keeps the
    // start at 0.
    lines = lines.mid(std::max<qsizetype>(0, lines.size() - kLogLines));
    return Reply::ok({{u"log"_qs, QString::fromUtf8(lines.join('\n'))}});
}

int keep(JobStore& store, const QString& teammate) {
    const bool kept = store.transaction([&] {
        std::optional<Job> job = store.currentJobOf(teammate);
        // A queued or building job has no preview whose idle time could start afresh, so it is
        // refused and its `seen` stays.
        if (!job || (job->state != JobState::ready && job->state != JobState::failed))
            return false;
        job->seen = now();
        store.save(*job);
        return true;
    });
    return kept ? Reply::ok({{u"message"_qs, u"Kept the preview."_qs}})
                : Reply::refused(u"There is no preview to keep."_qs);
}

int worker(const QStringList& arguments) {
    const bool onDemand = arguments.contains(u"--on-demand"_qs);
    const HostToolPaths paths = HostToolPaths::fromEnvironment();
    HostToolConfig config;
    if (const auto problem = HostToolConfig::load(paths.configFile, &config))
        return Reply::fail(*problem);
    // ensureWorker() is called only after prepare() has made this directory, so a worker started
    // on demand need not create it.
    if (!onDemand && !QDir().mkpath(paths.stateDir))
        return Reply::fail(QStringLiteral("Cannot create %1.").arg(paths.stateDir));
    if (onDemand)
        ::setsid(); // leaves the session of the command that started it
    FileLock lock(paths.workerLock());
    // A worker started on demand gives way to one that runs; the service's worker waits for
    // its turn.
    if (!lock.lock(onDemand ? 2000 : -1))
        return 0;
    lock.note(QByteArray::number(QCoreApplication::applicationPid()) + '\n');
    // Declared after `lock` and so destroyed before it: the lock object lasts for the worker's
    // whole life, up to the end of this function.
    Worker worker(paths, config, onDemand);
    return worker.run();
}

bool argumentCount(const QStringList& arguments, qsizetype count) {
    return arguments.size() == count;
}

/// A command for TessikVek: its number of arguments (-1: at most one), its usage, and its
/// deadline, each well under the 20 seconds after which the app gives up on a command (the
/// queue's own lock waits up to 20 seconds, and git may wait on a slow remote for minutes).
struct QueueCommand {
    qsizetype count;
    QString usage;
    std::chrono::milliseconds deadline;
};

const QHash<QString, QueueCommand>& queueCommands() {
    using namespace std::chrono_literals;
    static const QHash<QString, QueueCommand> shapes{
        {u"status"_qs, {-1, u"status [TEAMMATE]"_qs, 10s}},
        {u"branches"_qs, {0, u"branches"_qs, 15s}},
        {u"submit"_qs, {2, u"submit TEAMMATE BRANCH"_qs, 15s}},
        {u"cancel"_qs, {1, u"cancel TEAMMATE"_qs, 10s}},
        {u"stop"_qs, {1, u"stop TEAMMATE"_qs, 10s}},
        {u"log"_qs, {1, u"log TEAMMATE"_qs, 10s}},
        {u"keep"_qs, {1, u"keep TEAMMATE"_qs, 10s}},
    };
    return shapes;
}
} // namespace

bool isQueueCommand(const QString& command) {
    return queueCommands().contains(command);
}

int runQueueCommand(const QString& command, const QStringList& arguments) {
    // The command must be one that isQueueCommand() knows, as runHostTool() makes sure; value()
    // would otherwise hand back an empty entry.
    const auto [count, usage, commandDeadline] = queueCommands().value(command);
    const bool fits = count < 0 ? arguments.size() <= 1 : argumentCount(arguments, count);
    if (!fits)
        return command == u"log"_qs ? Reply::usage(u"Usage: tessik-vek-host "_qs + usage)
                                    : Reply::refused(u"Usage: tessik-vek-host "_qs + usage);

    Context context;
    if (const std::optional<int> refused = prepare(&context))
        return *refused;
    // The configuration can only shorten the deadline. For `submit`, with 15 seconds in the table,
    // a configured 5 gives 5, a configured 60 still gives 15, and 0 leaves the table's value.
    std::chrono::milliseconds deadline = commandDeadline;
    if (context.config.commandDeadlineSeconds > 0)
        deadline = std::min<std::chrono::milliseconds>(
            deadline, std::chrono::seconds(context.config.commandDeadlineSeconds));
    // Needs a name, since an unnamed guard would end its watch within this statement. It is set up
    // before the store is opened, so waiting for the queue's lock counts towards the deadline, and
    // it lasts until the reply is printed.
    const CommandGuard guard(command, deadline);
    // Handled before the store is opened, as it needs only the copy of the repository and should
    // not wait for the queue.
    if (command == u"branches"_qs)
        return branches(context);
    try {
        JobStore store(context.paths.database());
        if (command == u"status"_qs)
            return status(context, store, arguments);
        if (command == u"submit"_qs)
            return submit(context, store, arguments.at(0), arguments.at(1));
        // `cancel` takes a job in any state but ready, `stop` only a ready or failed one. A failed
        // job can thus be cleared with either, while a running preview needs `stop`.
        if (command == u"cancel"_qs)
            return endJob(
                context, store, arguments.at(0),
                [](const Job& job) { return job.state != JobState::ready; },
                u"Cancelled the build."_qs, u"There is no build to cancel."_qs);
        if (command == u"stop"_qs)
            return endJob(
                context, store, arguments.at(0),
                [](const Job& job) {
                    return job.state == JobState::ready || job.state == JobState::failed;
                },
                u"Stopped the preview."_qs, u"There is no preview to stop."_qs);
        if (command == u"keep"_qs)
            return keep(store, arguments.at(0));
        // Only `log` is left at this point. A command added to queueCommands() needs its own
        // branch above, or it would print a log. The at(0) here relies on the argument count
        // checked at the top.
        return printLog(context, store, arguments.at(0));
    } catch (const StoreError& error) {
        return Reply::fail(error.message);
    }
}

int runHostTool(const QStringList& all) {
    // value() and mid() accept an empty list, so a call without arguments ends in the usage reply
    // below.
    const QString command = all.value(0);
    const QStringList arguments = all.mid(1);
    if (command.isEmpty())
        return Reply::usage(u"Name a command; see tessik-vek-host --help."_qs);
    if (command == u"--help"_qs || command == u"-h"_qs || command == u"help"_qs) {
        const QByteArray text = kUsage.arg(HostToolPaths::fromEnvironment().configFile).toUtf8();
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        return 0;
    }
    if (command == u"--version"_qs || command == u"-v"_qs) {
        const QByteArray text =
            "tessik-vek-host " + QCoreApplication::applicationVersion().toUtf8() + '\n';
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        return 0;
    }
    if (command == u"init"_qs)
        return initCommand(arguments);
    if (command == u"worker"_qs)
        return worker(arguments);
    if (command == u"authorize"_qs)
        return authorizeCommand(arguments);
    if (command == u"ssh-command"_qs)
        return sshCommand(arguments);
    if (!isQueueCommand(command))
        return Reply::usage(
            QStringLiteral("Unknown command “%1”; see tessik-vek-host --help.").arg(command));
    return runQueueCommand(command, arguments);
}
