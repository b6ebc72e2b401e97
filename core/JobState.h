#pragma once

#include <QString>

/// A job's state on the build host. The states the app acts on each have a kind of their own;
/// any other word, such as one a newer host tool brings, is Other and keeps the host's text, so
/// that it still shows as the host wrote it.
class JobState {
public:
    enum class Kind { Queued, Fetching, Building, Launching, Ready, Failed, Other };

    /// An Other state without text, until a job is given its state.
    JobState() = default;
    /// The state the host calls `text`; the words are matched exactly, case included.
    static JobState fromText(const QString& text);

    Kind kind() const { return m_kind; }
    bool is(Kind kind) const { return m_kind == kind; }
    /// True in each of the three steps of a running build: fetching, building and launching.
    bool isRunning() const;
    /// The host's own word for the state.
    const QString& text() const { return m_text; }

    bool operator==(const JobState&) const = default;

private:
    JobState(Kind kind, QString text)
        : m_kind(kind)
        , m_text(std::move(text)) {}

    Kind m_kind = Kind::Other;
    QString m_text;
};
