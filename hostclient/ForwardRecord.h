#pragma once

#include "core/CancelToken.h"

#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

/// The record of an SSH port forward of ours, one file per local port in the runtime folder:
/// the forward's process id and the id of the program that started it, each with its start
/// time where the system tells it, and the forward's process group. A program that was killed
/// leaves its forward and the record behind; the next one that wants the port ends that
/// forward, once it has made sure the process really is our forward on that port and its
/// program is gone. The forward runs in a group of its own so that an `sshPath` wrapper that
/// starts ssh as its child rather than becoming it is ended together with that child.
namespace ForwardRecord {
/// The folder of the records: "tessik-vek" in the user's runtime folder; empty when the user
/// has no private folder, and then nothing is recorded.
QString folder();
/// What a local end carries its connections to: the build host (or relay) and its port.
struct Target {
    QString host;
    qint64 remotePort = 0;
    bool operator==(const Target&) const = default;
};
/// Records `forwardPid` as this program's local end on `localPort`, reaching `target`, in the
/// process group `group` (0: none of its own). An in-process local end (the relay proxy)
/// records this program's own id and no group.
void write(qint64 localPort, qint64 forwardPid, const Target& target, qint64 group = 0);
/// What the local end on `localPort` reaches when another program of ours, still running,
/// holds it there (its forward running too); nullopt otherwise.
std::optional<Target> heldByOurs(qint64 localPort);
/// Removes the record of `localPort` if it still names `forwardPid`.
void remove(qint64 localPort, qint64 forwardPid);
/// Ends the forward that the record of `localPort` names when the program that started it is
/// gone, and waits (about two seconds at most) until it has gone too: its whole group, where
/// the record names one and a process of that group still is our forward on that port, else
/// the recorded process. A record that names no such forward is dropped; nothing else is
/// signalled.
QCoro::Task<> endLeftover(qint64 localPort, std::shared_ptr<CancelToken> cancel = {});
} // namespace ForwardRecord
