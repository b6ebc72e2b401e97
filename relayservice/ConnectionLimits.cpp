/*
 * Bounds the waiting connections, in total and per address. admit() records an entry and returns a
 * Ticket carrying its id; remove() takes the entry out by that id. Both erase through forget(),
 * under the mutex, which keeps the per-address counts in step with the entries.
 */
#include "ConnectionLimits.h"

#include <algorithm>

std::optional<ConnectionLimits::Ticket> ConnectionLimits::admit(const std::string& address,
                                                                bool counted, Evict evict) {
    Evict oldest;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        if (counted) {
            const auto found = m_byAddress.find(address);
            if (found != m_byAddress.end() && found->second >= m_perAddress)
                return std::nullopt;
        }
        // Ids only grow, so the map's first entry is the oldest. The address check comes first, so
        // a refused connection evicts nobody.
        if (m_waiting.size() >= m_total && !m_waiting.empty()) {
            oldest = std::move(m_waiting.begin()->second.evict);
            forget(m_waiting.begin());
        }
        id = m_nextId++;
        m_waiting.emplace(id, Waiting{address, counted, std::move(evict)});
        if (counted)
            ++m_byAddress[address];
    }
    if (oldest)
        oldest(); // outside the lock: it only posts work to the connection
    return Ticket(this, id);
}

void ConnectionLimits::forget(std::map<std::uint64_t, Waiting>::iterator it) {
    if (it->second.counted) {
        const auto count = m_byAddress.find(it->second.address);
        if (count != m_byAddress.end() && --count->second <= 0)
            m_byAddress.erase(count);
    }
    m_waiting.erase(it);
}

void ConnectionLimits::remove(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    // An entry already evicted by admit() is not found here, so its address is not counted down
    // twice.
    if (const auto it = m_waiting.find(id); it != m_waiting.end())
        forget(it);
}

std::size_t ConnectionLimits::size() const {
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

std::size_t ConnectionLimits::totalFor(std::size_t descriptors) {
    // For 1024 descriptors the reserve is 256 and 768 remain; for 70 it is 64, and the floor of 16
    // applies.
    const std::size_t reserve = std::max<std::size_t>(64, descriptors / 4);
    return descriptors > reserve + 16 ? descriptors - reserve : 16;
}
