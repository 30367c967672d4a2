#pragma once

// "How is this node?" in one read: the node-scoped signals (genesis posture, trust root and its
// drill, the standing of the node's own key statements, quarantine, the consent-revocation SLA
// and the peer-write quota tripwire) folded into one JSON document, each with its band and its
// own token. A gauge, never a gate: every band renders an authority that lives elsewhere. It
// writes nothing; a read that fails turns its own section unknown, so the fold never fails.
// Blocking (directory reads one after another, no lock held between them); any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::node::node_state {

inline constexpr std::uint64_t kDefaultConsentSlaSeconds = 86'400;

// The peer-quota section's fixed note.
extern const std::string_view kPeerQuotaNote;

struct NodeStateQuery {
  std::optional<std::string> self_key_id;  // empty text counts as none
  std::optional<std::string> root_key_id;  // used as given, even when empty
  base::Instant now;
  std::uint64_t sla_seconds = kDefaultConsentSlaSeconds;
};

// The node state's JSON form, its members inserted in wire order.
base::json::Value resolve_node_state(const federation::FederationDirectory& directory,
                                     const NodeStateQuery& query);

}  // namespace fenra::server::node::node_state
