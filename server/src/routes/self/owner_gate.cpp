/*
 * Maps a failed caller lookup to the refusals of the self routes, building each of them through
 * the families' refusal helper.
 */
#include "routes/self/owner_gate.hpp"

#include <utility>

namespace fenra::server::routes::self {

// Passes the message a second time as the detail, for refusals with nothing more specific to add.
http::Response device_refusal(int status, std::string_view reason_id, std::string_view message) {
  return routes::families::family_refusal(status, reason_id, message, message);
}

http::Response device_refusal_with_detail(int status, std::string_view reason_id,
                                          std::string_view message, std::string_view detail) {
  return routes::families::family_refusal(status, reason_id, message, detail);
}

// Takes the lookup result by value so that a resolved caller can be moved out. Otherwise the
// failure kind picks the response: 401 without a session, 403 for a caller who may not act, 503
// when the store failed.
std::variant<routes::families::HouseholdCaller, http::Response> owner_gate_refusal(
    std::variant<routes::families::HouseholdCaller, routes::families::CallerFailureOf> resolved) {
  if (auto* caller = std::get_if<routes::families::HouseholdCaller>(&resolved)) return std::move(*caller);
  const auto& failure = std::get<routes::families::CallerFailureOf>(resolved);
  switch (failure.kind) {
    case routes::families::CallerFailure::kUnauthenticated:
      return device_refusal(401, "self.owner_session_required", message::kOwnerSessionRequired);
    case routes::families::CallerFailure::kNotOwner:
    case routes::families::CallerFailure::kUnowned:
      return device_refusal(403, "self.owner_session_required", message::kOwnerSessionRequired);
    case routes::families::CallerFailure::kDelegated:
      return device_refusal(403, "self.delegate_may_not_author", message::kDelegateMayNotAuthor);
    // Falls to the return below, the one case here whose detail is the failure's own text.
    case routes::families::CallerFailure::kStore:
      break;
  }
  return device_refusal_with_detail(503, "self.store_unavailable", message::kStoreUnavailable,
                                    failure.text);
}

}  // namespace fenra::server::routes::self
