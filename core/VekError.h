#pragma once

#include "core/SettingDefaults.h"

#include <QByteArray>
#include <QString>

#include <exception>

/// Base of every failure an operation can end with. What the user reads is description():
/// the app's own message for a VekError, the platform's own text for anything else.
class VekFailure : public std::exception {
public:
    QString description() const { return m_description; }
    const char* what() const noexcept override { return m_utf8.constData(); }

protected:
    explicit VekFailure(QString description);

private:
    QString m_description;
    QByteArray m_utf8;
};

/// A failure the app detects itself, with its user-visible message.
class VekError : public VekFailure {
public:
    enum class Kind { Connection, Host, Configuration, InvalidBranch, InvalidResponse, TimedOut };

    static VekError connection(const QString& text);
    static VekError host(const QString& text);
    static VekError configuration(const QString& text);
    static VekError invalidBranch();
    static VekError invalidResponse();
    /// The build host did not answer a command in time.
    static VekError timedOut();

    Kind kind() const { return m_kind; }
    /// The text the error was raised with; empty for the cases without one.
    QString payload() const { return m_payload; }
    /// The user-visible message of this error.
    QString errorDescription() const { return description(); }

    bool operator==(const VekError& other) const {
        return m_kind == other.m_kind && m_payload == other.m_payload;
    }

    /// The message of `kind`, naming the build host `hostLabel` where it names the host.
    static QString messageFor(Kind kind, const QString& payload,
                              const QString& hostLabel = defaultHostLabel());
    /// What the texts call the build host unless the team or the host names it otherwise.
    static QString defaultHostLabel() { return SettingDefault::hostLabel; }

private:
    VekError(Kind kind, QString payload);

    Kind m_kind;
    QString m_payload;
};

/// `name` as the first word of a sentence: a name that begins with a lower-case word ("local
/// build host") gets a capital; one written otherwise ("iMac", "Mac mini") stays as it is.
QString atSentenceStart(const QString& name);

/// "this Mac" on macOS, "this computer" elsewhere, for texts that speak of where the app runs.
QString thisComputer();

/// A failure reported by the platform (a process that cannot start, a network, listener or
/// decoding failure), carried with the platform's own text.
class PlatformError : public VekFailure {
public:
    explicit PlatformError(const QString& text)
        : VekFailure(text) {}
};

/// The waiting operation was cancelled by its caller.
class CancelledError : public VekFailure {
public:
    CancelledError();
};

/// The waiting operation did not finish before its deadline.
class DeadlineError : public VekFailure {
public:
    DeadlineError();
};
