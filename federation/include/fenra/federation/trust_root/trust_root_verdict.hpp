#pragma once

// The trust-root verdict: whether `root_key_id` is a live trust root for `user_key_id`, and the
// description of that root in one records::TrustRootVerdict (acceptance edges, the root's
// charter and its recovery commitment, the family quorum behind a family root's charter, the
// holders' hardware, the newest accord drill and its band, an active halt, and the instant a
// valid verdict holds until). One walk decides validity and finds the drill, so the two always
// describe the same root. The drill band is a signal only and never part of `valid`.
//
// A key is never a valid trust root of itself. Every bound holds only while the call's one
// clock reading is strictly earlier than it. Every directory error ends the call unchanged (no
// partial verdict, no text added), except the softened cases: a family lookup, community grading
// or active-member read that a capsule proxy does not carry, and a halt read it does not carry
// (halt unknown, which does not block validity).
//
// Written once over FederationDirectory; reads one at a time, writes nothing. The only state
// that outlives a call is the holder-hardware memo (holder_hardware.hpp). Threads: the caller's.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/trust_root_verdict.hpp"

namespace fenra::federation::trust_root {

// The family that governs trust-root communities.
inline constexpr std::string_view kTrustRootFamily = "duduzavo-dizivo";

// Drill age bands, in whole seconds.
inline constexpr std::int64_t kDrillYellowAfter = 7'776'000;  // 90 days
inline constexpr std::int64_t kDrillRedAfter = 15'552'000;    // 180 days

// A `pre_rotation_commitment` of exactly 64 characters of 0-9 and a-f.
bool is_well_formed_commitment(const base::json::Value& envelope);

// Which charter row of a root counts: only the one with this row hash, none, or any.
struct CharterPin {
  enum class Kind { Pinned, Closed, Open };
  Kind kind = Kind::Open;
  std::string digest;  // Pinned only

  bool operator==(const CharterPin&) const = default;
};
CharterPin root_charter_pin(const FederationDirectory& directory, std::string_view key_id);

// The governing family of a trust-root community ("duduzavo-dizivo" while its standing at the
// current time is Rooted or Unrooted), none for any other key; a directory that does not carry
// a read the grading needs answers none.
std::optional<std::string> community_root_family(const FederationDirectory& directory,
                                                 std::string_view key_id);

records::TrustRootVerdict trust_root_valid(const FederationDirectory& directory,
                                           std::string_view user_key_id,
                                           std::string_view root_key_id);
// The same walk with its clock given; it is read once, after the three listings.
using Clock = std::function<base::Instant()>;
records::TrustRootVerdict trust_root_valid(const FederationDirectory& directory,
                                           std::string_view user_key_id,
                                           std::string_view root_key_id, const Clock& clock);

}  // namespace fenra::federation::trust_root
