/*
 * Carries a signal from its handler, where almost nothing may be called, to the event loop: the
 * handler writes one byte to a non-blocking pipe, and a notifier drains it and emits
 * quitRequested().
 */
#include "QuitSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr int handled[] = {SIGTERM, SIGHUP, SIGINT};
}

QuitSignals::QuitSignals(QObject* parent)
    : QObject(parent) {
    // Close-on-exec: the app's ssh children must not hold the pipe.
    if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(s_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // Two signals that arrive before the loop runs leave two bytes but one quitRequested();
        // the non-blocking read ends the drain.
        while (::read(s_pipe[0], bytes, sizeof bytes) > 0) {
        }
        Q_EMIT quitRequested();
    });
    struct sigaction action = {};
    action.sa_handler = [](int) {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const auto put = ::write(s_pipe[1], &byte, 1);
        errno = saved;
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : handled)
        ::sigaction(signal, &action, nullptr);
}

QuitSignals::~QuitSignals() {
    if (!m_notifier)
        return;
    delete m_notifier;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // The default actions come back before the pipe closes, so no handler writes to a closed
    // descriptor.
    for (const int signal : handled)
        ::sigaction(signal, &action, nullptr);
    ::close(s_pipe[0]);
    ::close(s_pipe[1]);
    s_pipe[0] = s_pipe[1] = -1;
}
