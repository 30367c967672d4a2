#pragma once

// The session routes beside the password login: POST /v1/auth/logout, GET /v1/auth/me, POST
// /v1/auth/refresh and GET /v1/auth/owner-hint. They keep nothing of their own: sessions and
// delegated grants live in the process (auth/session.hpp), identities in the engine's store.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/server/http/message.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in
namespace fenra::server::routes::auth {


// The token of an `authorization` value exactly as sent: visible ASCII or tab throughout, and
// "Bearer " (case-sensitive) first; the rest untrimmed. None otherwise.
std::optional<std::string_view> raw_bearer_of(const http::Request& request);

http::Response handle_logout(const http::Request& request);
http::Response handle_me(const http::Request& request, const node::sign_in::WaCertStore& store);
http::Response handle_refresh(const http::Request& request, const node::sign_in::WaCertStore& store);
http::Response handle_owner_hint(const node::sign_in::WaCertStore& store);

// Owner-hint's address mask: the first character of the local part and of the domain, the rest
// starred ("a***@e***"); "***" for a text without '@'.
std::string masked_email(std::string_view address);

// The four routes above on one router.
http::Router session_routes(std::shared_ptr<const node::sign_in::WaCertStore> store);

}  // namespace fenra::server::routes::auth
