#pragma once

// Shared pieces of OAuth sign-in: the refusal that answers JSON to programs and a small page
// to browsers, the refusal of a failed sign-in by kind, the redirect URI the node registers
// with a provider, the masked account id of log lines and the managed-deployment test.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::auth {

struct SignInRefusal {
  int status = 400;
  std::string reason_id;
  std::string message;
  std::string title;
  std::optional<std::string> back_link;
};

// JSON ({"error","reason_id"}) when the Accept header, printable ASCII and tabs only, contains
// "application/json"; otherwise the HTML page.
http::Response refuse_signin(const http::Request& request, const SignInRefusal& refusal);
std::string refusal_page(std::string_view title, std::string_view message,
                         std::string_view reason_id, const std::optional<std::string>& back_link);
std::string escape_html(std::string_view text);

enum class OAuthSignInErrorKind { NoLocalIdentity, StoreUnavailable, ProviderUnavailable };
struct OAuthSignInError {
  OAuthSignInErrorKind kind;
  std::string detail;  // the account text, the store's error text, or the provider word
};
http::Response oauth_signin_refused(const OAuthSignInError& error, std::string_view provider);

// The trimmed callback_url when it is not blank, else base (trailing '/' removed) +
// "/v1/auth/oauth/" + provider + "/callback".
std::string callback_url_for(const std::optional<std::string>& callback_url,
                             std::string_view base, std::string_view provider);

// "…" and the last four characters (all of a shorter text).
std::string mask_subject(std::string_view subject);

// Two or more of: FENRA_MANAGED=true (any case), /app/data a mount point, /app/logs a mount
// point, FENRA_SERVICE_TOKEN set, /.dockerenv with /app/data and /app/logs present.
bool is_managed_deployment();
bool is_mount_point(const char* path);

}  // namespace fenra::server::routes::auth
