#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

/// Bounds the connections that have not yet shown a valid credential: a number per address,
/// and a number in all that leaves a reserve of descriptors for authenticated devices. When
/// the whole allowance is taken, the oldest such connection makes room for the newest, so
/// half-open requests cannot keep a device out. Each step costs O(log n).
class ConnectionLimits {
public:
    /// Ends a connection from any thread.
    using Evict = std::function<void()>;

    /// Holds a place until it is released (the connection authenticated) or dropped.
    class Ticket {
    public:
        Ticket(ConnectionLimits* limits, std::uint64_t id)
            : m_limits(limits)
            , m_id(id) {}
        Ticket(Ticket&& other) noexcept
            : m_limits(other.m_limits)
            , m_id(other.m_id) {
            other.m_limits = nullptr;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                release();
                m_limits = other.m_limits;
                m_id = other.m_id;
                other.m_limits = nullptr;
            }
            return *this;
        }
        ~Ticket() { release(); }
        void release() {
            if (m_limits)
                m_limits->remove(m_id);
            m_limits = nullptr;
        }

    private:
        ConnectionLimits* m_limits;
        std::uint64_t m_id;
    };

    ConnectionLimits(int perAddress, std::size_t total)
        : m_perAddress(perAddress)
        , m_total(total) {}

    /// A place for a new connection from `address`, or nullopt when that address holds its
    /// share already. `counted` false exempts the address from its share (a trusted proxy
    /// speaks for many). May call the `evict` of the oldest connection to make room.
    std::optional<Ticket> admit(const std::string& address, bool counted, Evict evict);

    std::size_t size() const;

    /// How many connections may wait for their credential with `descriptors` open files
    /// allowed: all but a quarter (at least 64) kept for devices.
    static std::size_t totalFor(std::size_t descriptors);

private:
    struct Waiting {
        std::string address;
        bool counted;
        Evict evict;
    };
    void remove(std::uint64_t id);
    void forget(std::map<std::uint64_t, Waiting>::iterator it);

    const int m_perAddress;
    const std::size_t m_total;
    mutable std::mutex m_mutex;
    std::uint64_t m_nextId = 1;
    std::map<std::uint64_t, Waiting> m_waiting; // oldest first
    std::unordered_map<std::string, int> m_byAddress;
};
