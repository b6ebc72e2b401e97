#pragma once

#include <QString>

#include <chrono>
#include <thread>

/// Keeps one command of a teammate from outliving its caller or its deadline. A command run
/// over ssh goes on when the client's ssh is gone: sshd closes only its end of the pipes. The
/// guard watches standard output from a thread of its own, since the commands wait for git and
/// the queue without an event loop. When the reader of standard output is gone, the command
/// ends at once with the child it waits for; past its deadline it prints a reply that says so
/// and ends the same way. Standard input is no sign: callers close it at once.
class CommandGuard {
public:
    /// Watches for `command` (its name, for the reply) for at most `deadline`.
    CommandGuard(QString command, std::chrono::milliseconds deadline);
    ~CommandGuard();
    CommandGuard(const CommandGuard&) = delete;
    CommandGuard& operator=(const CommandGuard&) = delete;

private:
    void watch(std::chrono::steady_clock::time_point end);

    const QString m_command;
    const std::chrono::milliseconds m_deadline;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};
