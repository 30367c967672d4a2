/*
 * Reads facts out of replicated JSON rows, turning input that cannot be parsed or decoded into an
 * empty optional instead of an exception.
 */
#include "fenra/edge/replication/row_readers.hpp"

#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge::replication {

std::optional<std::string> envelope_signer_key_id(std::span<const std::uint8_t> body) {
  base::json::Value value;
  try {
    value = base::json::parse_bytes(body);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // The order is the precedence, and a member that is absent or not a string is passed over. With
  // a number under authority_key_id and "k1" under scrub_key_id, the result is k1.
  for (std::string_view member :
       {"revoking_key_id", "authority_key_id", "attesting_key_id", "scrub_key_id"}) {
    const base::json::Value* v = value.find(member);
    if (v && v->is_string()) return v->as_string();
  }
  return std::nullopt;
}

std::optional<records::Attestation> attestation_from_value(base::json::Value value) {
  try {
    return codecs::read_attestation(value);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace fenra::edge::replication
