#include "fenra/store/common/blob/holds_claims.hpp"

#include <algorithm>

#include "fenra/base/json/reader.hpp"

namespace fenra::store::blob {

namespace json = base::json;

std::optional<json::Value> parsed_envelope(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

bool cites_hash(const json::Value& envelope, std::string_view sha256_hex) {
  const json::Value* refs = envelope.find("evidence_refs");
  if (refs == nullptr || !refs->is_array()) return false;
  return std::any_of(refs->as_array().begin(), refs->as_array().end(), [&](const json::Value& v) {
    return v.is_string() && v.as_string() == sha256_hex;
  });
}

bool names_attestation(const json::Value& envelope, std::string_view attestation_id) {
  const json::Value* target = envelope.find("references_attestation_id");
  return target != nullptr && target->is_string() && target->as_string() == attestation_id;
}

}  // namespace fenra::store::blob
