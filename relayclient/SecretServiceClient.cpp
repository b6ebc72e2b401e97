/*
 * Reads, stores and deletes secrets in the desktop's keyring through the freedesktop Secret
 * Service API on D-Bus, as coroutines. read(), store() and remove() each make one deadline from
 * the client's time-out and hand it to every step, so searching, unlocking, prompting and transfer
 * share a single time budget. Their steps go through call(), which turns replies and bus errors
 * into an Outcome, and the first step that isn't Done normally ends the operation with its
 * outcome. Where the service wants the user's consent it answers with a prompt object, which
 * runPrompt() shows and waits for. Secret values travel in a session that is opened just before
 * the one call that needs it and closed right after.
 */
#include "relayclient/SecretServiceClient.h"

#include "core/SignalLatch.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

#include <algorithm>
#include <climits>

namespace secret_service {
/// A secret as the service hands it over: the session, the session's parameters (none in a
/// plain session), the value and its content type.
struct Transfer {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

// The order of the fields is the wire format, the D-Bus structure (oayays). Qt also derives the
// type's signature from this operator at registration, so a field added or moved here changes what
// the service is sent.
QDBusArgument& operator<<(QDBusArgument& argument, const Transfer& transfer) {
    argument.beginStructure();
    argument << transfer.session << transfer.parameters << transfer.value << transfer.contentType;
    argument.endStructure();
    return argument;
}

// Has to read the fields in the very order in which operator<< writes them.
const QDBusArgument& operator>>(const QDBusArgument& argument, Transfer& transfer) {
    argument.beginStructure();
    argument >> transfer.session >> transfer.parameters >> transfer.value >> transfer.contentType;
    argument.endStructure();
    return argument;
}
} // namespace secret_service

// Specialises a template of Qt's, so it stands outside every namespace and ahead of the code that
// puts a Transfer into a QVariant.
Q_DECLARE_METATYPE(secret_service::Transfer)

namespace {
using Outcome = SecretServiceClient::Outcome;
using secret_service::Transfer;
using namespace std::chrono_literals;

const QString serviceName = QStringLiteral("org.freedesktop.secrets");
const QString servicePath = QStringLiteral("/org/freedesktop/secrets");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString collectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString itemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString promptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString sessionInterface = QStringLiteral("org.freedesktop.Secret.Session");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// An object path on D-Bus can't be empty, so the service writes "/" where it has no object to
// name, for instance when no prompt is needed.
const QString noObject = QStringLiteral("/");

// Sorts a D-Bus error name into the outcomes that callers tell apart. Names that aren't listed, an
// empty one included, become Failed.
Outcome outcomeOfError(const QString& name) {
    // The last test is a prefix: it covers the whole family of errors the bus gives when it can't
    // start the service.
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Disconnected") ||
        name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")))
        return Outcome::NoService;
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        return Outcome::TimedOut;
    if (name == QLatin1String("org.freedesktop.Secret.Error.IsLocked"))
        return Outcome::Locked;
    // remove() relies on this one being kept apart from Failed: it takes an item that is gone for
    // deleted.
    if (name == QLatin1String("org.freedesktop.Secret.Error.NoSuchObject"))
        return Outcome::NotFound;
    return Outcome::Failed;
}

/// Argument `index` of a reply, or an invalid variant when the reply has fewer.
QVariant argumentOf(const QDBusMessage& reply, int index) {
    const QVariantList arguments = reply.arguments();
    return index < arguments.size() ? arguments.at(index) : QVariant();
}

// A missing argument or one of another type gives an empty path, which isNoObject() counts as
// none, so callers need not check the reply's shape first.
QDBusObjectPath pathOf(const QVariant& value) {
    return qvariant_cast<QDBusObjectPath>(value);
}

// Two forms mean none: "/" as the service sends it, and the empty path that pathOf() makes of a
// missing argument.
bool isNoObject(const QDBusObjectPath& path) {
    return path.path().isEmpty() || path.path() == noObject;
}

// qdbus_cast also unpacks a list that is still marshalled in a QDBusArgument, which a plain
// variant cast would not. An invalid variant gives an empty list.
QList<QDBusObjectPath> pathsOf(const QVariant& value) {
    return qdbus_cast<QList<QDBusObjectPath>>(value);
}

QVariantMap collectionProperties(const QString& label) {
    return {{QStringLiteral("org.freedesktop.Secret.Collection.Label"), label}};
}

// The attributes sit in the map as their own type, which can be marshalled only once the client's
// constructor has registered it.
QVariantMap itemProperties(const QString& label, const SecretServiceClient::Attributes& attributes) {
    return {{QStringLiteral("org.freedesktop.Secret.Item.Label"), label},
            {QStringLiteral("org.freedesktop.Secret.Item.Attributes"),
             QVariant::fromValue(attributes)}};
}

/// The arguments of a call, each as a QVariant can hold it.
template <typename... Values>
QVariantList dbusArguments(Values&&... values) {
    // The fold below appends from left to right, so the values keep the order of the method's
    // parameters. A value that is a QVariant already is taken as it is, not wrapped a second time.
    QVariantList list;
    (list.append(QVariant(std::forward<Values>(values))), ...);
    return list;
}

/// Hears a prompt's one Completed signal while it listens.
class PromptCompletion : public QObject {
    Q_OBJECT
public:
    PromptCompletion(QDBusConnection bus, QString prompt)
        : m_bus(std::move(bus))
        , m_prompt(std::move(prompt)) {
        // Qt matches the slot by its signature as text, so completed() has to keep the parameters
        // bool and QDBusVariant, and stay a slot, or the connection fails and isListening() says
        // so.
        m_listening = m_bus.connect(serviceName, m_prompt, promptInterface, completedSignal(),
                                    this, SLOT(completed(bool, QDBusVariant)));
    }
    ~PromptCompletion() override {
        if (m_listening)
            m_bus.disconnect(serviceName, m_prompt, promptInterface, completedSignal(), this,
                             SLOT(completed(bool, QDBusVariant)));
    }

