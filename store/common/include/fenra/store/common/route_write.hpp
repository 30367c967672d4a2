#pragma once

// What the three stores' transport destination (route) writes share: the checks that run before
// any row is touched, the decision between an offered signed route and the stored one, the
// unsigned put's conflict rule, and the route's wire index key. SQLite and PostgreSQL state the
// unsigned rule in their upsert statements; memory applies unsigned_route_effect. One copy of
// each decision, so the backends cannot drift apart.
//
// Pure apart from the directory reads of admit_offered_route: no state, no lock, the caller's
// thread.

#include <optional>
#include <string>

#include "fenra/records/outcomes.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::records {
struct SignedTransportDestination;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// The column values of an admitted signed route: the signed parts as compact JSON text.
struct SignedRouteWrite {
  std::string signed_envelope_json;
  std::string signature_json;
};

// Everything a store's signed route write does before it reads the stored row: the held-record
// settlement (none: the offer is held byte for byte and the answer is `unchanged`), the
// admission of the signed record, the two JSON texts ("signed_envelope: {}" / "signature
// encode: {}" backend errors) and, when `epoch_in_i64` (the SQL stores keep the epoch as a
// signed 64-bit integer), the invalid-argument refusal "transport_destination epoch exceeds i64".
// Throws the settlement's and the admission's FederationErrors unchanged.
std::optional<SignedRouteWrite> admit_offered_route(
    const federation::FederationDirectory& directory,
    const records::SignedTransportDestination& offered, bool epoch_in_i64);

// The invalid-argument refusal of an epoch beyond the signed 64-bit range.
void check_route_epoch_in_i64(const records::TransportDestination& route);

// The decision for an offered signed route against the stored row of its pair. `write` false:
// the store keeps its row and answers `outcome` (`unchanged` for an equal signed row, `refused`
// with both (epoch, asserted_at) pairs for a signed row the offer does not strictly supersede).
// `write` true: the store writes the offer and answers `outcome` (`inserted` with no stored row,
// `superseded` otherwise; an unsigned row always yields to a signed one).
struct RouteDecision {
  bool write = false;
  records::TransportDestinationApplyOutcome outcome;
};
RouteDecision decide_signed_route(const std::optional<records::TransportDestination>& stored,
                                  bool stored_signed, const records::TransportDestination& offered);

// What an unsigned put does to the stored row of its pair.
enum class UnsignedRouteEffect {
  nothing,    // older or equal (epoch, asserted_at), or a signed row with another binding
  write,      // no row, or a strictly newer put over an unsigned row: every column replaced
  seen_only,  // a strictly newer put naming a signed row's binding: only last_seen_at changes
};
UnsignedRouteEffect unsigned_route_effect(const records::TransportDestination* stored,
                                          bool stored_signed,
                                          const records::TransportDestination& given);

// The signed wire index key of a route: {"occurrence_key_id":...,"transport_kind":...}.
std::string route_record_key(const records::TransportDestination& route);

}  // namespace fenra::store
