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
#include "fenra/records/seat_add.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::accord {

using records::SeatAdd;

// The seat change of one decision object of a roster change.
struct RosterChangeDecision {
  std::vector<std::string> remove;  // the key ids whose seats are removed
  std::vector<SeatAdd> add;         // the seats added

  bool operator==(const RosterChangeDecision&) const = default;
};

// Reads the seat change from a decision value with the generic record reader ("struct
// SeatChange"): an object whose `remove` and `add` are each read at most once ("duplicate field
// `remove`"), other members, `decision` among them, skipped; or the array [remove, add], a
// missing element an empty list and a third refused ("invalid length 3, expected fewer elements
// in array"). A missing list is empty; `remove` holds texts, `add` SeatAdd values. Throws
// codecs::ValueReadError with the reader's text.
RosterChangeDecision decode_roster_change_decision(const base::json::Value& decision);

// The read of one entry of an envelope's `changes` as the roster change rule makes it: a
// decision that cannot be read throws FederationError (invalid argument) "roster change: {e}",
// {e} the reader's text.
RosterChangeDecision decode_seat_change(const base::json::Value& entry);

// Throws FederationError (invalid argument) "seat change canonicalize: jcs (rfc 8785): ..." when
// a text is not valid UTF-8.
std::string seat_change_digest(std::string_view family_key_id, const RosterChangeDecision& change);

// True when the directory holds a key record for the key that claims the role "accord_holder"
// on either of its role surfaces. A read failure propagates unchanged.
bool is_accord_holder_key(const FederationDirectory& directory, std::string_view key_id);

}  // namespace fenra::federation::accord