    bool isListening() const { return m_listening; }

    SignalLatch latch;
    // Stays true until the service says otherwise, so a prompt without an answer never looks like
    // consent.
    bool dismissed = true;
    QVariant result;

public Q_SLOTS:
    // Stores the answer before it releases the latch, as the release may resume runPrompt(), which
    // reads both fields.
    void completed(bool wasDismissed, const QDBusVariant& value) {
        dismissed = wasDismissed;
        result = value.variant();
        latch.release();
    }

private:
    static QString completedSignal() { return QStringLiteral("Completed"); }

    QDBusConnection m_bus;
    QString m_prompt;
    bool m_listening = false;
};
} // namespace

// The reply is empty when the call ended without one; argumentOf() then yields invalid variants,
// so it may be read whatever the outcome.
struct SecretServiceClient::Answer {
    Outcome outcome = Outcome::Failed;
    QDBusMessage reply;
};

SecretServiceClient::SecretServiceClient(std::chrono::milliseconds timeout, QDBusConnection bus)
    : m_timeout(timeout)
    , m_bus(std::move(bus)) {
    // A static initialiser runs once per process, however many clients are made, and before any of
    // them can marshal a Transfer or Attributes.
    static const bool registered = [] {
        qDBusRegisterMetaType<Transfer>();
        qDBusRegisterMetaType<Attributes>();
        return true;
    }();
    Q_UNUSED(registered);
}

// Sends one method call to the service and waits for its reply without blocking the thread. The
// three strings are references and are read only before the first co_await; the arguments and the
// deadline are held by value.
QCoro::Task<SecretServiceClient::Answer>
SecretServiceClient::call(const QString& path, const QString& interface, const QString& method,
                          QVariantList arguments, QDeadlineTimer deadline) {
    if (!m_bus.isConnected())
        co_return Answer{Outcome::NoService, {}};
    // What earlier steps have left of the operation's budget. Of 10000 ms with 9000 spent, 1000
    // remain: the bus call gets 1000 ms and the latch 2000, so the bus's own error normally comes
    // first. At 0 nothing is sent any more.
    const qint64 left = deadline.remainingTime();
    if (left == 0)
        co_return Answer{Outcome::TimedOut, {}};
    QDBusMessage message = QDBusMessage::createMethodCall(serviceName, path, interface, method);
    message.setArguments(arguments);
    // The bus may start the service for this call; its own time-out ends the call with an
    // error reply, and the latch's ends the wait should that reply never come.
    QDBusPendingCall pending = m_bus.asyncCall(message, int(std::min<qint64>(left, INT_MAX)));
    QDBusPendingCallWatcher watcher(pending);
    SignalLatch latch;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &latch, &SignalLatch::release);
    // A call may be finished already, for instance when it could not be sent; then there is
    // nothing to wait for.
    if (!pending.isFinished())
        co_await latch.wait(std::chrono::milliseconds(left) + 1s);
    // Asks the call itself rather than the latch, so a reply that did arrive is used whatever
    // ended the wait.
    if (!pending.isFinished())
        co_return Answer{Outcome::TimedOut, {}};
    const QDBusMessage reply = pending.reply();
    if (reply.type() != QDBusMessage::ReplyMessage)
        co_return Answer{outcomeOfError(reply.errorName()), reply};
    co_return Answer{Outcome::Done, reply};
}

