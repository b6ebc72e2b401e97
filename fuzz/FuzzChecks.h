#pragma once

#include "core/HostResponse.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

/// Ends the run with a finding: libFuzzer saves the input that led here.
[[noreturn]] inline void fuzzFailure(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void fuzzCheck(bool holds, const char* what) {
    if (!holds)
        fuzzFailure(what);
}

/// Whether `bytes` is well-formed UTF-8.
bool isUtf8(const QByteArray& bytes);
/// Whether `text` is well-formed UTF-16: every surrogate is half of a pair.
bool isWellFormed(const QString& text);
/// Whether every text of `reply` is well-formed.
bool isWellFormed(const HostResponse& reply);
/// Checks what every accepted reply must satisfy: its texts are well-formed, and it encodes to
/// JSON that decodes to the same reply.
void checkAcceptedReply(const HostResponse& reply);
