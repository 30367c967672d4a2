#pragma once

// Reading the members of a signed record's envelope, for the admissions that compare a typed
// record with the envelope its signature covers (identity occurrences, transport destinations).
// Each refusal names the record kind, so one reader serves every kind with that kind's texts.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {

// "signed {kind} envelope missing string field `{name}`"
inline records::FederationError envelope_missing_text(std::string_view kind,
                                                      std::string_view name) {
  return records::FederationError::invalid_argument("signed " + std::string(kind) +
                                                    " envelope missing string field `" +
                                                    std::string(name) + "`");
}

// "signed {kind}: typed {field} diverges from the signed envelope (rejected)"
inline records::FederationError envelope_diverges(std::string_view kind, std::string_view field) {
  return records::FederationError::invalid_argument("signed " + std::string(kind) + ": typed " +
                                                    std::string(field) +
                                                    " diverges from the signed envelope (rejected)");
}

// The text member `name`; throws envelope_missing_text when it is absent or not a text.
inline const std::string& envelope_required_text(const base::json::Object& envelope,
                                                 std::string_view kind, std::string_view name) {
  const base::json::Value* value = envelope.find(name);
  if (value == nullptr || !value->is_string()) throw envelope_missing_text(kind, name);
  return value->as_string();
}

// `text`, read from member `name`, as an RFC 3339 instant in UTC (any offset, nanoseconds
// kept); "signed {kind} envelope `{name}` not RFC-3339: {parser's text}" when it does not parse.
inline base::Instant envelope_instant_text(std::string_view kind, std::string_view name,
                                           const std::string& text) {
  try {
    return base::parse_rfc3339(text);
  } catch (const base::InstantParseError& e) {
    throw records::FederationError::invalid_argument("signed " + std::string(kind) +
                                                     " envelope `" + std::string(name) +
                                                     "` not RFC-3339: " + e.what());
  }
}

// Whether `ed25519` and `mldsa65` are a valid hybrid signature over `bytes` by `key_id` with
// the keys the directory registered for it: one member, threshold one, both halves required.
bool signed_one_of_one(const std::string& bytes, const std::string& key_id,
                       const records::KeyRecord& registered, const std::string& ed25519,
                       const std::optional<std::string>& mldsa65);

// The signer's registered key record; "signed {kind}: attesting_key_id {key} is not a registered
// federation key" when the directory holds none.
inline records::KeyRecord envelope_attester(const FederationDirectory& directory,
                                            std::string_view kind, const std::string& key_id) {
  std::optional<records::KeyRecord> attester = directory.lookup_public_key(key_id);
  if (!attester) {
    throw records::FederationError::signature_invalid("signed " + std::string(kind) +
                                                      ": attesting_key_id " + key_id +
                                                      " is not a registered federation key");
  }
  return std::move(*attester);
}

// The RFC 8785 bytes the signature covers; "signed {kind} canonicalize: {}" when they cannot be
// formed.
inline std::string envelope_canonical(const base::json::Value& envelope, std::string_view kind) {
  try {
    return base::json::jcs_canonical_bytes(envelope);
  } catch (const base::json::JcsError& e) {
    throw records::FederationError::invalid_argument("signed " + std::string(kind) +
                                                     " canonicalize: " + e.what());
  }
}

}  // namespace fenra::federation::admission
