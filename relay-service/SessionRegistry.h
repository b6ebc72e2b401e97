#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

/// The WebSocket sessions that are open, so that revoking a device or shutting down can end
/// them, and so that a device's tunnels and commands can be counted. Adding and removing a
/// session cost constant time.
class SessionRegistry {
public:
    enum class Kind { Rpc, Tunnel };
    enum class EndReason { Revoked, ShuttingDown };

    /// Ends the session from any thread; the session posts the work to its own executor.
    using Stop = std::function<void(EndReason)>;

    /// Keeps a session registered for as long as it lives.
    class Entry {
    public:
        Entry() = default;
        Entry(SessionRegistry* registry, std::int64_t device, std::uint64_t id)
            : m_registry(registry)
            , m_device(device)
            , m_id(id) {}
        Entry(Entry&& other) noexcept { *this = std::move(other); }
        Entry& operator=(Entry&& other) noexcept;
        ~Entry();
        explicit operator bool() const { return m_registry != nullptr; }

    private:
        SessionRegistry* m_registry = nullptr;
        std::int64_t m_device = 0;
        std::uint64_t m_id = 0;
    };

    /// Registers a session of `device`. Fails (an empty entry) when the device already has
    /// `limit` sessions of this kind open.
    Entry add(std::int64_t device, Kind kind, Stop stop, int limit);
    /// The same, and fails too when all devices together have `overall` sessions of this kind
    /// open; `relayFull` then tells that it was this limit.
    Entry add(std::int64_t device, Kind kind, Stop stop, int limit, std::size_t overall,
              bool& relayFull);

    /// Devices with an open session.
    std::vector<std::int64_t> devices() const;
    int count(std::int64_t device, Kind kind) const;
    /// Open sessions of one kind, of all devices.
    std::size_t size(Kind kind) const;

    /// Ends every session of `device`.
    void endDevice(std::int64_t device, EndReason reason);
    /// Ends every session.
    void endAll(EndReason reason);

private:
    struct Session {
        Kind kind;
        Stop stop;
    };
    struct Device {
        int open[2] = {0, 0}; // by Kind
        std::unordered_map<std::uint64_t, Session> sessions;
    };
    void remove(std::int64_t device, std::uint64_t id);

    mutable std::mutex m_mutex;
    std::uint64_t m_nextId = 1;
    std::size_t m_size[2] = {0, 0}; // by Kind
    std::unordered_map<std::int64_t, Device> m_devices;
};
