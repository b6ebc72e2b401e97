#pragma once

#include <QString>

#include <QCoroTask>

class HostClient;
class RelayCredentials;
class TerminationWatcher;

/// `tessik-vek link` with a join link: names the relay and the teammate and asks whether to
/// join, on the terminal, unless `answeredYes`; without a terminal it refuses instead. Joins
/// only on a yes. Returns the exit status.
QCoro::Task<int> runJoinLink(QString link, bool answeredYes, RelayCredentials& credentials,
                             const HostClient& client, TerminationWatcher& watcher);

/// Joins the relay at `relay` with the invitation `code` and says so; an interruption ends the
/// program with status 130. Fails as the redeeming does.
QCoro::Task<> joinRelay(QString code, QString relay, QString certificatePin,
                        RelayCredentials& credentials, const HostClient& client,
                        TerminationWatcher& watcher);
