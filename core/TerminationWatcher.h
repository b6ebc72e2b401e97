#pragma once

#include <QObject>

#include <csignal>
#include <initializer_list>
#include <vector>

class QSocketNotifier;

/// Turns the signals that ask a program to end into one Qt signal, through a pipe the handler
/// may write to, so that the program ends its own way (telling the build host, saving what the
/// user typed) instead of dying on the spot. The command line takes SIGINT, SIGTERM, SIGHUP
/// from a closed terminal and SIGQUIT; the tray app the session's SIGTERM at logout, SIGHUP and
/// SIGINT. A reader of the output that went away (SIGPIPE) no longer ends the program either.
/// One at a time: the handler writes to the pipe of the one that exists.
class TerminationWatcher : public QObject {
    Q_OBJECT
public:
    explicit TerminationWatcher(std::initializer_list<int> signals = {SIGINT, SIGTERM, SIGHUP,
                                                                      SIGQUIT},
                                QObject* parent = nullptr);
    /// Gives the signals their default action back.
    ~TerminationWatcher() override;

Q_SIGNALS:
    void terminationRequested();

private:
    static inline int s_pipe[2] = {-1, -1};
    QSocketNotifier* m_notifier = nullptr;
    std::vector<int> m_signals;
};
