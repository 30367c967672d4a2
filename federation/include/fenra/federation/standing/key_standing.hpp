#pragma once

// Whether a statement still stands once its signer's key was revoked: it does only when it was
// signed before every revocation that covers it took effect. One rule for every reader that
// judges signed statements (the admission gate's same-author supersession, the node's
// configuration scan). Pure: no directory read, no clock, never fails. Threads: any.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::federation::standing {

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
// the statement when it has no bound or its bound lies before `claimed_at`.
StandingVerdict statement_key_standing(std::string_view author_key_id, std::string_view fingerprint,
                                       const std::vector<records::Revocation>& revocations,
                                       base::Instant claimed_at, base::Instant now);

// The envelope's `asserted_at` when it is a string that reads as RFC 3339; none otherwise.
std::optional<base::Instant> signed_asserted_at(const records::Attestation& attestation);

// The verdict on one statement of `author_key_id` given the revocations held against that key:
// the fingerprint is that of the first revocation held (none held: nothing covers), the claimed
// instant the statement's signed `asserted_at`, or the latest instant when it has none.
StandingVerdict attestation_key_standing(const records::Attestation& attestation,
                                         const std::vector<records::Revocation>& held,
                                         base::Instant now);

}  // namespace fenra::federation::standing
