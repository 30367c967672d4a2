#pragma once

// Whether an offered version of the accord family is an admissible change of the holders' seats.
// A version whose supersede proof carries a change envelope of kind
// "fenra.accord_roster_change.v1" must be bound to the held head and to itself, change nothing
// but the seats (and the charter it names), have every seat change covered by a closed,
// authorized roster-change decision taken on the held head whose payload digest is exactly that
// change, carry the held roster with the decided changes applied, be cosigned over its envelope
// by a strict majority of the standing (held) roster, and be signed by every holder it seats,
// each of which must be an accord-holder key record.
//
// Refusals are FederationError CharterInvalid "<code>: <text>" with the codes
// accord_roster_change_{no_held_accord, unbound, not_seats, uncovered, short, unconsented,
// not_a_holder_key}; store, hashing and decoding failures propagate unchanged. Any other row
// is not applicable, with nothing read.
//
// Written once over FederationDirectory: the held head, each decision in entry order, the
// standing roster's key records, then each added holder's key record, one read at a time. The
// clock is read once per call. Nothing is written.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/signed_family.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::accord {

inline constexpr std::string_view kAccordRosterChangeKind = "fenra.accord_roster_change.v1";

// None for a row that is not an accord roster change; else the key ids the change seats,
// ascending (empty when it only removes seats or changes roles).
std::optional<std::vector<std::string>> verify_accord_roster_change(
    const FederationDirectory& directory, const records::SignedFamily& offered);

// The same judged at `now` in place of the clock.
std::optional<std::vector<std::string>> verify_accord_roster_change(
    const FederationDirectory& directory, const records::SignedFamily& offered,
    const base::Instant& now);

}  // namespace fenra::federation::accord
