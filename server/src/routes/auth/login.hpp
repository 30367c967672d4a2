#pragma once

// Password sign-in: POST /v1/auth/login with {"username", "password"} answers a session token.
// The identifier is tried as a wa_id, then as "<provider>:<external_id>", then as the exact
// whole name of an active certificate; a name several active certificates carry is refused
// rather than resolved to whichever the store listed first. The password is checked against
// the stored verifier, base64(salt32 || PBKDF2-HMAC-SHA256(password, salt, 100000, 32)); the
// password itself is never logged or stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/server/http/message.hpp"

namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::routes::auth {

class LoginThrottle;

inline constexpr std::uint32_t kPasswordIterations = 100000;
inline constexpr std::int64_t kSessionExpiresIn = 86400;

// A fresh verifier for `password` (random 32-byte salt) in the stored form.
std::string password_hash_for(std::string_view password);
// Whether `password` matches the stored verifier; a verifier that is not canonical padded
// standard base64 of exactly 64 bytes matches nothing. Constant-time comparison.
bool verify_password(std::string_view stored, std::string_view password);

// The route handler. Answers 200 with the token body, 400 (plain error body) for a body that
// is not a login request, and the refusals auth.login.* (401, 403, 409, 503). Failed sign-ins
// are counted in `throttle` by account and by the request's peer address; while either is
// closed the answer is 429 auth.login.throttled with Retry-After, the password unchecked.
http::Response handle_login(const http::Request& request, const node::sign_in::WaCertStore& store,
                            LoginThrottle& throttle);

}  // namespace fenra::server::routes::auth
