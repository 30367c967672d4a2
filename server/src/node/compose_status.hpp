#pragma once

// The compose progress of this process's serve: the phase being run (with a watchdog that
// reports one that does not finish), the marks recorded and the history. Callable from any
// thread at any time; one process-wide record under a mutex.

#include <string>
#include <string_view>

namespace fenra::server::node {

// Enters `phase`: the previous phase (if any) goes into the history with its duration.
void compose_watchdog(std::string_view phase);
// Records a mark with its wall-clock, thread-CPU and process-CPU milliseconds.
void mark_compose_phase(std::string_view mark);
void mark_compose_complete();
// A new serve starts with an empty record.
void reset_compose_status();

// {"completed": bool, "current": {"phase","elapsed_s","stuck","stuck_warnings"} or null,
//  "history": [{"phase","ms"}, ...]}
std::string compose_status_json();

}  // namespace fenra::server::node
