#pragma once

// Reading the envelopes of holds_bytes claims and of their retractions, as both relational
// stores list a blob's holders: an envelope column that does not parse is skipped by the caller,
// never refused.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::store::blob {

// The JSON document of an envelope column, or none when it does not parse.
std::optional<base::json::Value> parsed_envelope(const std::string& text);

// Whether the envelope's "evidence_refs" array holds the string `sha256_hex` byte for byte.
bool cites_hash(const base::json::Value& envelope, std::string_view sha256_hex);

// Whether the envelope's string "references_attestation_id" is `attestation_id`.
bool names_attestation(const base::json::Value& envelope, std::string_view attestation_id);

// The blob a claim of one attester names: the first entry of the envelope object's
// "evidence_refs" when it is a string of exactly 64 hexadecimal digits (either case), decoded;
// none for any other envelope. Later entries are never looked at.
std::optional<std::array<std::uint8_t, 32>> first_evidence_digest(
    const base::json::Value& envelope);

// How long a holds_bytes claim stays fresh after it was asserted.
inline constexpr std::int64_t kHoldsClaimFreshSeconds = 86400;

// Whether a claim asserted at `asserted_at` is still fresh at `now`: asserted_at plus the window
// lies strictly after now (at exactly the window's end it is stale).
bool claim_fresh_at(base::Instant asserted_at, base::Instant now);

}  // namespace fenra::store::blob
