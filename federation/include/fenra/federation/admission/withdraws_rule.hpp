#pragma once

// Which relation a `withdraws` issuer stands in to the row it retracts, as a small rule number:
//   1 producer (or the producing node's single live owner, bound before the target was asserted)
//   2 subject (itself, or a canonical-hash identity it bound to itself, is a listed subject)
//   3 proxy (a consent_revocation delegation chain reaches a listed subject)
//   4 delegated (such a chain reaches the producer or a listed subject)
//   5 recovery ceremony (the ownership-reclaim gate admitted the withdrawal of an owner binding)
// Admission stores the number with the row and the delegation depth it walked; readers derive
// the rule again at that recorded depth and never trust the stored number.
//
// Written once over FederationDirectory; the reads are synchronous and one at a time, nothing is
// cached and no lock is held. Directory errors propagate unchanged. Threads: the caller's.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::admission {

// The depth a stored withdrawal without a recorded depth was admitted under.
inline constexpr std::uint32_t kUnrecordedWithdrawsDepth = 16;

// The rule number, none when no rule applies (not a withdrawal naming a target id, a target not
// held here, a holder claim), or a refusal: FederationError WithdrawsNotAdmitted (with the
// depth-cap flag), invalid argument for key-grant targets, or a directory error.
//
// A withdrawal the ladder admits under rules 2 to 4 against an owner binding, and one it
// refuses or fails on, is put to the ownership-reclaim gate: where the gate applies its verdict
// wins (rule 5, or FederationError OwnershipReclaimRefused).
std::optional<std::uint8_t> derive_withdraws_admission_rule(const FederationDirectory& directory,
                                                            const records::Attestation& withdraws,
                                                            std::uint32_t depth);

enum class OwnershipReclaimAdmission : std::uint8_t { NotApplicable, Admitted };

// The reclaim gate over `withdraws`, with the deployment's reclaim configuration and the present
// instant, both read now. A refusal throws OwnershipReclaimRefused naming the stored binding's
// node and id; directory errors inside the gate propagate unchanged.
OwnershipReclaimAdmission admit_ownership_reclaim(const FederationDirectory& directory,
                                                  const records::Attestation& withdraws,
                                                  const records::Attestation& owner_binding);

// The read-time form: the depth recorded for the row (none reads as 16), then the derivation.
std::optional<std::uint8_t> rederive_withdraws_admission_rule(
    const FederationDirectory& directory, const records::Attestation& withdraws);

// The admission-time form: the directory's configured depth, read once, then the derivation.
std::optional<std::uint8_t> admit_withdraws_rule(const FederationDirectory& directory,
                                                 const records::Attestation& withdraws);

// The attesters of the owner bindings naming `node_key_id` that stood at `at`, ascending.
std::set<std::string> owners_bound_at(const FederationDirectory& directory,
                                      std::string_view node_key_id, const base::Instant& at);

// The "canonical:sha256:<hash>" identities of the canonical-binding scores the key authored.
std::set<std::string> canonical_bindings_of(const FederationDirectory& directory,
                                            std::string_view key_id);

// Whether a key speaks for itself: unknown keys and agents do; node keys and minors do not.
bool is_self_sovereign(const FederationDirectory& directory, std::string_view key_id);

}  // namespace fenra::federation::admission
