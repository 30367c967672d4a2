#pragma once

// One decided change of the accord holders' seats, as a roster change envelope lists it, the
// digest that binds an accord proposal (its payload_sha256) to exactly that change of one
// family, and the test that a key names an accord-holder key record.
//
// The digest is the lower-case hex SHA-256 of the RFC 8785 bytes of
// {"add":[{"key_id":..,"role":..|null},..],"family_key_id":..,"remove":[..]}, with `remove`
// sorted bytewise (repeats kept) and `add` sorted stably by key id, so the order in which a
// change lists its seats does not matter but every role does. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::accord {

struct SeatAdd {
  std::string key_id;
  std::optional<std::string> role;  // JSON null and an absent member both read as none

  bool operator==(const SeatAdd&) const = default;
};

struct SeatChange {
  std::vector<std::string> remove;
  std::vector<SeatAdd> add;

  bool operator==(const SeatChange&) const = default;
};

// Decodes one entry of an envelope's `changes` (other members, `decision` among them, are
// ignored; absent lists are empty). Throws FederationError (invalid argument)
// "roster change: <why>" for an entry that is not an object, a list that is not an array of the
// right elements, or an added seat without a text key_id.
SeatChange decode_seat_change(const base::json::Value& entry);

// Throws FederationError (invalid argument) "seat change canonicalize: jcs (rfc 8785): ..." when
// a text is not valid UTF-8.
std::string seat_change_digest(std::string_view family_key_id, const SeatChange& change);

// True when the directory holds a key record for the key that claims the role "accord_holder"
// on either of its role surfaces. A read failure propagates unchanged.
bool is_accord_holder_key(const FederationDirectory& directory, std::string_view key_id);

}  // namespace fenra::federation::accord
