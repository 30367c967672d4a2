#pragma once

// A community as the federation is to see it: its founders and members folded from the active
// roster, its subkind, protocol and entrenchment, and for a trust-root community whether it is
// live and what the witness plane says of its lineage. None when no row is stored, and when a
// trust-root community's stored row does not root (its standing is Absent or NotTrustRoot).
//
// Written once over FederationDirectory. resolve_community reads, in order: lookup_community;
// for a trust-root community its standing (standing::check_community_liveness), the founders'
// eligibility (chain_is_live) and lineage_head; the active roster; and, with a judgement,
// resolve_witness_config. The clock is read once. It writes nothing itself (the standing and the
// lineage judgement may record hard cases); every error propagates unchanged. Threads: the
// caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/lineage/lineage_judgement.hpp"
#include "fenra/federation/roster/founder_liveness.hpp"
#include "fenra/federation/standing/community_liveness.hpp"
#include "fenra/records/community.hpp"

namespace fenra::federation::lineage {

struct ResolvedCommunity {
  std::string community_key_id;
  std::vector<std::string> founders;
  std::vector<std::string> members;
  std::optional<std::string> cohort_subkind;
  std::string consensus_protocol;
  bool consensus_protocol_entrenched = false;
  bool live = true;
  bool witnessed = false;
  std::uint64_t unwitnessed_tail = 0;
  std::optional<LineageEquivocation> equivocation;
  std::optional<base::Instant> witness_silent_since;
  bool operator==(const ResolvedCommunity&) const = default;
};

// The answer's JSON object, members in declaration order; cohort_subkind null when absent,
// equivocation and witness_silent_since left out when absent.
base::json::Value resolved_community_value(const ResolvedCommunity& resolved);

std::optional<ResolvedCommunity> resolve_community(const FederationDirectory& directory,
                                                   std::string_view community_key_id);
// The same at a given instant.
std::optional<ResolvedCommunity> resolve_community_at(const FederationDirectory& directory,
                                                      std::string_view community_key_id,
                                                      base::Instant now);

// Whether at `at` the head's current version has at least M + 1 eligible founders under its
// quorum:M/N protocol (never, for another protocol): the roster's founder count.
inline bool chain_is_live(const FederationDirectory& directory,
                          const records::SignedCommunity& head, const base::Instant& at) {
  return roster::count_active_founders(directory, head, at).live;
}

// "duduzavo-dizivo" when the key's row is a rooted trust-root community now (either rooted
// form), none otherwise, also where the directory cannot serve the evaluation: the standing's
// community_anchor_family.
inline std::optional<std::string> trust_root_community_root(const FederationDirectory& directory,
                                                            std::string_view community_key_id) {
  return standing::community_anchor_family(directory, community_key_id);
}

}  // namespace fenra::federation::lineage
