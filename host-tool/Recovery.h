#pragma once

#include "host-tool/HostToolConfig.h"
#include "host-tool/JobStore.h"

/// What a new worker finds of the one before it. A build whose worker died is built once
/// more (its step's group ended first), and fails when that happens twice; a preview whose
/// processes are gone has stopped. After a restart of the machine no stored process group
/// is ours any more. Throws StoreError.
namespace Recovery {

void run(JobStore& store, const HostToolPaths& paths);

} // namespace Recovery
