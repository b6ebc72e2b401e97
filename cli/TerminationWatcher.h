#pragma once

#include <QObject>

class QSocketNotifier;

/// Turns the signals that ask a command-line program to end (SIGINT, SIGTERM, SIGHUP from a
/// closed terminal, SIGQUIT) into one Qt signal, through a pipe the handler may write to. A
/// reader of the output that went away (SIGPIPE) no longer ends the program either, so that it
/// can still tidy up on the build host.
class TerminationWatcher : public QObject {
    Q_OBJECT
public:
    TerminationWatcher();

Q_SIGNALS:
    void terminationRequested();

private:
    static inline int s_pipe[2] = {-1, -1};
    QSocketNotifier* m_notifier = nullptr;
};
