#pragma once

// Which store the process's live engine runs on, for a host that folds onto an engine it did not
// build and must know what it folds onto.

#include <optional>
#include <string>

namespace fenra::engine {

// The connection string the live engine of this process was built with, exactly as it was given
// (a password included); nothing when no engine is open.
std::optional<std::string> live_engine_dsn();

}  // namespace fenra::engine
