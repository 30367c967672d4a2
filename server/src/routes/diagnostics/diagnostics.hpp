#pragma once

// Diagnostics for investigating memory growth and slow boots: switched on for the process by the
// command-line flag or FENRA_DIAGNOSTICS, they make the compose phase marks record CPU time and
// mount two loopback-only routes that answer the memory report. Mounted only when diagnostics
// are on; with them off neither route exists.

#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::diagnostics {

inline constexpr std::string_view kMemoryRoute = "/v1/node/diagnostics/memory";

// Sets the process-wide switch the compose marks read and says so in the log; `source` names the
// flag or the environment variable that decided it.
void enable_diagnostics(std::string_view source);
bool diagnostics_on() noexcept;

// {"proc", "node", "compose", "mallinfo2", "note"}; `proc` is read from `status_path`, an empty
// object when it cannot be read.
base::json::Value memory_report(const char* status_path = "/proc/self/status");

// GET /v1/node/diagnostics/memory and POST /v1/node/diagnostics/memory/trim, loopback only.
http::Router diagnostics_router();

}  // namespace fenra::server::routes::diagnostics
