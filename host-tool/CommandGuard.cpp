#include "host-tool/CommandGuard.h"

#include "host-tool/ProcessGroup.h"
#include "host-tool/Reply.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace std::chrono_literals;

CommandGuard::CommandGuard(QString command, std::chrono::milliseconds deadline)
    : m_command(std::move(command))
    , m_deadline(deadline) {
    if (m_deadline <= 0ms || ::pipe2(m_wake, O_CLOEXEC) != 0)
        return;
    m_thread = std::thread(&CommandGuard::watch, this, std::chrono::steady_clock::now() + deadline);
}

CommandGuard::~CommandGuard() {
    if (m_thread.joinable()) {
        const char done = 0;
        while (::write(m_wake[1], &done, 1) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    for (const int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

void CommandGuard::watch(std::chrono::steady_clock::time_point end) {
    // No events asked for standard output: poll reports its hang-up and errors all the same.
    pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {m_wake[0], POLLIN, 0}};
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const int ready = ::poll(fds, 2, int(std::max(left, 0ms).count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (fds[1].revents != 0)
            return; // the command is done
        if (fds[0].revents & POLLNVAL)
            fds[0].fd = -1; // no standard output at all: nobody can go away
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            ProcessGroup::endRunning();
            ::_exit(1); // nobody is left to read a reply
        }
        if (ready == 0) {
            // The reply, unless the command is printing its own right now; it then ends as
            // it would have.
            const qint64 seconds = std::chrono::ceil<std::chrono::seconds>(m_deadline).count();
            const QString message =
                QStringLiteral("The build host did not finish “%1” within %2 %3; try again in a "
                               "moment.")
                    .arg(m_command)
                    .arg(seconds)
                    .arg(seconds == 1 ? u"second"_qs : u"seconds"_qs);
            if (!Reply::printFirst(Reply::refusal(message)))
                return;
            ProcessGroup::endRunning();
            ::_exit(0);
        }
    }
}