// Shows a prompt and returns what the user's answer produced. Without a prompt it is Done with an
// invalid result, so callers can pass on whatever path a reply held, but must take the result from
// that reply instead.
QCoro::Task<std::pair<Outcome, QVariant>>
SecretServiceClient::runPrompt(QDBusObjectPath prompt, QDeadlineTimer deadline) {
    if (isNoObject(prompt))
        co_return std::pair{Outcome::Done, QVariant()};
    // Listens before Prompt is called: a prompt answered quickly could otherwise send Completed
    // while nobody hears it.
    PromptCompletion completion(m_bus, prompt.path());
    if (!completion.isListening())
        co_return std::pair{Outcome::Failed, QVariant()};
    const Answer shown = co_await call(prompt.path(), promptInterface, QLatin1String("Prompt"),
                                       dbusArguments(QString()), deadline);
    bool answered = false;
    // The reply to Prompt says only that the prompt was accepted. The answer comes later as the
    // signal, and the user has the rest of the deadline to give it.
    if (shown.outcome == Outcome::Done)
        answered = co_await completion.latch.wait(
            std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0)));
    if (shown.outcome != Outcome::Done)
        co_return std::pair{shown.outcome, QVariant()};
    if (!answered) {
        // Takes the question off the user's screen: nobody waits for its answer any more.
        m_bus.asyncCall(QDBusMessage::createMethodCall(serviceName, prompt.path(),
                                                       promptInterface, QLatin1String("Dismiss")),
                        5000);
        co_return std::pair{Outcome::TimedOut, QVariant()};
    }
    // A prompt that was turned down counts as Locked whatever it asked for, be it unlocking,
    // creating or deleting.
    if (completion.dismissed)
        co_return std::pair{Outcome::Locked, QVariant()};
    // The result is what the prompting method would have returned directly: the unlocked paths for
    // Unlock, the new object's path for a creation.
    co_return std::pair{Outcome::Done, completion.result};
}

QCoro::Task<Outcome> SecretServiceClient::unlock(QList<QDBusObjectPath> objects,
                                                 QDeadlineTimer deadline) {
    const Answer answer = co_await call(servicePath, serviceInterface, QLatin1String("Unlock"),
                                        dbusArguments(QVariant::fromValue(objects)), deadline);
    if (answer.outcome != Outcome::Done)
        co_return answer.outcome;
    // The reply holds the objects unlocked without asking and a prompt for the rest. If A comes
    // back at once and B only after the prompt, the two lists together cover both.
    QList<QDBusObjectPath> unlocked = pathsOf(argumentOf(answer.reply, 0));
    const auto [prompted, result] =
        co_await runPrompt(pathOf(argumentOf(answer.reply, 1)), deadline);
    if (prompted != Outcome::Done)
        co_return prompted;
    unlocked += pathsOf(result);
    // Done needs every requested object in the combined list. With A and B asked for and only A
    // returned, the outcome is Locked, even though A is now open.
    const bool all = std::all_of(objects.begin(), objects.end(), [&](const QDBusObjectPath& o) {
        return unlocked.contains(o);
    });
    co_return all ? Outcome::Done : Outcome::Locked;
}

// Finds the items that match and unlocks those that are locked. No match is still Done, with an
// empty list; read() and remove() turn that into NotFound.
QCoro::Task<std::pair<Outcome, QList<QDBusObjectPath>>>
SecretServiceClient::unlockedItems(Attributes match, QDeadlineTimer deadline) {
    const Answer found =
        co_await call(servicePath, serviceInterface, QLatin1String("SearchItems"),
                      dbusArguments(QVariant::fromValue(match)), deadline);
    if (found.outcome != Outcome::Done)
        co_return std::pair{found.outcome, QList<QDBusObjectPath>()};
    QList<QDBusObjectPath> items = pathsOf(argumentOf(found.reply, 0));
    const QList<QDBusObjectPath> locked = pathsOf(argumentOf(found.reply, 1));
    // All locked matches have to open: if one stays locked the search fails, even when other
    // matches were readable from the start.
    if (!locked.isEmpty()) {
        const Outcome unlocked = co_await unlock(locked, deadline);
        if (unlocked != Outcome::Done)
            co_return std::pair{unlocked, QList<QDBusObjectPath>()};
        // Appended at the end, so that read(), which takes the first item, prefers one that was
        // open already.
        items += locked;
    }
    co_return std::pair{Outcome::Done, items};
}

