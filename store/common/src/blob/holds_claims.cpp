/*
 * Small tests over holder claims: parsing the envelope text, matching what it cites, pulling out
 * its first evidence digest and judging its age. The JSON helpers work on the value
 * parsed_envelope yields and treat an absent or mistyped field as no match, not as an error.
 */
#include "fenra/store/common/blob/holds_claims.hpp"

#include <algorithm>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::store::blob {

namespace json = base::json;

std::optional<json::Value> parsed_envelope(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::ParseError&) {
    // Malformed JSON becomes an empty result; other exceptions still reach the caller.
    return std::nullopt;
  }
}

bool cites_hash(const json::Value& envelope, std::string_view sha256_hex) {
  const json::Value* refs = envelope.find("evidence_refs");
  if (refs == nullptr || !refs->is_array()) return false;
  // Entries that are not strings are skipped. The text comparison is case-sensitive, so the query
  // must spell its hex as the envelope does.
  return std::any_of(refs->as_array().begin(), refs->as_array().end(), [&](const json::Value& v) {
    return v.is_string() && v.as_string() == sha256_hex;
  });
}

bool names_attestation(const json::Value& envelope, std::string_view attestation_id) {
  const json::Value* target = envelope.find("references_attestation_id");
  return target != nullptr && target->is_string() && target->as_string() == attestation_id;
}

std::optional<std::array<std::uint8_t, 32>> first_evidence_digest(const json::Value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  const json::Value* refs = envelope.find("evidence_refs");
  if (refs == nullptr || !refs->is_array() || refs->as_array().empty()) return std::nullopt;
  const json::Value& first = refs->as_array().front();
  if (!first.is_string() || first.as_string().size() != 64) return std::nullopt;
  const std::string& hex = first.as_string();
  const bool all_hex = std::all_of(hex.begin(), hex.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  // With 64 hex digits assured, decoding yields exactly 32 bytes and the copy below fills the
  // array without overrunning it.
  if (!all_hex) return std::nullopt;
  const std::vector<std::uint8_t> bytes = base::hex_decode(hex);
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

bool claim_fresh_at(base::Instant asserted_at, base::Instant now) {
  base::Instant end = asserted_at;
  end.seconds += kHoldsClaimFreshSeconds;
  // The end is exclusive: a claim is already stale at exactly asserted_at plus
  // kHoldsClaimFreshSeconds.
  return end > now;
}

}  // namespace fenra::store::blob
