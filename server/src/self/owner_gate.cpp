/*
 * Turns the outcome of resolving a caller into either the household caller or a finished HTTP
 * refusal, so a handler can go on with the one or return the other. The refusals are built by
 * households::family_refusal.
 */
#include "self/owner_gate.hpp"

#include <utility>

namespace fenra::server::self_devices {

// The message doubles as the detail when there is nothing more to add.
http::Response device_refusal(int status, std::string_view reason_id, std::string_view message) {
  return households::family_refusal(status, reason_id, message, message);
}

http::Response device_refusal_with_detail(int status, std::string_view reason_id,
                                          std::string_view message, std::string_view detail) {
  return households::family_refusal(status, reason_id, message, detail);
}

// A missing session gives 401; a caller who isn't the owner and a node without one share a 403 and
// the same reason id.
std::variant<households::HouseholdCaller, http::Response> owner_gate_refusal(
    std::variant<households::HouseholdCaller, households::CallerFailureOf> resolved) {
  if (auto* caller = std::get_if<households::HouseholdCaller>(&resolved)) return std::move(*caller);
  const auto& failure = std::get<households::CallerFailureOf>(resolved);
  switch (failure.kind) {
    case households::CallerFailure::kUnauthenticated:
      return device_refusal(401, "self.owner_session_required", message::kOwnerSessionRequired);
    case households::CallerFailure::kNotOwner:
    case households::CallerFailure::kUnowned:
      return device_refusal(403, "self.owner_session_required", message::kOwnerSessionRequired);
    case households::CallerFailure::kDelegated:
      return device_refusal(403, "self.delegate_may_not_author", message::kDelegateMayNotAuthor);
    case households::CallerFailure::kStore:
      // Leaves the switch for the 503 below, the one refusal that carries the failure's own text.
      break;
  }
  return device_refusal_with_detail(503, "self.store_unavailable", message::kStoreUnavailable,
                                    failure.text);
}

}  // namespace fenra::server::self_devices
