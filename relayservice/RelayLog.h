#pragma once

#include <mutex>
#include <string>

/// The service's log: one line per request on standard error, with a UTC time stamp. Callers
/// pass device ids, commands and outcomes; credentials and codes are never handed to it.
class RelayLog {
public:
    void line(const std::string& text);

private:
    std::mutex m_mutex;
};

/// `text` with control characters replaced by `?`, for names that came from outside.
std::string printable(const std::string& text);
