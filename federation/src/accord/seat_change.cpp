/*
 * Reads roster change decisions from JSON, computes a digest that identifies such a change, and
 * tests whether a key claims the accord holder role. The field table drives the reader, and both
 * decoders go through it, differing only in the error they raise. The digest is taken over
 * canonical JSON of the family key and the sorted change, so listing the same seats in another
 * order gives the same value.
 */
#include "fenra/federation/accord/seat_change.hpp"

#include <algorithm>
#include <cstdint>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/seat_add.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::codecs {

// The name is the one the reader's type errors give ("expected struct SeatChange").
template <>
inline constexpr auto fields<federation::accord::RosterChangeDecision> =
    table<federation::accord::RosterChangeDecision>(
        "SeatChange", defaulted("remove", &federation::accord::RosterChangeDecision::remove),
        defaulted("add", &federation::accord::RosterChangeDecision::add));

}  // namespace fenra::codecs

namespace fenra::federation::accord {

namespace json = base::json;

// Lets the reader's own ValueReadError escape, for callers that want to word the failure
// themselves.
RosterChangeDecision decode_roster_change_decision(const json::Value& decision) {
  codecs::detail::ValueSource source(decision);
  return codecs::detail::read_record(source, codecs::fields<RosterChangeDecision>);
}

// Same decoding, but a malformed entry surfaces as an invalid-argument federation error that keeps
// the reader's message.
RosterChangeDecision decode_seat_change(const json::Value& entry) {
  try {
    return decode_roster_change_decision(entry);
  } catch (const codecs::ValueReadError& error) {
    throw records::FederationError::invalid_argument(std::string("roster change: ") + error.what());
  }
}

std::string seat_change_digest(std::string_view family_key_id, const RosterChangeDecision& change) {
  // Sorts copies, since the caller's change is const. Removing b then a gives the same digest as a
  // then b, but a repeated key stays in the list and alters the digest.
  std::vector<std::string> remove = change.remove;
  std::sort(remove.begin(), remove.end());
  std::vector<SeatAdd> add = change.add;
  std::stable_sort(add.begin(), add.end(),
                   [](const SeatAdd& a, const SeatAdd& b) { return a.key_id < b.key_id; });

  json::Array removed;
  for (std::string& key : remove) removed.emplace_back(std::move(key));
  json::Array added;
  for (SeatAdd& seat : add) {
    json::Object object;
    object.push_back("key_id", json::Value(std::move(seat.key_id)));
    // The role member is written even when the seat has none, so each added seat has the same two
    // members in the hashed form.
    object.push_back("role", seat.role ? json::Value(std::move(*seat.role)) : json::Value());
    added.emplace_back(std::move(object));
  }
  json::Object value;
  value.push_back("family_key_id", json::Value(family_key_id));
  value.push_back("remove", json::Value(std::move(removed)));
  value.push_back("add", json::Value(std::move(added)));

  std::string bytes;
  try {
    bytes = json::jcs_canonical_bytes(json::Value(std::move(value)));
  } catch (const json::JcsError& error) {
    // A canonicalization failure is reported as bad input, so no digest is returned for a change
    // that has no canonical form.
    throw records::FederationError::invalid_argument(std::string("seat change canonicalize: ") +
                                                     error.what());
  }
  return base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

bool is_accord_holder_key(const FederationDirectory& directory, std::string_view key_id) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  // An unknown key gives false, the same answer as a known key without the role.
  return record && records::key_claims_role(*record, "accord_holder");
}

}  // namespace fenra::federation::accord
