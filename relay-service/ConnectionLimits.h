#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

/// Bounds the connections that have not yet shown a valid credential: a number per address,
/// and a number in all. When an address holds its share, its own oldest such connection makes
/// room for its newest; when all are taken, the oldest of all does. So half-open requests,
/// even from a device's own address, cannot keep a device out. Each step costs O(log n).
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

    /// A place for a new connection from `address`. `counted` false exempts the address from
    /// its share (a trusted proxy speaks for many). `room`, when smaller than the total, is how
    /// many may wait just now (descriptors taken by devices leave fewer). Calls the `evict` of
    /// the connections that make room: at most two, so that a smaller `room` is reached step
    /// by step.
    Ticket admit(const std::string& address, bool counted, Evict evict,
                 std::size_t room = std::numeric_limits<std::size_t>::max());

    std::size_t size() const;
    /// The most that waited at once since the last call (however briefly).
    std::size_t takePeak();

private:
    struct Waiting {
        std::string address;
        bool counted;
        Evict evict;
    };
    void remove(std::uint64_t id);
    Evict forget(std::map<std::uint64_t, Waiting>::iterator it);

    const int m_perAddress;
    const std::size_t m_total;
    mutable std::mutex m_mutex;
    std::uint64_t m_nextId = 1;
    std::size_t m_peak = 0;
    std::map<std::uint64_t, Waiting> m_waiting;                           // oldest first
    std::unordered_map<std::string, std::set<std::uint64_t>> m_byAddress; // oldest first
};

/// How the relay shares its open files: descriptors kept back for host commands (their
/// connections, pipes and process handles), at most so many tunnels (two descriptors each),
/// and what is left for connections that wait for their credential.
struct DescriptorBudget {
    /// Taken by the process itself: standard streams, event loops, the state's files.
    static constexpr std::size_t baseline = 32;
    /// Room that stays for new connections even when tunnels take all they may.
    static constexpr std::size_t waitingFloor = 32;

    explicit DescriptorBudget(std::size_t descriptors);

    std::size_t descriptors;
    /// Kept for host commands: neither tunnels nor waiting connections use them.
    std::size_t commandReserve;
    /// The most tunnels the descriptors allow.
    std::size_t tunnels;
    /// How many connections may wait for their credential while `openTunnels` are open.
    std::size_t waitingRoom(std::size_t openTunnels) const;
};
