#pragma once

// How many distinct members of a group's current roster have a verifying signature on one
// co-signed attestation row. Dismissals of objections and the other co-signed decisions compare
// this count with their own thresholds; a signature that fails to verify for any reason only
// means that its signer does not count, so the count itself never fails.
//
// Threads: pure apart from the key reads through the directory, which is thread-safe; nothing is
// shared between calls.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/attestation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::governance {

// One signature on a row: the primary scrub first, then each additional scrub in stored order.
struct SignerEntry {
  std::string key_id;
  std::string classical_signature;           // base64 Ed25519, as stored on the row
  std::optional<std::string> pqc_signature;  // base64 ML-DSA-65 bound over the classical half

  bool operator==(const SignerEntry&) const = default;
};

// Ordered by key id bytes, so the result is the same whatever order the signatures came in.
using SignerSet = std::set<std::string>;

// The row's signer entries: its `scrub_key_id` with both scrub signatures, then its
// `additional_scrubs`.
std::vector<SignerEntry> attestation_signers(const records::Attestation& row);

// The distinct roster members among `signers` whose bound hybrid signature over the row's
// canonical envelope verifies against the keys the directory holds for them. Repeated and
// non-roster key ids are passed over before any cryptographic work. Never throws a directory
// or verification error.
SignerSet count_roster_signers(const FederationDirectory& directory,
                               const records::Attestation& row,
                               const std::vector<SignerEntry>& signers,
                               const std::vector<std::string>& roster);

// The count of a co-signed row together with the threshold the group's form sets for such rows.
// The caller compares `distinct` with `required` and words its own refusal.
struct CosignatureTally {
  std::uint64_t distinct = 0;  // the size of `signers`
  std::uint64_t required = 0;  // never below a strict majority of the roster
  std::uint64_t roster_size = 0;
  SignerSet signers;

  bool operator==(const CosignatureTally&) const = default;
};

// The threshold t of the form (every member under "reverse_quorum:", the form's own figure where
// required_signatures gives one, a strict majority under "founder_only", every member otherwise),
// raised to a strict majority; and count_roster_signers. Never throws a directory or verification
// error.
CosignatureTally roster_cosign_threshold(const FederationDirectory& directory,
                                         const records::Attestation& row,
                                         const std::vector<SignerEntry>& signers,
                                         const std::vector<std::string>& roster,
                                         std::string_view consensus_protocol);

}  // namespace fenra::federation::governance
