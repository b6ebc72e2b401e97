#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QMap>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

class QDBusMessage;

/// A client of the freedesktop Secret Service on the session bus, for what one stored secret
/// needs: items found by their attributes, read, stored in place of an equal item and deleted.
/// A locked keyring is unlocked first, which may ask the user through the service's prompt.
///
/// Secrets travel in a "plain" session: the session bus is the user's own local socket, and
/// anyone who can read it can ask the service for the same secrets.
class SecretServiceClient {
public:
    using Attributes = QMap<QString, QString>;

    enum class Outcome {
        Done,
        NotFound,  ///< no item has the attributes
        NoService, ///< no session bus, or no Secret Service on it
        Locked,    ///< the keyring is locked and was not unlocked (the prompt was dismissed)
        TimedOut,  ///< the service did not finish in time (it may be waiting for the user)
        Failed,    ///< the service refused for another reason
    };

    struct Secret {
        QByteArray value;
        /// The attributes of the item it was read from.
        Attributes attributes;
    };

    /// A client whose every operation, prompts included, ends within `timeout`.
    explicit SecretServiceClient(std::chrono::milliseconds timeout,
                                 QDBusConnection bus = QDBusConnection::sessionBus());

    /// The secret of the first item that has all of `match`; Done with it, else why not.
    QCoro::Task<std::pair<Outcome, Secret>> read(Attributes match);

    /// Stores `value` in the default collection as an item with exactly `attributes`, in place
    /// of an item that has the same attributes, in one step.
    QCoro::Task<Outcome> store(QString label, Attributes attributes, QByteArray value);

    /// Deletes every item that has all of `match`. NotFound when there was none.
    QCoro::Task<Outcome> remove(Attributes match);

private:
    struct Answer;
    QCoro::Task<Answer> call(const QString& path, const QString& interface,
                             const QString& method, QVariantList arguments,
                             QDeadlineTimer deadline);
    /// Runs the prompt at `prompt` unless it is "/" (none). The prompt's result when it
    /// completed; Locked when the user dismissed it.
    QCoro::Task<std::pair<Outcome, QVariant>> runPrompt(QDBusObjectPath prompt,
                                                        QDeadlineTimer deadline);
    /// Unlocks `objects`: Done when all of them are unlocked afterwards.
    QCoro::Task<Outcome> unlock(QList<QDBusObjectPath> objects, QDeadlineTimer deadline);
    /// The items that have all of `match`, unlocked; an empty list when there are none.
    QCoro::Task<std::pair<Outcome, QList<QDBusObjectPath>>> unlockedItems(Attributes match,
                                                                          QDeadlineTimer deadline);
    /// The default collection, created when there is none, unlocked.
    QCoro::Task<std::pair<Outcome, QDBusObjectPath>> defaultCollection(QDeadlineTimer deadline);
    QCoro::Task<std::pair<Outcome, QDBusObjectPath>> openSession(QDeadlineTimer deadline);
    void closeSession(const QDBusObjectPath& session);

    std::chrono::milliseconds m_timeout;
    QDBusConnection m_bus;
};
