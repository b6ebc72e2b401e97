#include "SessionRegistry.h"

#include <set>

SessionRegistry::Entry& SessionRegistry::Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        if (m_registry)
            m_registry->remove(m_id);
        m_registry = other.m_registry;
        m_id = other.m_id;
        other.m_registry = nullptr;
    }
    return *this;
}

SessionRegistry::Entry::~Entry() {
    if (m_registry)
        m_registry->remove(m_id);
}

SessionRegistry::Entry SessionRegistry::add(std::int64_t device, Kind kind, Stop stop,
                                            int tunnelLimit) {
    std::lock_guard lock(m_mutex);
    if (kind == Kind::Tunnel) {
        int open = 0;
        for (const auto& [id, session] : m_sessions)
            open += session.device == device && session.kind == Kind::Tunnel;
        if (open >= tunnelLimit)
            return {};
    }
    const std::uint64_t id = m_nextId++;
    m_sessions.emplace(id, Session{device, kind, std::move(stop)});
    return Entry(this, id);
}

void SessionRegistry::remove(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    m_sessions.erase(id);
}

std::vector<std::int64_t> SessionRegistry::devices() const {
    std::lock_guard lock(m_mutex);
    std::set<std::int64_t> unique;
    for (const auto& [id, session] : m_sessions)
        unique.insert(session.device);
    return {unique.begin(), unique.end()};
}

int SessionRegistry::tunnelCount(std::int64_t device) const {
    std::lock_guard lock(m_mutex);
    int open = 0;
    for (const auto& [id, session] : m_sessions)
        open += session.device == device && session.kind == Kind::Tunnel;
    return open;
}

std::size_t SessionRegistry::size() const {
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

std::vector<SessionRegistry::Stop>
SessionRegistry::stopsOf(const std::function<bool(const Session&)>& which) const {
    std::lock_guard lock(m_mutex);
    std::vector<Stop> stops;
    for (const auto& [id, session] : m_sessions)
        if (which(session))
            stops.push_back(session.stop);
    return stops;
}

void SessionRegistry::endDevice(std::int64_t device, EndReason reason) {
    // Called outside the lock: a stop only posts work, but keep the registry free meanwhile.
    for (const Stop& stop : stopsOf([device](const Session& s) { return s.device == device; }))
        stop(reason);
}

void SessionRegistry::endAll(EndReason reason) {
    for (const Stop& stop : stopsOf([](const Session&) { return true; }))
        stop(reason);
}
