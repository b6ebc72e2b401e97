#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

/// Allows each address a number of redemption attempts per sliding window, and all addresses
/// together a number per second, so that codes cannot be guessed by trying many, from one
/// address or from many. Each attempt costs amortised constant time, and the table of
/// addresses stays below a fixed size.
class RedemptionLimiter {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        /// Attempts one address may make per `window`.
        int attempts = 10;
        std::chrono::milliseconds window{std::chrono::minutes(10)};
        /// Attempts all addresses together may make per second.
        int perSecond = 20;
        /// The most attempts remembered; past it the oldest are forgotten first.
        std::size_t remembered = 65'536;
    };

    explicit RedemptionLimiter(Limits limits)
        : m_limits(limits) {}

    /// Records an attempt from `address` at `now`. Returns zero when it may go ahead, or how
    /// long to wait (at least a second).
    std::chrono::seconds attempt(const std::string& address, Clock::time_point now);

    /// Addresses with attempts in the window.
    std::size_t addressCount();

private:
    using Address = std::pair<const std::string, std::deque<Clock::time_point>>;
    struct Attempt {
        Clock::time_point at;
        Address* address; // stays valid as the table grows: its nodes do not move
    };
    void forgetOldest();
    void expire(Clock::time_point now);

    const Limits m_limits;
    std::mutex m_mutex;
    /// Attempts in the order they came, and each address's own, oldest first.
    std::deque<Attempt> m_attempts;
    std::unordered_map<std::string, std::deque<Clock::time_point>> m_perAddress;
    /// The admitted attempts of the last second, of every address.
    std::deque<Clock::time_point> m_lastSecond;
};
