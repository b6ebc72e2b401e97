#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

/// The service's log: one line per request on standard error, with a UTC time stamp. Callers
/// pass device ids, commands and outcomes; credentials and codes are never handed to it.
class RelayLog {
public:
    /// Refused requests without a credential written one by one in each minute; the rest of
    /// the minute's are counted. The same share holds for the lines of each device.
    static constexpr int refusalsPerMinute = 60;
    static constexpr int deviceLinesPerMinute = 60;

    explicit RelayLog(std::FILE* sink = stderr);
    ~RelayLog();
    RelayLog(const RelayLog&) = delete;
    RelayLog& operator=(const RelayLog&) = delete;

    void line(const std::string& text);
    /// A request refused before any device showed its credential. Anyone who reaches the port
    /// can send those as fast as the relay answers, so past `refusalsPerMinute` in a minute they
    /// are only counted, and the count is written as one line before the next line of the log.
    void refusal(const std::string& text);
    /// A line about a request of `device`. A device can send requests as fast as the relay
    /// answers them too, so past `deviceLinesPerMinute` in its minute they are counted, and the
    /// count is written once the minute is over, before the next line of the log.
    void device(std::int64_t device, const std::string& text);

private:
    using Clock = std::chrono::steady_clock;
    /// One minute of someone's lines: when it began, how many were written, how many not.
    struct Minute {
        Clock::time_point start;
        int written = 0;
        std::uint64_t unlogged = 0;

        /// Over, or not begun: the next line starts a new one.
        bool isOver(Clock::time_point now) const {
            return written == 0 || now - start >= std::chrono::minutes(1);
        }
        /// Takes one more line at `now`, beginning a new minute when this one is over (what it
        /// held back has been written by then): true when the line is to be written, false when
        /// it is past `share` and only counted.
        bool admit(Clock::time_point now, int share);
    };
    void write(const std::string& text);
    void writeUnlogged();
    void writeDevicesUnlogged(Clock::time_point now, bool all);

    std::mutex m_mutex;
    std::FILE* m_sink;
    Minute m_refusals;
    /// As many entries as devices that made requests this minute.
    std::unordered_map<std::int64_t, Minute> m_devices;
    std::set<std::int64_t> m_devicesHeldBack;
    Clock::time_point m_pruned;
};

/// `text` with control characters replaced by `?`, for names that came from outside.
std::string printable(const std::string& text);
