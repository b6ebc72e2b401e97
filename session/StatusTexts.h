#pragma once

#include "core/HostResponse.h"
#include "core/SettingDefaults.h"
#include "core/VekError.h"
#include "session/SessionPhase.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include <exception>
#include <optional>

/// What the menu and the command line show for a session's state. Pure functions: the only
/// outside input, the current time, comes in as an argument.
namespace StatusTexts {

/// The named colours of the status line and the job rows; the views map them to their palette.
enum class ColourRole { Green, Orange, Red, Secondary };

/// The status line: title, symbol, colour and whether work is under way (the spinner).
struct Header {
    QString title;
    QString symbolName;
    ColourRole colour = ColourRole::Green;
    bool isWorking = false;

    bool operator==(const Header&) const = default;
};

/// The names the texts give the team's app and the build host; the defaults are the texts'
/// own, and a team whose app or host is called otherwise sets them (`appName`, `hostLabel`).
struct Naming {
    QString appName = SettingDefault::appName;
    QString hostLabel = SettingDefault::hostLabel;

    bool operator==(const Naming&) const = default;
};

/// The names from the settings. Where a setting is empty or blank, the name the build host
/// gives itself or its app (`hostsAppName`, `hostsLabel`) takes its place, and without one the
/// default stays.
Naming namingFrom(const QString& appName, const QString& hostLabel,
                  const QString& hostsAppName = {}, const QString& hostsLabel = {});

/// A name the build host gives, fit to stand in a title: trimmed, and empty when there is none
/// or it holds line breaks or control characters.
QString hostGivenName(const std::optional<QString>& name);

Header header(const SessionPhase& phase, const Naming& naming = {});

/// The user-visible text of a failure, naming the build host as the team does.
QString failureText(std::exception_ptr failure, const Naming& naming = {});

/// Why the host did not answer, from the failure's words, for the line under "… unavailable":
/// a build host that could not be found says how to set another one; any other reason is shown
/// as it is, and no words give no line.
QString unavailableReason(const QString& failure, const Naming& naming = {});
/// The same for a failed status request: ssh's own message, the relay's or the platform's;
/// empty when the failure says no more than that the host is unavailable.
QString unavailableReason(std::exception_ptr failure, const Naming& naming = {});

/// Where to find a preview that was made reachable when no browser could be asked to show it.
QString unopenedPreviewText(const QUrl& address);

/// The number of jobs on the host that are ready, whoever they belong to.
int readyCount(const QList<HostJob>& jobs);
/// The live count: the ready jobs followed by "/3 live", or by the host's own number of slots
/// where it reports one.
QString liveCount(const QList<HostJob>& jobs, std::optional<qint64> slots = std::nullopt);

/// The current time as whole seconds since the Unix epoch.
inline qint64 currentEpochSeconds() {
    return QDateTime::currentSecsSinceEpoch();
}

/// " · m:ss" for the time since `started`; a start in the future counts as no time.
QString elapsedSuffix(qint64 started, qint64 now);

/// " · about N min left" (or " · less than a minute left") for the host's estimate.
QString estimateSuffix(qint64 seconds);

/// The line under the status line about the user's own job, or nothing. A job that carries the
/// host's estimate ends with how long is left.
std::optional<QString> activityDetail(const std::optional<HostJob>& myJob,
                                      qint64 now = currentEpochSeconds());

/// The small mark on the tray icon for the user's own job.
enum class TrayBadge { None, Working, Ready, Failed };

/// Queued or building: Working; a ready preview: Ready; a failed build: Failed; else none.
TrayBadge trayBadge(const std::optional<HostJob>& myJob);

/// The tray icon's tooltip, the badge in words: "Tessik Vek · Building BRANCH · m:ss" while
/// building, plain "Tessik Vek" without a job.
QString trayToolTip(const std::optional<HostJob>& myJob, qint64 now = currentEpochSeconds());

/// One group of the host's jobs and how its rows look.
struct JobGroup {
    enum class Kind { Ready, Active, Queued };
    Kind kind = Kind::Ready;
    QString symbolName;
    ColourRole colour = ColourRole::Green;
    /// The group's jobs, in the order of the session's jobs.
    QList<HostJob> jobs;
};

/// The host's jobs as the menu lists them: ready and active jobs under "SIMULATORS", queued
/// jobs under "BUILD QUEUE". Jobs in any other state are in no group.
struct Workload {
    JobGroup ready;
    JobGroup active;
    JobGroup queued;
    /// The workload block appears whenever the host has any job at all.
    bool shown = false;
    /// The "BUILD QUEUE" section appears only with a queued job.
    bool hasBuildQueue() const { return !queued.jobs.isEmpty(); }
};

Workload workload(const QList<HostJob>& jobs);

/// The texts of one job row: teammate, branch and, with a position, "#" and the position.
struct JobRow {
    QString teammate;
    QString branch;
    std::optional<QString> position;

    bool operator==(const JobRow&) const = default;
};

JobRow jobRow(const HostJob& job);

/// Marks the user's own row in the job lists.
inline QString ownRowMark() {
    return QStringLiteral("(you)");
}

/// When a ready preview stops for want of use, for its row: "stops in 23 min".
QString expiryText(qint64 expiresAt, qint64 now);

/// The branches to offer, most recently built first, then the host's in its order, each once;
/// only names that contain `filter` (in any case) when it is not empty.
QStringList branchChoices(const QStringList& hostBranches, const QStringList& recent,
                          const QString& filter = {});

/// The title of the relay section, from the stored relay address and whether a credential is
/// stored.
QString relayTitle(const QString& storedRelayURL, bool hasCredential, const Naming& naming = {});

} // namespace StatusTexts
