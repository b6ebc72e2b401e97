/*
 * Keeps a queue of accepted attempt times for each address, oldest first, and decides from its
 * front, under one lock so that attempts on several threads count correctly.
 */
#include "RedemptionLimiter.h"

std::chrono::seconds RedemptionLimiter::attempt(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    // Forget addresses whose attempts have all aged out, so the table stays small.
    if (m_recent.size() > 4096) {
        for (auto it = m_recent.begin(); it != m_recent.end();) {
            if (it->second.empty() || it->second.back() <= now - m_window)
                it = m_recent.erase(it);
            else
                ++it;
        }
    }
    auto& times = m_recent[address];
    while (!times.empty() && times.front() <= now - m_window)
        times.pop_front();
    if (static_cast<int>(times.size()) >= m_attempts) {
        // A refused attempt is not recorded, so asking again early does not lengthen the wait.
        const auto wait = times.front() + m_window - now;
        return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
    }
    times.push_back(now);
    return std::chrono::seconds(0);
}
