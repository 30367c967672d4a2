#pragma once

// The owner gate: the one walk by which a route admits the node owner's own session. The
// request's bearer first, then the session it names in the sign-in store, then the owner role
// (SYSTEM_ADMIN holding full_access). Every surface answers its own refusals, so it hands the
// gate one refusal per step as data; the gate answers the caller, or the step that refused with
// that surface's entry. What stands around the walk (the owner binding, a delegation verb, the
// node's own identity) stays with the surface.
//
// Blocking (sign-in store reads); no state of its own; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "node/sign_in/verify.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in

namespace fenra::server::node {

// What a surface answers at one step: the status, the error word and reason id where its bodies
// carry them (empty otherwise), and the text.
struct OwnerRefusal {
  int status = 0;
  std::string_view error;
  std::string_view reason_id;
  std::string_view text;
};

// How a bearer that is empty once trimmed is taken.
enum class EmptyBearer : std::uint8_t {
  kLookedUp,        // asked of the sign-in store like any other, which knows no such session
  kUnknownSession,  // an invalid session, without asking the store
  kMissing,         // no bearer at all
};

struct OwnerGateRefusals {
  OwnerRefusal no_bearer;        // no usable "Bearer " value in Authorization
  // The store could not be read: its error text follows `text`. Without a status (0) the
  // surface answers no store refusal of its own, and the gate raises http::StoreUnavailable
  // for the common answer (503), so that an outage never reads as "not signed in".
  OwnerRefusal store_failed;
  OwnerRefusal invalid_session;  // the bearer names no live session
  OwnerRefusal not_owner;        // the session is not the owner role with full access
  // This node has no sign-in store. None: the bearer names no session (invalid_session).
  std::optional<OwnerRefusal> no_store;
  // A delegated session, refused before its role is looked at. None: the role alone decides,
  // and a delegate of the owner (who carries the owner's role) passes to the route's own check.
  std::optional<OwnerRefusal> delegated;
  EmptyBearer empty_bearer = EmptyBearer::kLookedUp;
};

// The steps, in the order the gate walks them.
enum class OwnerGateStep : std::uint8_t {
  kNoBearer,
  kNoStore,
  kStoreFailed,
  kInvalidSession,
  kDelegated,
  kNotOwner,
};

struct OwnerGateRefused {
  OwnerGateStep step;
  int status = 0;
  std::string error;
  std::string reason_id;
  std::string text;
};

// The owner's session the gate admitted, and the bearer (trimmed) that named it.
struct OwnerSession {
  node::sign_in::AuthenticatedCaller caller;
  std::string bearer;
};

using OwnerGateOutcome = std::variant<OwnerSession, OwnerGateRefused>;

// The gate over an `Authorization` value (none: the header is absent). Throws
// http::StoreUnavailable where `store_failed` has no status.
OwnerGateOutcome owner_gate(std::optional<std::string_view> authorization,
                            const node::sign_in::WaCertStore* store, const OwnerGateRefusals& refusals);
OwnerGateOutcome owner_gate(const http::Request& request, const node::sign_in::WaCertStore* store,
                            const OwnerGateRefusals& refusals);
// The gate over a bearer already taken from its header (the session is looked at again).
OwnerGateOutcome owner_gate_of_bearer(std::string_view bearer, const node::sign_in::WaCertStore* store,
                                      const OwnerGateRefusals& refusals);

// The plain surfaces' refusals, answered as {"error": text}: 401 "missing bearer session
// token", 503 "store: {error}", 401 "invalid or expired session", 403 `forbidden`.
OwnerGateRefusals plain_owner_refusals(std::string_view forbidden);
http::Response plain_refusal(const OwnerGateRefused& refused);

}  // namespace fenra::server::node
