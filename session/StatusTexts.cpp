/*
 * Turns failures, phases and the host's jobs into the words, symbols and colours the user sees.
 * namingFrom() settles the names of the app and the build host, and texts that mention them take
 * the result as an argument. The tray functions choose their case through SessionPhase::forJob(),
 * while activityDetail() and workload() look at the job's own state. Apart from one compiled
 * pattern nothing is kept between calls, so they can come in any order.
 */
#include "session/StatusTexts.h"

#include "core/Launch.h"
#include "relayclient/RelayError.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <limits>

namespace StatusTexts {

Naming namingFrom(const QString& appName, const QString& hostLabel, const QString& hostsAppName,
                  const QString& hostsLabel) {
    // Leaves `name` untouched when both candidates are blank, which is how the default from Naming
    // survives. With own "  " and host's "Mini" the result is "Mini".
    const auto chosen = [](const QString& own, const QString& hosts, QString& name) {
        if (!own.trimmed().isEmpty())
            name = own.trimmed();
        else if (!hosts.trimmed().isEmpty())
            name = hosts.trimmed();
    };
    Naming naming;
    chosen(appName, hostsAppName, naming.appName);
    chosen(hostLabel, hostsLabel, naming.hostLabel);
    return naming;
}

QString hostGivenName(const std::optional<QString>& name) {
    if (!name)
        return {};
    const QString trimmed = name->trimmed();
    // Checked after trimming, so a trailing line break does not cost the host its name; one in the
    // middle does, and the name then counts as not given.
    const bool printable = std::none_of(trimmed.begin(), trimmed.end(), [](QChar c) {
        return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
               c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    });
    return printable ? trimmed : QString();
}

QString failureText(std::exception_ptr failure, const Naming& naming) {
    try {
        std::rethrow_exception(failure);
    } catch (const VekError& error) {
        // The text is built anew from kind and payload, because only then can it carry the team's
        // own label for the host.
        return VekError::messageFor(error.kind(), error.payload(), naming.hostLabel);
    } catch (const RelayError& error) {
        // An unreadable relay answer without detail reads like an invalid answer from the host.
        // Other relay errors leave the try block and get their text from failureDescription()
        // below.
        if (error.category() == RelayError::Category::Unreadable && error.detail().isEmpty())
            return VekError::messageFor(VekError::Kind::InvalidResponse, {}, naming.hostLabel);
    } catch (...) {
    }
    return failureDescription(failure);
}

QString unavailableReason(std::exception_ptr failure, const Naming& naming) {
    try {
        // A connection failure passes on its bare payload, so an empty payload gives an empty
        // reason instead of a general sentence. Other failures go through failureText() below;
        // both ways end in the text overload.
        std::rethrow_exception(failure);
    } catch (const VekError& error) {
        // ssh's own words, if it had any: the title says the rest.
        if (error.kind() == VekError::Kind::Connection)
            return unavailableReason(error.payload(), naming);
    } catch (...) {
    }
    return unavailableReason(failureText(failure, naming), naming);
}

QString unavailableReason(const QString& failure, const Naming&) {
    // OpenSSH's words for a name that does not resolve: "ssh: Could not resolve hostname
    // NAME: <resolver's reason>".
    static const QRegularExpression unresolved(
        QStringLiteral("Could not resolve hostname ([^:\\s]+)"));
    // The captured name ends at a colon or white space: "Could not resolve hostname mini: Name or
    // service not known" yields "mini".
    const QRegularExpressionMatch match = unresolved.match(failure);
    if (match.hasMatch())
        return QStringLiteral("%1 could not be found. Set the build host in Settings, or join a "
                              "relay.")
            .arg(match.captured(1));
    return failure.trimmed();
}

Header header(const SessionPhase& phase, const Naming& naming) {
    using Kind = SessionPhase::Kind;
    // Failed is the one case that breaks out, to the return after the switch, since its title is
    // the phase's own text.
    switch (phase.kind()) {
    case Kind::Checking:
        return {QStringLiteral("Checking %1…").arg(naming.hostLabel), QStringLiteral("circle.fill"),
                ColourRole::Green, false};
    case Kind::Unavailable:
        // The label opens the title here, unlike in "Checking …", hence atSentenceStart().
        return {QStringLiteral("%1 unavailable").arg(atSentenceStart(naming.hostLabel)),
                QStringLiteral("circle.fill"), ColourRole::Secondary, false};
    case Kind::Ready:
        return {QStringLiteral("Tessik Vek online"), QStringLiteral("circle.fill"),
                ColourRole::Green, false};
    case Kind::Queued:
        return {QStringLiteral("Waiting in build queue"), QStringLiteral("clock.fill"),
                ColourRole::Orange, true};
    case Kind::Building:
        return {QStringLiteral("Building %1…").arg(naming.appName), QStringLiteral("hammer.fill"),
                ColourRole::Orange, true};
    case Kind::Previewing:
        return {QStringLiteral("Your preview is ready"), QStringLiteral("circle.fill"),
                ColourRole::Green, false};
    case Kind::Failed:
        break;
    }
    return {phase.failureText(), QStringLiteral("exclamationmark.triangle.fill"), ColourRole::Red,
            false};
}

QString unopenedPreviewText(const QUrl& address) {
    return QStringLiteral("Could not open a browser. The preview is at %1").arg(address.toString());
}

int readyCount(const QList<HostJob>& jobs) {
    return static_cast<int>(std::count_if(jobs.begin(), jobs.end(), [](const HostJob& job) {
        return job.state.is(JobState::Kind::Ready);
    }));
}

QString liveCount(const QList<HostJob>& jobs, std::optional<qint64> slots) {
    // A slot count of zero or less is treated as not reported: two ready jobs give "2/3 live" with
    // 0 slots and "2/5 live" with 5.
    const QString of = slots && *slots > 0 ? QString::number(*slots) : QStringLiteral("3");
    return QString::number(readyCount(jobs)) + u'/' + of + QStringLiteral(" live");
}

QString elapsedSuffix(qint64 started, qint64 now) {
    qint64 elapsed = 0;
    // The builtin returns true when the difference does not fit in 64 bits. The order of the two
    // times then decides: the largest value for a start far in the past, zero for one far in the
    // future.
    if (__builtin_sub_overflow(now, started, &elapsed))
        elapsed = now > started ? std::numeric_limits<qint64>::max() : 0;
    elapsed = std::max<qint64>(elapsed, 0);
    const qint64 seconds = elapsed % 60;
    // Minutes are not carried into hours, and seconds are padded to two digits: 125 gives "2:05",
    // 3725 gives "62:05".
    return QStringLiteral(" · %1:%2").arg(elapsed / 60).arg(seconds, 2, 10, QLatin1Char('0'));
}

QString estimateSuffix(qint64 seconds) {
    if (seconds < 60)
        return QStringLiteral(" · less than a minute left");
    // Rounds to the nearest minute, so 89 seconds give 1 and 90 give 2. Testing the remainder
    // avoids adding 30 first, which could overflow for a huge estimate.
    const qint64 minutes = seconds / 60 + (seconds % 60 >= 30 ? 1 : 0);
    return QStringLiteral(" · about %1 min left").arg(minutes);
}

std::optional<QString> activityDetail(const std::optional<HostJob>& myJob, qint64 now) {
    if (!myJob)
        return std::nullopt;
    QString base;
    switch (myJob->state.kind()) {
    case JobState::Kind::Queued:
        base = myJob->position ? QStringLiteral("Queue position %1").arg(*myJob->position)
                               : QStringLiteral("Waiting for the compiler");
        break;
    case JobState::Kind::Fetching:
        base = QStringLiteral("Preparing source");
        break;
    case JobState::Kind::Building:
        base = QStringLiteral("Compiling the app");
        break;
    case JobState::Kind::Launching:
        base = QStringLiteral("Installing and opening the app");
        break;
    case JobState::Kind::Ready:
    case JobState::Kind::Failed:
    case JobState::Kind::Other:
        return std::nullopt;
    }
    // Elapsed time comes before the estimate, each only if the job has it: "Compiling the app ·
    // 2:05 · about 3 min left".
    if (myJob->started)
        base += elapsedSuffix(*myJob->started, now);
    if (myJob->estimatedSeconds)
        base += estimateSuffix(*myJob->estimatedSeconds);
    return base;
}

TrayBadge trayBadge(const std::optional<HostJob>& myJob) {
    using Kind = SessionPhase::Kind;
    // Going through forJob() keeps the badge in step with the phase: fetching and launching count
    // as building, and no job comes out as Ready, which has no badge.
    switch (SessionPhase::forJob(myJob).kind()) {
    case Kind::Queued:
    case Kind::Building:
        return TrayBadge::Working;
    case Kind::Previewing:
        return TrayBadge::Ready;
    case Kind::Failed:
        return TrayBadge::Failed;
    case Kind::Checking:
    case Kind::Unavailable:
    case Kind::Ready:
        break;
    }
    return TrayBadge::None;
}

QString trayToolTip(const std::optional<HostJob>& myJob, qint64 now) {
    using Kind = SessionPhase::Kind;
    const QString app = QStringLiteral("Tessik Vek");
    QString text;
    // forJob() gives the first four kinds only when there is a job, so those cases may read
    // through `myJob`. Without a job the kind is Ready and the plain name is returned.
    switch (SessionPhase::forJob(myJob).kind()) {
    case Kind::Queued:
        text = QStringLiteral("Waiting for a build of %1").arg(myJob->branch);
        break;
    case Kind::Building:
        text = QStringLiteral("Building %1").arg(myJob->branch) +
               (myJob->started ? elapsedSuffix(*myJob->started, now) : QString());
        break;
    case Kind::Previewing:
        text = QStringLiteral("Preview of %1 ready").arg(myJob->branch);
        break;
    case Kind::Failed:
        text = QStringLiteral("Build of %1 failed").arg(myJob->branch);
        break;
    case Kind::Checking:
    case Kind::Unavailable:
    case Kind::Ready:
        return app;
    }
    return app + QStringLiteral(" · ") + text;
}

Workload workload(const QList<HostJob>& jobs) {
    Workload result;
    // The look of each group is set before sorting, so a group that stays empty still has its
    // symbol and colour.
    result.ready = {JobGroup::Kind::Ready, QStringLiteral("circle.fill"), ColourRole::Green, {}};
    result.active = {JobGroup::Kind::Active, QStringLiteral("hammer.fill"), ColourRole::Orange, {}};
    result.queued = {JobGroup::Kind::Queued, QStringLiteral("clock"), ColourRole::Secondary, {}};
    // Taken from the whole list, not the groups: a job that fits none of them still makes the
    // block appear.
    result.shown = !jobs.isEmpty();
    for (const HostJob& job : jobs) {
        if (job.state.is(JobState::Kind::Ready))
            result.ready.jobs << job;
        else if (job.state.isRunning())
            result.active.jobs << job;
        else if (job.state.is(JobState::Kind::Queued))
            result.queued.jobs << job;
    }
    return result;
}

JobRow jobRow(const HostJob& job) {
    JobRow row{job.teammate, job.branch, std::nullopt};
    if (job.position)
        row.position = QStringLiteral("#%1").arg(*job.position);
    return row;
}

QString expiryText(qint64 expiresAt, qint64 now) {
    const qint64 left = expiresAt - now;
    if (left <= 0)
        return QStringLiteral("stopping");
    if (left < 60)
        return QStringLiteral("stops in less than a minute");
    // Rounds to the nearest minute: 89 seconds left give 1, 90 give 2. The checks above leave at
    // least 60 here, so the number is never 0.
    return QStringLiteral("stops in %1 min").arg((left + 30) / 60);
}

QStringList branchChoices(const QStringList& hostBranches, const QStringList& recent,
                          const QString& filter) {
    QStringList choices;
    const QSet<QString> known(hostBranches.begin(), hostBranches.end());
    // Recent names the host no longer lists are dropped, as are repeats. With host branches a, b,
    // c and recent c, x, c the choices start with c, and the next loop adds a and b.
    for (const QString& name : recent) {
        if (known.contains(name) && !choices.contains(name))
            choices << name;
    }
    for (const QString& name : hostBranches) {
        if (!choices.contains(name))
            choices << name;
    }
    if (filter.isEmpty())
        return choices;
    QStringList matching;
    // std::as_const keeps the range loop from detaching the shared list, which would copy it.
    for (const QString& name : std::as_const(choices)) {
        if (name.contains(filter, Qt::CaseInsensitive))
            matching << name;
    }
    return matching;
}

QString relayTitle(const QString& storedRelayURL, bool hasCredential, const Naming& naming) {
    // Both are needed: an address without a credential still reads "Connect to".
    return (!storedRelayURL.isEmpty() && hasCredential ? QStringLiteral("Connected to %1")
                                                       : QStringLiteral("Connect to %1"))
        .arg(naming.appName);
}

} // namespace StatusTexts
