#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

/// The service's log: one line per request on standard error, with a UTC time stamp. Callers
/// pass device ids, commands and outcomes; credentials and codes are never handed to it.
class RelayLog {
public:
    /// Refused requests without a credential written one by one in each minute; the rest of
    /// the minute's are counted.
    static constexpr int refusalsPerMinute = 60;

    explicit RelayLog(std::FILE* sink = stderr);
    ~RelayLog();
    RelayLog(const RelayLog&) = delete;
    RelayLog& operator=(const RelayLog&) = delete;

    void line(const std::string& text);
    /// A request refused before any device showed its credential. Anyone who reaches the port
    /// can send those as fast as the relay answers, so past `refusalsPerMinute` in a minute they
    /// are only counted, and the count is written as one line before the next line of the log.
    void refusal(const std::string& text);

private:
    void write(const std::string& text);
    void writeUnlogged();

    std::mutex m_mutex;
    std::FILE* m_sink;
    std::chrono::steady_clock::time_point m_minuteStart;
    int m_refusalsThisMinute = 0;
    std::uint64_t m_unlogged = 0;
};

/// `text` with control characters replaced by `?`, for names that came from outside.
std::string printable(const std::string& text);
