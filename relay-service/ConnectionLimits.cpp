/*
 * Keeps waiting connections in a map by rising id, so its first entry is the oldest, with a set of
 * ids per counted address beside it; both change together under one mutex. A new connection evicts
 * others before it is entered, and its ticket later takes it out by id. DescriptorBudget computes
 * how many may wait beside the open tunnels.
 */
#include "relay-service/ConnectionLimits.h"

#include <algorithm>
#include <utility>

ConnectionLimits::Ticket ConnectionLimits::admit(const std::string& address, bool counted,
                                                 Evict evict, std::size_t room) {
    Evict making[2];
    int made = 0;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        if (counted) {
            const auto found = m_byAddress.find(address);
            if (found != m_byAddress.end() &&
                found->second.size() >= static_cast<std::size_t>(m_perAddress))
                making[made++] = forget(m_waiting.find(*found->second.begin()));
        }
        // At least 1, so that a room of 0 still lets the newcomer in.
        const std::size_t allowed = std::max<std::size_t>(1, std::min(m_total, room));
        // An eviction for the address above already uses one of the two.
        while (made < 2 && !m_waiting.empty() && m_waiting.size() >= allowed)
            making[made++] = forget(m_waiting.begin());
        id = m_nextId++;
        m_waiting.emplace(id, Waiting{address, counted, std::move(evict)});
        if (counted)
            m_byAddress[address].insert(id);
        m_peak = std::max(m_peak, m_waiting.size());
    }
    for (int i = 0; i < made; ++i)
        if (making[i])
            making[i](); // outside the lock: it only posts work to the connection
    return Ticket(this, id);
}

ConnectionLimits::Evict ConnectionLimits::forget(std::map<std::uint64_t, Waiting>::iterator it) {
    if (it->second.counted) {
        const auto ids = m_byAddress.find(it->second.address);
        if (ids != m_byAddress.end()) {
            ids->second.erase(it->first);
            if (ids->second.empty())
                m_byAddress.erase(ids);
        }
    }
    Evict evict = std::move(it->second.evict);
    m_waiting.erase(it);
    return evict;
}

void ConnectionLimits::remove(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    // An evicted id is already gone, so releasing its ticket later does nothing.
    if (const auto it = m_waiting.find(id); it != m_waiting.end())
        forget(it);
}

std::size_t ConnectionLimits::size() const {
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

std::size_t ConnectionLimits::takePeak() {
    std::lock_guard lock(m_mutex);
    // The next peak starts from those still waiting, not from zero.
    return std::exchange(m_peak, m_waiting.size());
}

DescriptorBudget::DescriptorBudget(std::size_t descriptors)
    : descriptors(descriptors)
    , commandReserve(std::max<std::size_t>(48, descriptors / 8)) {
    const std::size_t spoken = baseline + commandReserve + waitingFloor;
    // With 1024 descriptors the reserve is 128 and spoken is 192, which gives 416 tunnels.
    tunnels = descriptors > spoken + 2 ? (descriptors - spoken) / 2 : 1;
}

std::size_t DescriptorBudget::waitingRoom(std::size_t openTunnels) const {
    const std::size_t taken = baseline + commandReserve + 2 * openTunnels;
    // Comparing before subtracting keeps the unsigned difference from wrapping.
    return descriptors > taken + waitingFloor ? descriptors - taken : waitingFloor;
}
