#pragma once

#include <QString>

/// An advisory lock on a file (flock). The system releases it when the holder dies, so a
/// crashed holder never leaves a stale lock behind.
class FileLock {
public:
    explicit FileLock(QString path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    /// Takes the lock, waiting at most `timeoutMs` (0: one try). Returns whether it is held.
    bool lock(int timeoutMs = 0);
    void unlock();
    bool held() const { return m_fd >= 0; }

    /// Writes `text` into the lock file while it is held (the worker's process id).
    void note(const QByteArray& text);

    /// Whether some process holds the lock on `path` now.
    static bool isHeld(const QString& path);

private:
    QString m_path;
    int m_fd = -1;
};
