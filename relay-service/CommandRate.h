#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

/// How fast each device may send host commands: a bucket of `burst` tokens per device that
/// fills at `perSecond`, one token a command. Safe to use from every thread of the server.
class CommandRate {
public:
    using Clock = std::chrono::steady_clock;

    CommandRate(int burst, int perSecond)
        : m_burst(burst)
        , m_perSecond(perSecond) {}

    /// Takes a token of `device`'s bucket; false when it is empty.
    bool take(std::int64_t device, Clock::time_point now);

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point filled;
    };

    const double m_burst;
    const double m_perSecond;
    std::mutex m_mutex;
    /// One bucket per device that sent a command: as many as the relay has devices.
    std::unordered_map<std::int64_t, Bucket> m_buckets;
};
