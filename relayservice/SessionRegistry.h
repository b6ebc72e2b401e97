#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

/// The WebSocket sessions that are open, so that revoking a device or shutting down can end
/// them, and so that a device's tunnels can be counted.
class SessionRegistry {
public:
    enum class Kind { Rpc, Tunnel };
    enum class EndReason { Revoked, ShuttingDown };

    /// Ends the session from any thread; the session posts the work to its own strand.
    using Stop = std::function<void(EndReason)>;

    /// Keeps a session registered for as long as it lives.
    class Entry {
    public:
        Entry() = default;
        Entry(SessionRegistry* registry, std::uint64_t id)
            : m_registry(registry)
            , m_id(id) {}
        Entry(Entry&& other) noexcept { *this = std::move(other); }
        Entry& operator=(Entry&& other) noexcept;
        ~Entry();
        explicit operator bool() const { return m_registry != nullptr; }

    private:
        SessionRegistry* m_registry = nullptr;
        std::uint64_t m_id = 0;
    };

    /// Registers a session of `device`. For a tunnel, fails (an empty entry) when the device
    /// already has `tunnelLimit` open.
    Entry add(std::int64_t device, Kind kind, Stop stop, int tunnelLimit = 0);

    /// Devices with an open session.
    std::vector<std::int64_t> devices() const;
    int tunnelCount(std::int64_t device) const;
    std::size_t size() const;

    /// Ends every session of `device`.
    void endDevice(std::int64_t device, EndReason reason);
    /// Ends every session.
    void endAll(EndReason reason);

private:
    struct Session {
        std::int64_t device;
        Kind kind;
        Stop stop;
    };
    void remove(std::uint64_t id);
    std::vector<Stop> stopsOf(const std::function<bool(const Session&)>& which) const;

    mutable std::mutex m_mutex;
    std::uint64_t m_nextId = 1;
    std::map<std::uint64_t, Session> m_sessions;
};
