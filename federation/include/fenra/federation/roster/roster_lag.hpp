#pragma once

// Whether the head this node holds for a lineage root lags the root's roster: a signed membership
// change (later than the head) that this node admitted at least one witness cadence ago, or for
// the accord family an authorized roster-change decision on the held head whose window closed at
// least one cadence ago, that the held head still does not reflect. The lineage-head co-sign
// admission refuses a co-signature of a lagging head; the lineage head view shows the lag.
//
// Written once over FederationDirectory, reading one at a time: the held community (else the
// family), the root's witness settings, the head's effective instant, the admissions, the fold,
// and for the accord its roster-change proposals on the held head with their decisions. The
// caller gives `now`; no clock is read. A directory without the accord listing or decision read
// (the unsupported-operation error) contributes no decisions; every other failed read
// propagates unchanged. Nothing is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/roster/roster_governance.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

inline constexpr std::string_view kRosterLagToken = "lineage_head_lags_roster";

struct RosterLag {
  std::string token{kRosterLagToken};
  std::string head_digest;                       // persist_row_hash of the held head
  std::vector<std::string> uncovered_keys;       // ascending, each once
  std::vector<std::string> uncovered_decisions;  // proposal digests, ascending; accord only
  base::Instant since;                           // the lag stands since then
  std::uint64_t cadence_secs = 0;                // 0 when the root's settings give none

  bool operator==(const RosterLag&) const = default;
};

// None when the root is not held, is a dissolved family, is no lineage root, or does not lag.
std::optional<RosterLag> lineage_roster_lag(const FederationDirectory& directory,
                                            std::string_view root_key_id, const base::Instant& now);
std::optional<RosterLag> lineage_roster_lag(const FederationDirectory& directory,
                                            std::string_view root_key_id, const base::Instant& now,
                                            const RosterGovernance& governance);

// The authorized roster-change decisions on proposals anchored at `head_digest` whose window
// closed at or before `cutoff`, as (proposal digest, window_until), ascending.
std::vector<std::pair<std::string, base::Instant>> overdue_accord_roster_decisions(
    const FederationDirectory& directory, std::string_view head_digest,
    const base::Instant& cutoff);

}  // namespace fenra::federation::roster
