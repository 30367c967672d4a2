#pragma once

// The one way the node talks to outside OAuth providers. Endpoint hosts are settings of the
// client (one base URL per provider, https only); every request has a total deadline of 15
// seconds and its TLS peer is verified against the system trust store (OpenSSL's default
// paths, so SSL_CERT_FILE names another bundle). The client keeps nothing between calls and is
// safe to share between threads: each request runs on an I/O context of its own.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fenra::server::routes::auth {

// The provider-neutral account an exchange finds.
struct ProviderUser {
  std::string provider;
  std::string external_id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> id_token;
};

// Where one provider's endpoints live: the authorization page's origin, the token endpoint's
// and the account API's (scheme, host and port; no trailing slash).
struct ProviderHosts {
  std::string authorize;
  std::string token;
  std::string api;
};

// The total deadline of one request to a provider.
inline constexpr std::chrono::seconds kRequestDeadline{15};

class OAuthProviderClient {
 public:
  // The public providers' hosts, each replaced by FENRA_OAUTH_<PROVIDER>_BASE (all three
  // endpoints at that one origin) when that variable is set and not blank; the request deadline
  // replaced by FENRA_OAUTH_REQUEST_TIMEOUT_MS (whole milliseconds), so that a test of a stalled
  // provider drives it short.
  static OAuthProviderClient from_environment();
  explicit OAuthProviderClient(std::map<std::string, ProviderHosts, std::less<>> hosts,
                               std::chrono::milliseconds timeout = kRequestDeadline);

  std::string authorize_url(std::string_view provider, std::string_view client_id,
                            std::string_view state, std::string_view redirect_uri,
                            std::string_view code_challenge) const;

  // The account behind an authorization code, or the error text (the provider named first).
  // Blocks for up to two or three requests; never throws.
  std::variant<ProviderUser, std::string> exchange_code(
      std::string_view provider, std::string_view client_id, std::string_view client_secret,
      std::string_view code, std::string_view redirect_uri, std::string_view code_verifier) const;

 private:
  const ProviderHosts* hosts_of(std::string_view provider) const;

  std::map<std::string, ProviderHosts, std::less<>> hosts_;
  std::chrono::milliseconds timeout_;
};

// RFC 3986 unreserved bytes kept, every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// base64url (no padding) of SHA-256 over the verifier's characters.
std::string pkce_challenge(std::string_view code_verifier);

namespace detail {
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};
// One HTTPS request; the error text of a transport failure otherwise.
std::variant<HttpAnswer, std::string> https_request(
    std::string_view method, std::string_view url,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string body,
    std::chrono::milliseconds timeout);
}  // namespace detail

}  // namespace fenra::server::routes::auth
