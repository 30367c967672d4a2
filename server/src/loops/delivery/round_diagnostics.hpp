#pragma once

// The round diagnostics of the delivery status: the replication plane (the anti-entropy rounds
// that carry trace rows) read from one snapshot of the edge's counters, its carriage and receive
// standings, the application plane kept apart (its zeros say nothing about carriage), and one
// diagnosis picked by a fixed decision list from the counters and three facts about the peers.
// Pure; any thread.

#include <cstdint>
#include <map>
#include <string>

#include "node/node_state/readings.hpp"

namespace fenra::edge {
struct EdgeMetrics;
}

namespace fenra::server::loops::delivery {

// What the diagnostics read of the edge's own counters beside the replication snapshot: the
// application plane and the replication frame router.
struct EdgeCounts {
  std::map<std::string, std::uint64_t> envelopes_sent_total;
  std::map<std::string, std::uint64_t> envelopes_received_total;
  // Keyed "<transport id>:<failure class>" as the edge counts them.
  std::map<std::string, std::uint64_t> send_failures_total;
  std::uint64_t routed_to_responder = 0;
  std::uint64_t routed_to_initiator = 0;
  std::uint64_t reply_dropped = 0;
};

EdgeCounts edge_counts_of(const edge::EdgeMetrics& metrics);

struct PeerFacts {
  bool delivery_started = false;
  bool any_knows_peer = false;
  bool knows_without_kex = false;
};

// {"application_plane", "hint", "replication_plane"}.
base::json::Value build_round_diagnostics(const node::node_state::CarriageSnapshot& replication,
                                          const EdgeCounts& application,
                                          const PeerFacts& facts);

}  // namespace fenra::server::loops::delivery
