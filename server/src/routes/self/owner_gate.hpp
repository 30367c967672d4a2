#pragma once

// The gate and refusal body every route of the owner's self surface shares: a refusal is
// {detail, error, reason_id} with a `self.` reason id. Pure over the caller resolution's result.

#include <string_view>
#include <variant>

#include "routes/families/caller.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::self {

namespace message {
inline constexpr std::string_view kOwnerSessionRequired =
    "Your devices are the owner's own surface. Sign in as the owner of this node.";
inline constexpr std::string_view kDelegateMayNotAuthor =
    "A delegated session cannot change your devices. The change is signed with your own key, "
    "so sign in as yourself.";
inline constexpr std::string_view kStoreUnavailable =
    "The node could not read or write its identity store. Nothing was changed.";
inline constexpr std::string_view kBadRequest = "The node could not read that device request.";
}  // namespace message

// The refusal with the message as its detail, and with a detail of its own.
http::Response device_refusal(int status, std::string_view reason_id, std::string_view message);
http::Response device_refusal_with_detail(int status, std::string_view reason_id,
                                          std::string_view message, std::string_view detail);

// The caller, or the gate's refusal: 401 for no usable or no known bearer, 403
// `self.owner_session_required` for another identity or an unowned node, 403
// `self.delegate_may_not_author` for a delegated session, 503 `self.store_unavailable` with the
// failure's text.
std::variant<routes::families::HouseholdCaller, http::Response> owner_gate_refusal(
    std::variant<routes::families::HouseholdCaller, routes::families::CallerFailureOf> resolved);

}  // namespace fenra::server::routes::self
