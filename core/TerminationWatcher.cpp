#include "core/TerminationWatcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
void setHandler(int signal, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}
} // namespace

TerminationWatcher::TerminationWatcher(std::initializer_list<int> signals, QObject* parent)
    : QObject(parent)
    , m_signals(signals) {
    // Close-on-exec: the children (ssh, browsers) must not hold the pipe.
    if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(s_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        while (::read(s_pipe[0], bytes, sizeof bytes) > 0) {
        }
        Q_EMIT terminationRequested();
    });
    for (const int signal : m_signals)
        setHandler(signal, [](int) {
            const int saved = errno;
            const char byte = 1;
            [[maybe_unused]] const auto put = ::write(s_pipe[1], &byte, 1);
            errno = saved;
        });
    // A write to a pipe whose reader has gone fails with EPIPE instead, as one to a terminal
    // that was closed fails with EIO. Caught rather than ignored: children start with the
    // default again.
    setHandler(SIGPIPE, [](int) {});
}

TerminationWatcher::~TerminationWatcher() {
    if (!m_notifier)
        return;
    for (const int signal : m_signals)
        setHandler(signal, SIG_DFL);
    setHandler(SIGPIPE, SIG_DFL);
    delete m_notifier;
    ::close(s_pipe[0]);
    ::close(s_pipe[1]);
    s_pipe[0] = s_pipe[1] = -1;
}
