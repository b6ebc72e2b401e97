/*
 * Implements the lock with flock on a file that is created when needed and left in place
 * afterwards. Holding the lock means keeping the descriptor open.
 */
#include "host-tool/FileLock.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

FileLock::FileLock(QString path)
    : m_path(std::move(path)) {}

FileLock::~FileLock() {
    unlock();
}

bool FileLock::lock(int timeoutMs) {
    if (m_fd >= 0)
        return true;
    const QByteArray path = QFile::encodeName(m_path);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return false;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC); // no child may inherit the lock
    QDeadlineTimer deadline(timeoutMs);
    // Polls every 20 ms because a blocking flock has no timeout. With a timeout of 0 the deadline
    // has expired at once, so there is exactly one try.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (deadline.hasExpired()) {
            ::close(fd);
            return false;
        }
        QThread::msleep(20);
    }
    m_fd = fd;
    return true;
}

void FileLock::unlock() {
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

void FileLock::note(const QByteArray& text) {
    if (m_fd < 0)
        return;
    // Truncating does not move the file offset, so the seek is needed for a second note to start
    // at byte 0.
    if (::ftruncate(m_fd, 0) == 0 && ::lseek(m_fd, 0, SEEK_SET) == 0)
        [[maybe_unused]] const auto written = ::write(m_fd, text.constData(), text.size());
}

bool FileLock::isHeld(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Probes with a shared lock that closing gives back. A lock held by this same process counts
    // too, as flock belongs to the open file, not the process.
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return !free;
}
