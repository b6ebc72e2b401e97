/*
 * Refills a device's bucket only when that device asks for a token, from the time since its last
 * refill.
 */
#include "relay-service/CommandRate.h"

#include <algorithm>

bool CommandRate::take(std::int64_t device, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    const auto [it, fresh] = m_buckets.try_emplace(device, Bucket{m_burst, now});
    Bucket& bucket = it->second;
    if (!fresh && now > bucket.filled) {
        const double seconds = std::chrono::duration<double>(now - bucket.filled).count();
        bucket.tokens = std::min(m_burst, bucket.tokens + seconds * m_perSecond);
        bucket.filled = now;
    }
    // Fractions stay in the bucket: 0.6 tokens refuse now but count towards the next refill.
    if (bucket.tokens < 1)
        return false;
    bucket.tokens -= 1;
    return true;
}
