#pragma once

#include <QObject>

class QSocketNotifier;

/// Turns the signals by which a session or a terminal asks a program to end (SIGTERM at logout,
/// SIGHUP, SIGINT) into a Qt signal, so that the app quits as its menu does, saving what the
/// user typed, instead of dying on the spot. The handler only writes to a pipe that the event
/// loop reads.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

Q_SIGNALS:
    /// One of the signals arrived.
    void quitRequested();

private:
    static inline int s_pipe[2] = {-1, -1};
    QSocketNotifier* m_notifier = nullptr;
};
