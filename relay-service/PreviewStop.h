#pragma once

#include <ostream>
#include <string>

struct RelayConfig;

/// After the last device of `member` was revoked: has the host tool stop the member's
/// preview, so that nothing of theirs stays reachable, and says what happened. Returns the
/// exit status: 0 when the host tool answered, 1 when it could not be run or failed.
int stopPreviewOf(const RelayConfig& config, const std::string& member, std::ostream& out,
                  std::ostream& err);
