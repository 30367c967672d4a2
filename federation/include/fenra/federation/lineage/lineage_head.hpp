#pragma once

// The witness plane's view of a root for which this node holds a lineage: a community whose
// signed chain it holds, or else a family. It names the head the witnesses co-signed
// (`witnessed_head`), the head this node holds (`held_head`), the quorum the root requires, the
// community judgement with its equivocation evidence, the newest co-signature, and whether the
// held head lags the root's roster. None when the node holds no lineage for the key.
//
// Computed afresh on every call from directory reads, in order: resolve_witness_config,
// load_signed_community_chain, then for a community judge_lineage (which may record a
// lineage_equivocation hard case), else lookup_family and, for a family, its cosigns (the
// unsupported-operation answer counts as none), their witnesses and the members' principals;
// then, for either, lineage_roster_lag. Every other failure propagates and no partial view is
// returned. Threads: the caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/lineage/lineage_judgement.hpp"
#include "fenra/federation/roster/roster_lag.hpp"

namespace fenra::federation::lineage {

// A head: its row hash and the instant it took effect.
struct HeadPair {
  std::string digest;
  base::Instant at;
  bool operator==(const HeadPair&) const = default;
};

struct LineageHeadView {
  std::optional<HeadPair> witnessed_head;
  std::optional<HeadPair> held_head;
  std::uint32_t quorum = 0;  // 0: witnessed mode off
  std::optional<LineageJudgement> community;  // absent for a family lineage
  std::optional<base::Instant> latest_cosign_at;
  std::optional<roster::RosterLag> roster_lag;  // present only when the held head lags
  bool operator==(const LineageHeadView&) const = default;
};

std::optional<LineageHeadView> lineage_head(const FederationDirectory& directory,
                                            std::string_view root_key_id, base::Instant now);

// {"witnessed_head", "held_head", "quorum", "community", "latest_cosign_at"} and, only when
// present, "roster_lag": a head is [digest, instant], absent values null; instants RFC 3339 UTC.
base::json::Value lineage_head_value(const LineageHeadView& view);
// The view's compact JSON, or "null" when the node holds no lineage.
std::string lineage_head_json(const std::optional<LineageHeadView>& view);

}  // namespace fenra::federation::lineage
