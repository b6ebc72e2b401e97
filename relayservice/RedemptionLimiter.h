#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

/// Allows each address a number of redemption attempts per sliding window, so that codes
/// cannot be guessed by trying many.
class RedemptionLimiter {
public:
    using Clock = std::chrono::steady_clock;

    RedemptionLimiter(int attempts, std::chrono::milliseconds window)
        : m_attempts(attempts)
        , m_window(window) {}

    /// Records an attempt from `address` at `now`. Returns zero when it may go ahead, or how
    /// long the address has to wait.
    std::chrono::seconds attempt(const std::string& address, Clock::time_point now);

private:
    const int m_attempts;
    const std::chrono::milliseconds m_window;
    std::mutex m_mutex;
    std::map<std::string, std::deque<Clock::time_point>> m_recent;
};
