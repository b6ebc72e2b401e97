/*
 * Keeps count of open sessions per device and in total, and holds the callback that ends each one.
 * A successful add returns an Entry that owns the registration, and its destruction or replacement
 * calls remove, so the registry must outlive its entries. One mutex guards the maps and counters,
 * and it is not recursive: no Entry that holds a registration may be destroyed while it is held.
 */
#include "relay-service/SessionRegistry.h"

SessionRegistry::Entry& SessionRegistry::Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        // The session held so far is unregistered before its device and id are overwritten, or it
        // would stay counted for good.
        if (m_registry)
            m_registry->remove(m_device, m_id);
        m_registry = other.m_registry;
        m_device = other.m_device;
        m_id = other.m_id;
        // Ownership has moved; the emptied entry's destructor must not remove the session a second
        // time.
        other.m_registry = nullptr;
    }
    return *this;
}

SessionRegistry::Entry::~Entry() {
    if (m_registry)
        m_registry->remove(m_device, m_id);
}

SessionRegistry::Entry SessionRegistry::add(std::int64_t device, Kind kind, Stop stop, int limit) {
    bool relayFull = false;
    // The largest size_t as overall limit means the total never refuses here, so relayFull can be
    // ignored.
    return add(device, kind, std::move(stop), limit, std::numeric_limits<std::size_t>::max(),
               relayFull);
}

SessionRegistry::Entry SessionRegistry::add(std::int64_t device, Kind kind, Stop stop, int limit,
                                            std::size_t overall, bool& relayFull) {
    std::lock_guard lock(m_mutex);
    // Checked before the device lookup, so a full relay creates no device record.
    relayFull = m_size[static_cast<int>(kind)] >= overall;
    if (relayFull)
        return {};
    Device& sessions = m_devices[device];
    int& open = sessions.open[static_cast<int>(kind)];
    if (open >= limit) {
        // The lookup above may just have created this record, as with a limit of 0. Dropping it
        // keeps devices() to those with an open session.
        if (sessions.sessions.empty())
            m_devices.erase(device);
        return {};
    }
    ++open;
    ++m_size[static_cast<int>(kind)];
    const std::uint64_t id = m_nextId++;
    sessions.sessions.emplace(id, Session{kind, std::move(stop)});
    return Entry(this, device, id);
}

void SessionRegistry::remove(std::int64_t device, std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    const auto found = m_devices.find(device);
    if (found == m_devices.end())
        return;
    const auto session = found->second.sessions.find(id);
    if (session == found->second.sessions.end())
        return;
    --found->second.open[static_cast<int>(session->second.kind)];
    --m_size[static_cast<int>(session->second.kind)];
    found->second.sessions.erase(session);
    if (found->second.sessions.empty())
        m_devices.erase(found);
}

std::vector<std::int64_t> SessionRegistry::devices() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::int64_t> devices;
    devices.reserve(m_devices.size());
    for (const auto& [device, sessions] : m_devices)
        devices.push_back(device);
    return devices;
}

int SessionRegistry::count(std::int64_t device, Kind kind) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_devices.find(device);
    return found == m_devices.end() ? 0 : found->second.open[static_cast<int>(kind)];
}

std::size_t SessionRegistry::size(Kind kind) const {
    std::lock_guard lock(m_mutex);
    return m_size[static_cast<int>(kind)];
}

void SessionRegistry::endDevice(std::int64_t device, EndReason reason) {
    std::vector<Stop> stops;
    {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_devices.find(device); found != m_devices.end())
            for (const auto& [id, session] : found->second.sessions)
                stops.push_back(session.stop);
    }
    // Outside the lock: a stop only posts work, but keep the registry free meanwhile.
    for (const Stop& stop : stops)
        stop(reason);
}

void SessionRegistry::endAll(EndReason reason) {
    std::vector<Stop> stops;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [device, sessions] : m_devices)
            for (const auto& [id, session] : sessions.sessions)
                stops.push_back(session.stop);
    }
    for (const Stop& stop : stops)
        stop(reason);
}
