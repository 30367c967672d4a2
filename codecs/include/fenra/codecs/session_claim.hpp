#pragma once

// The envelope of a session claim attestation: {"dimension": "session:claim:v1",
// "community_id", "session_id", "claimed_at", optional "valid_until"}. Readers never fail: a
// claim that does not read is no claim.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/session_claim.hpp"

namespace fenra::codecs {

struct ParsedSessionClaim {
  std::string community_id;
  std::string session_id;
  records::SessionClaim claim;

  bool operator==(const ParsedSessionClaim&) const = default;
};

// The claim when the envelope is an object whose `community_id` and `session_id` are non-empty
// strings and whose `claimed_at` is an RFC 3339 string; none otherwise. The dimension is the
// caller's to test.
std::optional<ParsedSessionClaim> parse_session_claim(const base::json::Value& envelope,
                                                      std::string_view claimant_key_id);

// With a `valid_until` member: live only while `now` is before it (a member that is not an
// RFC 3339 string is never live). Without: live while less than `ttl` has passed since
// `claimed_at`; a claim from the future is live.
bool session_claim_is_live(const base::json::Value& envelope, const ParsedSessionClaim& claim,
                           const base::Instant& now, std::chrono::nanoseconds ttl);

}  // namespace fenra::codecs
