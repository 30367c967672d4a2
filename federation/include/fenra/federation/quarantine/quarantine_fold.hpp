#pragma once

// A key's quarantine standing at an instant, folded from the signed marker attestations about
// it. A withheld marker takes the key's rows out of this node's serve paths; a later release
// marker brings them back; neither deletes anything, and both stay stored so the key's history
// stays readable. The standing is derived at every read from what the directory holds and the
// caller's instant; nothing about it is stored.
//
// The fold trusts its markers: admission has already required the author to hold the slash
// duty of the community the marker names, so neither signatures nor authority are checked
// again here, and neither expiry nor withdrawals lift a quarantine, only a release marker does.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::quarantine {

inline constexpr std::string_view kWithheldDimension = "quarantine:withheld:v1";
inline constexpr std::string_view kReleasedDimension = "quarantine:released:v1";

enum class QuarantineState { NotQuarantined, Withheld, Released };
std::string_view quarantine_state_token(QuarantineState state);

struct QuarantineFold {
  std::string key_id;
  QuarantineState state = QuarantineState::NotQuarantined;
  // Of the governing marker; all absent in NotQuarantined.
  std::optional<std::string> marker_id;
  std::optional<std::string> decided_by;
  std::optional<std::string> delegation_id;  // only a non-empty string
  std::optional<base::Instant> effective_at;
  std::optional<std::string> grounds;  // only a non-empty string
  // Every marker that counted, released ones included, ascending by bytes.
  std::vector<std::string> marker_ids;

  // The serve decision: only a withheld standing withholds.
  bool withholds() const noexcept { return state == QuarantineState::Withheld; }
};

// The members key_id, state, marker_id, decided_by, delegation_id, effective_at, grounds,
// marker_ids in that order; absent members omitted, marker_ids omitted when empty.
base::json::Value quarantine_fold_json(const QuarantineFold& fold);

// The pure fold: a marker counts when its dimension is one of the two marker dimensions, its
// quarantines_key_id equals `key_id` byte for byte and it was asserted at or before `at`. The
// latest counting marker governs; at one instant a withheld marker prevails over a release, and
// between markers of one kind and instant the larger attestation id. Never fails.
QuarantineFold fold_quarantine(std::string_view key_id,
                               const std::vector<records::Attestation>& markers, base::Instant at);

// Reads the attestations about `key_id` (list_attestations_for) and folds their markers at
// `at`. A directory that cannot answer the listing (federation_ops_proxy_unsupported) yields
// NotQuarantined; any other FederationError passes unchanged.
QuarantineFold resolve_quarantine(const FederationDirectory& directory, std::string_view key_id,
                                  base::Instant at);

// Keeps the rows whose author (attesting_key_id) does not stand withheld at `at`, and every
// quarantine marker whoever wrote it: what a serve path hands out, the stored rows themselves
// untouched. Each author is resolved once.
std::vector<records::Attestation> without_withheld_authors(const FederationDirectory& directory,
                                                           std::vector<records::Attestation> rows,
                                                           base::Instant at);

}  // namespace fenra::federation::quarantine
