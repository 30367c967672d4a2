#pragma once

// The judgement of a held community lineage against its witnesses' co-signatures.
//
// The witnessed head is the newest held version that at least the root's witness quorum of
// independent witnesses co-signed: principals, not keys, counted once each, and never a
// principal of a founder of any held version. A head this node does not hold, co-signed by as
// many witnesses, whose priors lead back into the held chain before the witnessed head is an
// equivocation: each one found is recorded as a "lineage_equivocation" hard case under an id
// every node judging the same fork derives alike, and the last one is reported.
//
// Written once over FederationDirectory. Reads, in order: list_lineage_head_cosigns_for (the
// unsupported-operation answer counts as none), the witness keys, revocations and principals of
// the cosigns, the founders' principals, resolve_witness_config; then one record_hard_case per
// equivocation (a directory without hard cases, "record_hard_case not implemented ...", is
// skipped). Every other failure propagates; events written before it stay written. Threads:
// the caller's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/group_value_forms.hpp"
#include "fenra/records/community.hpp"

namespace fenra::federation::lineage {

inline constexpr std::string_view kLineageEquivocationKind = "lineage_equivocation";

// The fork found: the held and competing heads, the held version at the fork, and the
// witnesses of each head.
using LineageEquivocation = founders::LineageForkEvidence;

struct LineageJudgement {
  std::optional<std::size_t> judged;  // index of the witnessed head, oldest version 0
  std::uint64_t unwitnessed_tail = 0;
  std::optional<LineageEquivocation> equivocation;
  std::optional<base::Instant> latest_cosign_at;
  bool operator==(const LineageJudgement&) const = default;
};

// The views' form, members in this order: {"held_head_digest", "competing_head_digest",
// "fork_digest", "held_witnesses", "competing_witnesses"}. The hard case's evidence is the value
// form instead (founders::lineage_fork_evidence_value, members in name order).
base::json::Value equivocation_value(const LineageEquivocation& equivocation);
// {"judged", "unwitnessed_tail", "equivocation", "latest_cosign_at"}; absent values are null.
base::json::Value judgement_value(const LineageJudgement& judgement);

// "lineage_equivocation:{lineage}:{first 16 of the smaller digest}:{first 16 of the larger}".
std::string lineage_equivocation_event_id(std::string_view lineage_key_id,
                                          std::string_view held_digest,
                                          std::string_view competing_digest);

// `versions` are the held versions of one community, oldest first (the head's lineage, then the
// head); the lineage key is the last version's community. `at` stamps the hard cases.
LineageJudgement judge_lineage(const FederationDirectory& directory,
                               const std::vector<records::SignedCommunity>& versions,
                               base::Instant at);

// The position the canonical-row checks cut a chain back to: the judged index, when there is
// one. Records the same hard cases as judge_lineage.
std::optional<std::size_t> find_lineage_equivocation(
    const FederationDirectory& directory, const std::vector<records::SignedCommunity>& versions,
    base::Instant at);

}  // namespace fenra::federation::lineage
