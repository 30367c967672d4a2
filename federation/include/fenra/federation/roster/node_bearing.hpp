#pragma once

// Which keys bear a node, and when. A node key sits on an infrastructure community only as a
// plain member, never as a founder, so the roster rules need to know whether a key is a node key
// itself (node-bearing always) or a self-attested occurrence of a node identity (node-bearing in
// windows cut by the binding's validity and its revocations).
//
// Written once over FederationDirectory: each procedure awaits its required operations one at a
// time, holds no snapshot across them, writes nothing, and lets the first records::FederationError
// of a read propagate unchanged with nothing gathered returned.

#include <optional>
#include <string_view>
#include <span>

#include "fenra/base/instant.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/identity_occurrence_history.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

// The identity_type list names "node": split at commas, each item trimmed of Unicode white space,
// empty items dropped, one item exactly "node".
bool declares_node(std::string_view identity_type);

// The first instant at which the occurrence key itself attested being an occurrence of the
// identity: the earliest asserted_at among the history rows of that pair whose attesting key is
// the occurrence key. None when the key never signed such a binding.
std::optional<base::Instant> first_self_attested_at(
    std::span<const records::IdentityOccurrenceHistoryRow> history, std::string_view identity_key_id,
    std::string_view occurrence_key_id);

NodeBearing founder_eligible(const FederationDirectory& directory, std::string_view key_id);

struct NodeBearingAt {
  bool node_bearing = false;
  // The earliest window boundary strictly after the instant; until then the verdict holds.
  std::optional<base::Instant> next_change;

  bool operator==(const NodeBearingAt&) const = default;
};

NodeBearingAt node_bearing_at(const FederationDirectory& directory, std::string_view key_id,
                              const base::Instant& at);
bool is_node_bearing_at(const FederationDirectory& directory, std::string_view key_id,
                        const base::Instant& at);

// For an infrastructure community (policy_blob "cohort_subkind" is exactly "infrastructure"),
// the node bearing of every key ever listed or widened in; both collections empty otherwise,
// with nothing read.
InfrastructureFounders infrastructure_founders(const FederationDirectory& directory,
                                               const records::Community& community);

}  // namespace fenra::federation::roster
