/*
 * Keeps admitted attempts in three queues under one mutex: all in order, each address's own, and
 * those of the last second. attempt() first drops what has expired, then checks both limits, and
 * records only what it admits, so a refused try does not lengthen the wait.
 */
#include "relay-service/RedemptionLimiter.h"

#include <algorithm>

namespace {
std::chrono::seconds waitUntil(RedemptionLimiter::Clock::time_point at,
                               RedemptionLimiter::Clock::time_point now) {
    // Rounds up, so that a caller who waits this long is not early: 2.1 s gives 3, and 1 ms gives
    // 1.
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(at - now));
}
} // namespace

void RedemptionLimiter::forgetOldest() {
    // Both queues are filled together, so the oldest attempt of all is also the first in its
    // address's queue.
    Address* address = m_attempts.front().address;
    m_attempts.pop_front();
    address->second.pop_front();
    if (address->second.empty())
        m_perAddress.erase(address->first);
}

void RedemptionLimiter::expire(Clock::time_point now) {
    while (!m_attempts.empty() && m_attempts.front().at <= now - m_limits.window)
        forgetOldest();
    while (!m_lastSecond.empty() && m_lastSecond.front() <= now - std::chrono::seconds(1))
        m_lastSecond.pop_front();
}

std::chrono::seconds RedemptionLimiter::attempt(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    // Callers read the clock before they get here, so times may come a little out of order.
    if (!m_attempts.empty())
        now = std::max(now, m_attempts.back().at);
    expire(now);

    const auto known = m_perAddress.find(address);
    if (known != m_perAddress.end() && static_cast<int>(known->second.size()) >= m_limits.attempts)
        return waitUntil(known->second.front() + m_limits.window, now);
    if (static_cast<int>(m_lastSecond.size()) >= m_limits.perSecond)
        return waitUntil(m_lastSecond.front() + std::chrono::seconds(1), now);

    if (m_attempts.size() >= m_limits.remembered)
        forgetOldest();
    // Looked up anew, since forgetOldest may just have erased this very address.
    Address& slot = *m_perAddress.try_emplace(address).first;
    slot.second.push_back(now);
    m_attempts.push_back({now, &slot});
    m_lastSecond.push_back(now);
    return std::chrono::seconds(0);
}

std::size_t RedemptionLimiter::addressCount() {
    std::lock_guard lock(m_mutex);
    return m_perAddress.size();
}