QCoro::Task<std::pair<Outcome, QDBusObjectPath>>
SecretServiceClient::defaultCollection(QDeadlineTimer deadline) {
    const QString alias = QLatin1String("default");
    const Answer named = co_await call(servicePath, serviceInterface,
                                       QLatin1String("ReadAlias"), dbusArguments(alias), deadline);
    if (named.outcome != Outcome::Done)
        co_return std::pair{named.outcome, QDBusObjectPath()};
    QDBusObjectPath collection = pathOf(argumentOf(named.reply, 0));
    if (isNoObject(collection)) {
        // A keyring without a default collection: one is made, as a first store would.
        const QVariantMap properties = collectionProperties(QLatin1String("Default keyring"));
        // Passing the alias makes the new collection the default, so the next ReadAlias finds it
        // and no second one is made.
        const Answer created =
            co_await call(servicePath, serviceInterface, QLatin1String("CreateCollection"),
                          dbusArguments(properties, alias), deadline);
        if (created.outcome != Outcome::Done)
            co_return std::pair{created.outcome, QDBusObjectPath()};
        collection = pathOf(argumentOf(created.reply, 0));
        // The service returns either the collection or a prompt that will create it; in the second
        // case the path comes with the prompt's result.
        if (isNoObject(collection)) {
            const auto [prompted, result] =
                co_await runPrompt(pathOf(argumentOf(created.reply, 1)), deadline);
            if (prompted != Outcome::Done)
                co_return std::pair{prompted, QDBusObjectPath()};
            collection = pathOf(result);
        }
        // Reached without a path when the service named neither a collection nor a prompt, or when
        // the prompt's result held no path.
        if (isNoObject(collection))
            co_return std::pair{Outcome::Failed, QDBusObjectPath()};
    }
    // Asked for a collection that is open already, too. unlock() counts only the paths it gets
    // back, so the service has to list such a collection as unlocked. Callers may use the path
    // only if the outcome is Done.
    const Outcome unlocked = co_await unlock(QList<QDBusObjectPath>() << collection, deadline);
    co_return std::pair{unlocked, collection};
}

QCoro::Task<std::pair<Outcome, QDBusObjectPath>>
SecretServiceClient::openSession(QDeadlineTimer deadline) {
    // The method expects its input as a D-Bus variant, hence the QDBusVariant inside the QVariant;
    // a bare QVariant would go out as a plain string. In a plain session the value is carried as
    // it is.
    const Answer opened =
        co_await call(servicePath, serviceInterface, QLatin1String("OpenSession"),
                      dbusArguments(QLatin1String("plain"), QVariant::fromValue(QDBusVariant(QString()))),
                      deadline);
    // The session is the second argument, after the algorithm's output. On an error this gives an
    // empty path, which is returned beside the outcome.
    const QDBusObjectPath session = pathOf(argumentOf(opened.reply, 1));
    if (opened.outcome == Outcome::Done && isNoObject(session))
        co_return std::pair{Outcome::Failed, session};
    co_return std::pair{opened.outcome, session};
}

void SecretServiceClient::closeSession(const QDBusObjectPath& session) {
    // Nothing waits for the answer: the service ends the session either way.
    m_bus.asyncCall(QDBusMessage::createMethodCall(serviceName, session.path(), sessionInterface,
                                                   QLatin1String("Close")),
                    5000);
}

