#pragma once

// The OAuth sign-in routes: the provider listing and configuration, the sign-in state, the
// login that redirects to a provider and the callback it returns to, the app hand-off poll
// (loopback only) and the web page's exchange of a one-time code. A finished sign-in reaches
// an app through its app_nonce or the page through a code under "fenra_code".

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "routes/auth/oauth_state.hpp"
#include "fenra/server/http/message.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::auth {

struct ProviderUser;

// The stored auth.oauth_callback_base_url when it is a non-blank text, else the fallback.
std::string oauth_callback_base(const OAuthState& state);

// The rule a login's return target must pass: a same-origin path, or http(s) on a loopback
// host. The reason text on refusal.
std::optional<std::string> validate_redirect_uri(std::string_view target);

// The local identity of a provider account: its linked certificate, a pre-provisioned one
// matched by e-mail (then bound), or (first run or managed deployment only) a new observer.
http::Response complete_oauth_callback(const OAuthState& state, const http::Request& request,
                                       std::string_view provider, std::string_view code,
                                       std::string_view state_token);

http::Router oauth_router(const OAuthState& state);
// GET /v1/auth/oauth/handoff alone, to be wrapped in the loopback guard.
http::Router oauth_handoff_router(const OAuthState& state);

}  // namespace fenra::server::routes::auth
