#pragma once

// Readers of row bodies that replication has not admitted yet, so it cannot lean on the typed
// decoder of a known kind: the key id of the row's signer (asked for when a row arrives before
// its signer's key record), and an attestation read from a JSON value that may not be one.
//
// Both are pure and never throw; anything they cannot read answers none.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace fenra::base::json {
class Value;
}
namespace fenra::records {
struct Attestation;
}

namespace fenra::edge::replication {

// The key id a row body names as its signer: the first top-level member that holds a string
// among revoking_key_id (a revocation's revoker), authority_key_id (a membership's or location
// proof's authority), attesting_key_id (an attestation's or occurrence's attester) and
// scrub_key_id (the scrub signature's key). A member with another type counts as absent. None
// when the body is not exactly one JSON object (white space may follow it) or names no signer.
std::optional<std::string> envelope_signer_key_id(std::span<const std::uint8_t> body);

// `value` read as an attestation (its object form, unknown members ignored, or its array form of
// the members in declared order); none when it is not one. The decoder's reason is dropped.
std::optional<records::Attestation> attestation_from_value(base::json::Value value);

}  // namespace fenra::edge::replication