// Returns the value and attributes of the first match; further matches are ignored. The attributes
// are fetched before the session is opened, so the session spans GetSecret alone.
QCoro::Task<std::pair<Outcome, SecretServiceClient::Secret>>
SecretServiceClient::read(Attributes match) {
    const QDeadlineTimer deadline(m_timeout);
    const auto [found, items] = co_await unlockedItems(match, deadline);
    if (found != Outcome::Done)
        co_return std::pair{found, Secret{}};
    if (items.isEmpty())
        co_return std::pair{Outcome::NotFound, Secret{}};
    const QString item = items.first().path();

    const Answer attributes =
        co_await call(item, propertiesInterface, QLatin1String("Get"),
                      dbusArguments(itemInterface, QLatin1String("Attributes")), deadline);
    if (attributes.outcome != Outcome::Done)
        co_return std::pair{attributes.outcome, Secret{}};
    Secret secret;
    // Properties.Get wraps its answer in a variant, so there are two layers to take off: the
    // QDBusVariant first, then the map inside, which may still be marshalled.
    secret.attributes = qdbus_cast<Attributes>(
        qvariant_cast<QDBusVariant>(argumentOf(attributes.reply, 0)).variant());

    const auto [opened, session] = co_await openSession(deadline);
    if (opened != Outcome::Done)
        co_return std::pair{opened, Secret{}};
    const Answer got = co_await call(item, itemInterface, QLatin1String("GetSecret"),
                                     dbusArguments(QVariant::fromValue(session)), deadline);
    // Closed before the outcome is looked at, so that a failed GetSecret doesn't leave the session
    // open.
    closeSession(session);
    if (got.outcome != Outcome::Done)
        co_return std::pair{got.outcome, Secret{}};
    const QVariant transfer = argumentOf(got.reply, 0);
    // A structure arrives as a QDBusArgument still to be unpacked. Anything else is reported as
    // Failed, as the cast below would turn it into an empty value that looks like a real secret.
    if (!transfer.canConvert<QDBusArgument>())
        co_return std::pair{Outcome::Failed, Secret{}};
    secret.value = qdbus_cast<Transfer>(transfer).value;
    co_return std::pair{Outcome::Done, secret};
}

// Saves the value in the default collection, which is created or unlocked first if need be. That
// may prompt the user, so the session is opened only afterwards.
QCoro::Task<Outcome> SecretServiceClient::store(QString label, Attributes attributes,
                                                QByteArray value) {
    const QDeadlineTimer deadline(m_timeout);
    const auto [ready, collection] = co_await defaultCollection(deadline);
    if (ready != Outcome::Done)
        co_return ready;
    const auto [opened, session] = co_await openSession(deadline);
    if (opened != Outcome::Done)
        co_return opened;
    const QVariantMap properties = itemProperties(label, attributes);
    const Transfer transfer{session, {}, value, QLatin1String("text/plain")};
    // The final true asks the service to replace an item with the same attributes, so storing
    // again updates the secret instead of adding a second one.
    const Answer created =
        co_await call(collection.path(), collectionInterface, QLatin1String("CreateItem"),
                      dbusArguments(properties, QVariant::fromValue(transfer), true), deadline);
    closeSession(session);
    if (created.outcome != Outcome::Done)
        co_return created.outcome;
    // A path here means the item exists already; otherwise the service wants a prompt answered
    // before it creates it.
    if (!isNoObject(pathOf(argumentOf(created.reply, 0))))
        co_return Outcome::Done;
    const auto [prompted, result] =
        co_await runPrompt(pathOf(argumentOf(created.reply, 1)), deadline);
    if (prompted != Outcome::Done)
        co_return prompted;
    // With neither an item nor a prompt in the reply, runPrompt() is Done but has no result, and
    // the missing path makes this Failed.
    co_return isNoObject(pathOf(result)) ? Outcome::Failed : Outcome::Done;
}

// Deletes every item that matches, not just the first. It isn't all or nothing: if the second of
// three items fails, the first stays deleted and the third is not tried.
QCoro::Task<Outcome> SecretServiceClient::remove(Attributes match) {
    const QDeadlineTimer deadline(m_timeout);
    const auto [found, items] = co_await unlockedItems(match, deadline);
    if (found != Outcome::Done)
        co_return found;
    if (items.isEmpty())
        co_return Outcome::NotFound;
    for (const QDBusObjectPath& item : items) {
        const Answer deleted =
            co_await call(item.path(), itemInterface, QLatin1String("Delete"), QVariantList(), deadline);
        // An item that went away meanwhile is as good as deleted.
        if (deleted.outcome == Outcome::NotFound)
            continue;
        if (deleted.outcome != Outcome::Done)
            co_return deleted.outcome;
        // Delete returns nothing but a prompt path. When that is "/" the item is gone already and
        // runPrompt() returns Done at once.
        const auto prompted = co_await runPrompt(pathOf(argumentOf(deleted.reply, 0)), deadline);
        if (prompted.first != Outcome::Done)
            co_return prompted.first;
    }
    co_return Outcome::Done;
}

#include "SecretServiceClient.moc"
