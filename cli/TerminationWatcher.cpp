/*
 * Turns SIGINT and SIGTERM into a Qt signal through a pipe: the handler only writes a byte, and
 * the notifier emits from the event loop, where slots may run freely.
 */
#include "TerminationWatcher.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

TerminationWatcher::TerminationWatcher() {
    if (::pipe(s_pipe) != 0)
        return;
    ::fcntl(s_pipe[1], F_SETFL, O_NONBLOCK);
    m_notifier = new QSocketNotifier(s_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char byte;
        [[maybe_unused]] const auto got = ::read(s_pipe[0], &byte, 1);
        Q_EMIT terminationRequested();
    });
    // Installed last, once the pipe and its reader exist; if the pipe fails, signal handling stays
    // unchanged.
    struct sigaction action = {};
    action.sa_handler = [](int) {
        const char byte = 1;
        [[maybe_unused]] const auto put = ::write(s_pipe[1], &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}
