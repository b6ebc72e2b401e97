#pragma once

#include <QString>

/// The files a build writes in the log folder: `ID.log`, the whole transcript of the build,
/// and `ID.err`, the standard error of the step that runs now, which joins the transcript
/// once the step is over.
class JobLog {
public:
    explicit JobLog(QString folder);

    QString logFile(const QString& id) const;
    QString errFile(const QString& id) const;

    void start(const QString& id) const;
    void append(const QString& id, const QString& text) const;
    /// Moves the last step's standard error into the transcript.
    void appendErrors(const QString& id) const;
    /// The last lines of the last step's standard error, at most `limit` characters.
    QString errorTail(const QString& id, int limit = 400) const;
    void remove(const QString& id) const;

private:
    QString m_folder;
};
