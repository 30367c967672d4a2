/*
 * Extracts a session claim from a JSON envelope and decides whether it is still live. Parsing
 * gives nullopt for a missing or malformed member instead of throwing a parse error, and the
 * liveness test then uses the parsed claim together with the same envelope.
 */
#include "fenra/codecs/session_claim.hpp"

#include "fenra/base/error.hpp"

namespace fenra::codecs {

namespace {

// The pointer refers into the envelope, so it is valid only while that value lives unchanged.
// Absent, non-string and empty members all give null.
const std::string* non_empty_string(const base::json::Value& envelope, std::string_view key) {
  const base::json::Value* member = envelope.find(key);
  if (member == nullptr || !member->is_string() || member->as_string().empty()) return nullptr;
  return &member->as_string();
}

std::optional<base::Instant> instant_member(const base::json::Value& member) {
  if (!member.is_string()) return std::nullopt;
  try {
    return base::parse_rfc3339(member.as_string());
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<ParsedSessionClaim> parse_session_claim(const base::json::Value& envelope,
                                                      std::string_view claimant_key_id) {
  if (!envelope.is_object()) return std::nullopt;
  const std::string* community = non_empty_string(envelope, "community_id");
  const std::string* session = non_empty_string(envelope, "session_id");
  const base::json::Value* claimed = envelope.find("claimed_at");
  if (community == nullptr || session == nullptr || claimed == nullptr) return std::nullopt;
  const std::optional<base::Instant> claimed_at = instant_member(*claimed);
  if (!claimed_at) return std::nullopt;
  return ParsedSessionClaim{*community, *session,
                            records::SessionClaim{std::string(claimant_key_id), *claimed_at}};
}

bool session_claim_is_live(const base::json::Value& envelope, const ParsedSessionClaim& claim,
                           const base::Instant& now, std::chrono::nanoseconds ttl) {
  // A valid_until member decides alone and ttl is then ignored. If it cannot be read as an instant
  // the claim is not live, with no fallback to ttl; at exactly the end instant it has already
  // lapsed.
  if (const base::json::Value* until =
          envelope.is_object() ? envelope.find("valid_until") : nullptr) {
    const std::optional<base::Instant> end = instant_member(*until);
    return end && now < *end;
  }
  // The limit is exclusive: with a ttl of 500 ns, a claim made at 1000 is live at 1499 and not at
  // 1500.
  const __int128 elapsed = now.unix_nanos() - claim.claim.claimed_at.unix_nanos();
  return elapsed < static_cast<__int128>(ttl.count());
}

}  // namespace fenra::codecs
