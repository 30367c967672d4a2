/*
 * Turns federation records into JSON envelope members and reads such members back into plain C++
 * values. The functions share no state and do not call one another. A missing or wrongly typed
 * member gives an empty optional, while a key that cannot be decoded or has the wrong size throws
 * an invalid-argument error.
 */
#include "fenra/federation/admission/envelope_builders.hpp"

#include "admission/envelope_member.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {

using base::json::Value;
using records::FederationError;

// The instant goes out as RFC 3339 offset text and the signer form as its token. Members are
// pushed unconditionally, so an empty value still appears.
base::json::Object touch_claim_envelope(const records::SignedTouchClaim& claim) {
  base::json::Object out;
  out.push_back("target_key_id", Value(claim.target_key_id));
  out.push_back("target_kind", Value(claim.target_kind));
  out.push_back("fresh_as_of", Value(base::format_rfc3339_offset(claim.fresh_as_of)));
  out.push_back("signer_form", Value(records::signer_form_token(claim.signer_form)));
  out.push_back("attesting_key_id", Value(claim.attesting_key_id));
  out.push_back("cohort_scope", Value(claim.cohort_scope));
  return out;
}

Value strings_to_json_array(const std::vector<std::string>& strings) {
  base::json::Array out;
  out.reserve(strings.size());
  for (const std::string& text : strings) out.push_back(Value(text));
  return Value(std::move(out));
}

// Elements that are not strings are dropped without an error: ["a", 7, "b"] gives a and b, and [7]
// gives an empty vector, which differs from the empty optional for a null pointer or a non-array.
std::optional<std::vector<std::string>> json_array_strings(const Value* array) {
  if (array == nullptr || !array->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& element : array->as_array()) {
    if (element.is_string()) out.push_back(element.as_string());
  }
  return out;
}

std::optional<std::string> referenced_attestation_id(const records::Attestation& row) {
  const std::string& type = row.attestation_type;
  if (type != "recants" && type != "withdraws" && type != "supersedes") return std::nullopt;
  const std::optional<std::string_view> reference =
      envelope_string_member(row.attestation_envelope, "references_attestation_id");
  if (!reference) return std::nullopt;
  // The view points into the row's envelope, so the caller gets an owning copy.
  return std::string(*reference);
}

std::vector<std::uint8_t> decode_encryption_pubkey(std::string_view name, std::string_view text,
                                                   std::size_t expected) {
  std::vector<std::uint8_t> raw;
  try {
    raw = base::base64_decode(text);
  } catch (const base::EncodingError& error) {
    throw FederationError::invalid_argument("encryption_pubkeys." + std::string(name) +
                                            " not valid base64: " + error.what());
  }
  // Valid base64 can still hold the wrong length: AAAA with 32 expected decodes to 3 bytes and is
  // refused.
  if (raw.size() != expected) {
    throw FederationError::invalid_argument("encryption_pubkeys." + std::string(name) +
                                            " must be " + std::to_string(expected) +
                                            " raw bytes, got " + std::to_string(raw.size()));
  }
  return raw;
}

}  // namespace fenra::federation::admission
