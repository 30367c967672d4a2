#pragma once

// Ownership reclaim: the one way an ownerless node is freed. A node is owned through an
// owner-binding (a signed attestation about the node by its owner); when the owner is gone the
// binding is retracted by a four-step ceremony: a petition names the claimant, the deployment's
// Wise-Authority body (a family) co-signs a finding of abandonment or seizure against that one
// binding, an issuer with standing files a `withdraws` naming the finding, and the claimant then
// takes a fresh owner-binding co-signed by the node. The gate below decides steps 1 to 3 when
// such a `withdraws` is admitted; it only checks a finding, it never makes one, and it writes
// nothing.
//
// The deployment publishes the Wise-Authority body and the owner abandonment window through two
// environment variables, read afresh at every call.
//
// Written once over FederationDirectory; reads one at a time in the order of the ceremony, no
// lock held, nothing cached. Directory errors propagate unchanged except where noted. Threads:
// the caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::accord {

inline constexpr std::string_view kWaBodyVariable = "FENRA_PERSIST_WA_ADJUDICATION_FAMILY_KEY_ID";
inline constexpr std::string_view kAbandonmentWindowVariable =
    "FENRA_PERSIST_OWNER_ABANDONMENT_WINDOW_DAYS";
inline constexpr std::int64_t kSecondsPerDay = 86'400;
inline constexpr std::int64_t kDefaultAbandonmentWindowSeconds = 180 * kSecondsPerDay;
inline constexpr std::int64_t kAbandonmentWindowFloorSeconds = 90 * kSecondsPerDay;

struct OwnershipReclaimConfig {
  std::string wa_body_key_id;                  // trimmed, never empty when read from the variables
  std::int64_t owner_abandonment_window = 0;   // seconds, a whole number of days

  bool operator==(const OwnershipReclaimConfig&) const = default;
};

// The configuration the two variables publish, or none: no (or a blank) body key id, or a window
// that is not a signed decimal day count of at least 90 days (a malformed window withdraws the
// whole configuration; it does not fall back to the default). An absent window is 180 days.
std::optional<OwnershipReclaimConfig> ownership_reclaim_config_from(
    std::optional<std::string_view> wa_body_key_id, std::optional<std::string_view> window_days);
// The same over the process environment (a value that is not UTF-8 counts as absent).
std::optional<OwnershipReclaimConfig> ownership_reclaim_config();

// The gate's check of a configuration it is handed: wa_body_unknown (empty key id),
// accord_roster_is_not_wa_authority (the accord family), abandonment_window_below_floor.
std::optional<records::ReclaimRefusalReason> validate_ownership_reclaim_config(
    const OwnershipReclaimConfig& config);

enum class AdjudicationKind : std::uint8_t { abandonment, seizure };

struct ReclaimNotGated {
  bool operator==(const ReclaimNotGated&) const = default;
};
struct ReclaimAdmitted {
  AdjudicationKind kind = AdjudicationKind::abandonment;
  std::uint64_t verified_cosigners = 0;
  std::uint64_t required = 0;
  std::uint64_t roster_size = 0;
  bool operator==(const ReclaimAdmitted&) const = default;
};
struct ReclaimRefused {
  records::ReclaimRefusalReason reason = records::ReclaimRefusalReason::NoDeploymentPolicy;
  std::string detail;
  bool operator==(const ReclaimRefused&) const = default;
};
using ReclaimOutcome = std::variant<ReclaimNotGated, ReclaimAdmitted, ReclaimRefused>;

// Not gated unless `withdraws` retracts, by someone other than its owner, an owner-binding this
// node holds; then the ceremony's steps in order, the first refusal winning. `now` fixes both the
// standing delegation's expiry and the abandonment cutoff.
ReclaimOutcome check_ownerless_reclaim_admission(const FederationDirectory& directory,
                                                 const records::Attestation& withdraws,
                                                 const std::optional<OwnershipReclaimConfig>& config,
                                                 const base::Instant& now);

// The card-carrying co-signatures the body demands of a roster of n: its consensus protocol's
// threshold, never below a strict majority.
std::uint64_t wa_body_required_signatures(const records::Family& body, std::uint64_t n);

}  // namespace fenra::federation::accord
