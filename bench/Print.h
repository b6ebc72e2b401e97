#pragma once

#include <cstdio>
#include <string>

/// Writes `text` to standard output at once, so figures show while the benchmark runs.
inline void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

/// printf into a std::string (of at most 511 characters).
inline std::string format(const char* pattern, auto... values) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    return buffer;
}
