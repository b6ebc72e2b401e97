#pragma once

/// The helper roles of the benchmark program (`vek-bench ROLE ...`), each run as a child process of
/// its own so that its memory and CPU time can be measured apart from the client.

/// `relay [REPLY]`: a relay on loopback (the test relay, its tunnel bounds opened up to
/// production sizes) that answers host commands with the JSON REPLY. Prints its port, then
/// runs until its standard input closes.
int runRelay(int argc, char** argv);

/// `proxy URL TOKEN REMOTE_PORT LOCAL_PORT [SPARES]`: the app's relay local proxy, with its own
/// number of spare tunnels unless SPARES is given. Prints "listening" once it accepts
/// connections, then runs until its standard input closes.
int runProxy(int argc, char** argv);

/// `poll ssh DESTINATION SSH_PATH HOST_COMMAND COUNT` or `poll relay URL TOKEN COUNT`: asks the
/// host client for the status COUNT times, one after another, and prints the mean wall time
/// and CPU time (this process and its children) of one poll in milliseconds.
int runPoll(int argc, char** argv);

/// `poll-interval [POLLS] [INTERVAL_MS]`: the app's status poller over a shared connection to a
/// loopback sshd, beside a loop that sleeps on a coarse timer as it did before; prints the pause
/// between each answer and the next poll, POLLS of each (default 10 at 2000 ms).
int runPollInterval(int argc, char** argv);

/// `target`: the workload server (see Workload.h). Prints its port, then runs until its
/// standard input closes.
int runTarget(int argc, char** argv);

/// `tray`: a bare Qt tray application that does nothing, the baseline of the idle app.
int runBareTray(int argc, char** argv);
