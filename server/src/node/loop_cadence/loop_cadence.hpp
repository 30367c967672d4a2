#pragma once

// The slots of the node's periodic loops. Each loop waits its slot's offset (slot n: n x 2.5 s)
// before its first tick, so that the loops do not tick together for ever and load the store,
// the disk and the network in bursts. Each loop asks once, when it starts. Pure but for the
// warning of an unregistered name; any thread.

#include <array>
#include <chrono>
#include <string_view>

namespace fenra::server::node::loop_cadence {

inline constexpr std::array<std::string_view, 12> LOOPS = {
    "config_reconcile",  "replication_reconcile", "scorer",
    "retention",         "federation_delivery",   "mesh_config_effect",
    "trace_plane_watch", "equivocation",          "scope_seal",
    "self_room",         "session_claims",        "pair_rooms",
};

// The delay before the first tick of `loop_name` (matched exactly) with period `period`: its
// slot's offset, reduced modulo the period when it is not shorter than the period (a zero period
// counts as one nanosecond). An unregistered name gets zero and one warning per call.
std::chrono::nanoseconds loop_slot(std::string_view loop_name, std::chrono::nanoseconds period);

}  // namespace fenra::server::node::loop_cadence
