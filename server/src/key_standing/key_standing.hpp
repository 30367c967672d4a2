#pragma once

// Whether a statement still stands once its signer's key was revoked: it does only when it was
// signed before every revocation that covers it took effect. The node judges this wherever it
// reads signed statements on its own behalf (the configuration plane scan among them); a
// refused statement is reported by one warning. Pure, except for the directory reads of
// load_author_revocations (blocking, one at a time, no lock held).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::key_standing {

inline constexpr std::string_view kLogTarget = "fenra_server::key_standing";

// 0 stands; 1 every covering revocation has a bound (suspect_after_bound); 2 at least one has
// none (suspect_unbounded).
struct StandingVerdict {
  std::string author_key_id;
  std::vector<std::string> covered_by;  // revocation ids, sorted
  std::uint64_t considered = 0;
  base::Instant claimed_at;
  std::uint8_t standing = 0;
};
std::string_view standing_word(std::uint8_t standing) noexcept;

// +262142-12-31T23:59:59.999999999Z: the claim of a statement whose signing instant is unknown.
base::Instant latest_instant() noexcept;

// The revocations that carry `fingerprint` and are in effect at `now` are considered; one covers
// the statement when it has no bound or its bound lies before `claimed_at`. Never fails.
StandingVerdict statement_key_standing(std::string_view author_key_id, std::string_view fingerprint,
                                       const std::vector<records::Revocation>& revocations,
                                       base::Instant claimed_at, base::Instant now);

// The envelope's `asserted_at` when it is a string that reads as RFC 3339; none otherwise.
std::optional<base::Instant> signed_asserted_at(const records::Attestation& attestation);

// The revocations the directory holds against each key, each key queried once. A directory that
// cannot serve the operation through a proxy reads as holding none. Throws NodeError
// "revocations_for({key}): {error}" on the first other failure.
std::map<std::string, std::vector<records::Revocation>> load_author_revocations(
    const federation::FederationDirectory& directory, const std::set<std::string>& key_ids);

// The one warning of a statement not admitted for its signer's standing.
void log_revoked_after_refusal(std::string_view read_path, const records::Attestation& attestation,
                               const StandingVerdict& verdict);

// The attesting key ids of `attestations`, sorted, each once.
std::set<std::string> attester_key_ids(const std::vector<records::Attestation>& attestations);

}  // namespace fenra::server::key_standing
