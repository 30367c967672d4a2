#include "node/sign_in/oauth_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>

#include "node/sign_in/text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "node/process/env_duration.hpp"

namespace fenra::server::routes::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace json = base::json;

namespace {

struct Url {
  std::string host;
  std::string port;
  std::string target;
};

std::optional<Url> parse_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Url out;
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) out.port = std::string(authority.substr(1));
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.port.empty()) out.port = "443";
  return out;
}

std::string form(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += percent_encode(key);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

const json::Value* member(const json::Value& value, std::string_view key) {
  return value.is_object() ? value.find(key) : nullptr;
}
std::optional<std::string> text_member(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->as_string();
}

// A request whose transport failed or whose status is 400-599: the error text; else the body.
std::variant<std::string, std::string> fetch(
    std::string_view method, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string body,
    std::chrono::milliseconds timeout) {
  auto answer = detail::https_request(method, url, headers, std::move(body), timeout);
  if (auto* error = std::get_if<std::string>(&answer)) {
    return std::variant<std::string, std::string>(std::in_place_index<0>, *error);
  }
  auto& ok = std::get<detail::HttpAnswer>(answer);
  if (ok.status >= 400 && ok.status <= 599) {
    return std::variant<std::string, std::string>(
        std::in_place_index<0>, "HTTP status " + std::to_string(ok.status) + " from " + url);
  }
  return std::variant<std::string, std::string>(std::in_place_index<1>, std::move(ok.body));
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string pkce_challenge(std::string_view code_verifier) {
  const auto digest = crypto::sha256(std::span(
      reinterpret_cast<const std::uint8_t*>(code_verifier.data()), code_verifier.size()));
  return base::base64_encode(digest, base::Base64Alphabet::kUrlSafe,
                             base::Base64Padding::kUnpadded);
}

OAuthProviderClient OAuthProviderClient::from_environment() {
  std::map<std::string, ProviderHosts, std::less<>> hosts{
      {"google",
       {"https://accounts.google.com", "https://oauth2.googleapis.com",
        "https://www.googleapis.com"}},
      {"github", {"https://github.com", "https://github.com", "https://api.github.com"}},
      {"discord", {"https://discord.com", "https://discord.com", "https://discord.com"}},
      {"apple", {"https://appleid.apple.com", "https://appleid.apple.com",
                 "https://appleid.apple.com"}},
  };
  for (auto& [word, entry] : hosts) {
    std::string name = "FENRA_OAUTH_";
    for (char c : word) name += static_cast<char>(c - 'a' + 'A');
    name += "_BASE";
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) continue;
    std::string base(text::trim(value));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty()) entry = {base, base, base};
  }
  return OAuthProviderClient(
      std::move(hosts),
      node::process::env_duration("FENRA_OAUTH_REQUEST_TIMEOUT_MS", std::chrono::milliseconds(kRequestDeadline)));
}

OAuthProviderClient::OAuthProviderClient(std::map<std::string, ProviderHosts, std::less<>> hosts,
                                         std::chrono::milliseconds timeout)
    : hosts_(std::move(hosts)), timeout_(timeout) {}

const ProviderHosts* OAuthProviderClient::hosts_of(std::string_view provider) const {
  const auto found = hosts_.find(provider);
  return found == hosts_.end() ? nullptr : &found->second;
}

std::string OAuthProviderClient::authorize_url(std::string_view provider,
                                               std::string_view client_id,
                                               std::string_view state,
                                               std::string_view redirect_uri,
                                               std::string_view code_challenge) const {
  const ProviderHosts* hosts = hosts_of(provider);
  if (hosts == nullptr) {
    // A word no provider answers to: a host under the reserved .invalid domain, which never
    // resolves, so nothing about this node leaves it.
    return "https://oauth.provider.invalid/authorize?state=" + percent_encode(state);
  }
  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
  Pairs pairs;
  std::string path;
  if (provider == "google") {
    path = "/o/oauth2/v2/auth";
    pairs = {{"client_id", client_id},       {"redirect_uri", redirect_uri},
             {"response_type", "code"},      {"scope", "openid email profile"},
             {"state", state},               {"access_type", "offline"},
             {"prompt", "consent"}};
  } else if (provider == "github") {
    path = "/login/oauth/authorize";
    pairs = {{"client_id", client_id},
             {"redirect_uri", redirect_uri},
             {"scope", "read:user user:email"},
             {"state", state}};
  } else if (provider == "discord") {
    path = "/api/oauth2/authorize";
    pairs = {{"client_id", client_id},
             {"redirect_uri", redirect_uri},
             {"response_type", "code"},
             {"scope", "identify email"},
             {"state", state}};
  } else {
    path = "/auth/authorize";
    pairs = {{"client_id", client_id},    {"redirect_uri", redirect_uri},
             {"response_type", "code"},   {"scope", "name email"},
             {"response_mode", "form_post"}, {"state", state}};
  }
  pairs.emplace_back("code_challenge", code_challenge);
  pairs.emplace_back("code_challenge_method", "S256");
  return hosts->authorize + path + "?" + form(pairs);
}

std::variant<ProviderUser, std::string> OAuthProviderClient::exchange_code(
    std::string_view provider, std::string_view client_id, std::string_view client_secret,
    std::string_view code, std::string_view redirect_uri, std::string_view code_verifier) const {
  const bool google = provider == "google";
  const bool github = provider == "github";
  const bool discord = provider == "discord";
  const ProviderHosts* hosts = hosts_of(provider);
  if ((!google && !github && !discord) || hosts == nullptr) {
    return "unsupported OAuth provider: " + std::string(provider);
  }
  const std::string p(provider);
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // The token request.
  std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {"code", code},
      {"client_id", client_id},
      {"client_secret", client_secret},
      {"redirect_uri", redirect_uri}};
  if (!github) fields.emplace_back("grant_type", "authorization_code");
  fields.emplace_back("code_verifier", code_verifier);
  Headers token_headers = {{"content-type", "application/x-www-form-urlencoded"}};
  if (github) token_headers.emplace_back("accept", "application/json");
  const std::string token_path =
      google ? "/token" : github ? "/login/oauth/access_token" : "/api/oauth2/token";
  auto token_answer =
      fetch("POST", hosts->token + token_path, token_headers, form(fields), timeout_);
  if (token_answer.index() == 0) return p + " token endpoint: " + std::get<0>(token_answer);
  json::Value token_body;
  try {
    token_body = json::parse(std::get<1>(token_answer));
  } catch (const std::exception& error) {
    return p + " token decode: " + error.what();
  }
  const std::optional<std::string> access_token = text_member(token_body, "access_token");
  if (!access_token) return p + " token response missing access_token";

  ProviderUser user;
  user.provider = p;
  if (google) user.id_token = text_member(token_body, "id_token");

  // The account.
  Headers user_headers;
  if (github) {
    user_headers = {{"user-agent", "fenra-server"}, {"authorization", "token " + *access_token}};
  } else {
    user_headers = {{"authorization", "Bearer " + *access_token}};
  }
  const std::string user_path =
      google ? "/oauth2/v2/userinfo" : github ? "/user" : "/api/users/@me";
  const std::string user_word = google ? "google userinfo" : p + " user";
  auto user_answer = fetch("GET", hosts->api + user_path, user_headers, {}, timeout_);
  if (user_answer.index() == 0) return user_word + ": " + std::get<0>(user_answer);
  json::Value record;
  try {
    record = json::parse(std::get<1>(user_answer));
  } catch (const std::exception& error) {
    return user_word + " decode: " + error.what();
  }
  if (github) {
    const json::Value* id = member(record, "id");
    if (id == nullptr) return "github user missing id";
    user.external_id = id->is_string() ? json::write_compact(*id) : json::write_compact(*id);
    user.email = text_member(record, "email");
    user.name = text_member(record, "name");
    if (!user.name) user.name = text_member(record, "login");
  } else {
    const std::optional<std::string> id = text_member(record, "id");
    if (!id) return user_word + " missing id";
    user.external_id = *id;
    user.email = text_member(record, "email");
    user.name = text_member(record, google ? "name" : "username");
    if (!user.name) user.name = user.email;
  }
  if (github && !user.email) {
    // Best effort: without a readable primary address the sign-in goes on without one.
    auto emails = fetch("GET", hosts->api + "/user/emails", user_headers, {}, timeout_);
    if (emails.index() == 1) {
      try {
        const json::Value list = json::parse(std::get<1>(emails));
        if (list.is_array()) {
          for (const json::Value& entry : list.as_array()) {
            const json::Value* primary = member(entry, "primary");
            if (primary == nullptr || !primary->is_bool() || !primary->as_bool()) continue;
            user.email = text_member(entry, "email");
            break;
          }
        }
      } catch (const std::exception&) {
      }
    }
  }
  return user;
}

namespace detail {

std::variant<HttpAnswer, std::string> https_request(
    std::string_view method, std::string_view url_text,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string body,
    std::chrono::milliseconds timeout) {
  const std::optional<Url> url = parse_https(url_text);
  if (!url) return "not an https URL: " + std::string(url_text);
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  boost::system::error_code setup;
  tls.set_default_verify_paths(setup);
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url->host.c_str())) {
    return std::string("TLS: cannot set the server name");
  }
  stream.set_verify_callback(asio::ssl::host_name_verification(url->host));
  std::variant<HttpAnswer, std::string> result = std::string("request did not finish");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
          result = std::string(step) + ": " +
                   (ec == beast::error::timeout ? std::string("operation timed out")
                                                : ec.message());
        };
        asio::ip::tcp::resolver resolver(io);
        auto [rec, endpoints] = co_await resolver.async_resolve(
            url->host, url->port, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return fail("resolve " + url->host, rec);
        // One deadline for the whole request: every later step runs against the same instant.
        beast::get_lowest_layer(stream).expires_at(deadline);
        auto [cec, endpoint] = co_await beast::get_lowest_layer(stream).async_connect(
            endpoints, asio::as_tuple(asio::use_awaitable));
        if (cec) co_return fail("connect", cec);
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                     asio::as_tuple(asio::use_awaitable));
        if (hec) co_return fail("TLS handshake", hec);
        bhttp::request<bhttp::string_body> request;
        request.method_string(std::string(method));
        request.target(url->target);
        request.version(11);
        request.set(bhttp::field::host, url->port == "443" ? url->host : url->host + ":" + url->port);
        for (const auto& [name, value] : headers) request.set(name, value);
        if (method != "GET") {
          request.body() = std::move(body);
          request.prepare_payload();
        }
        auto [wec, wn] = co_await bhttp::async_write(stream, request,
                                                     asio::as_tuple(asio::use_awaitable));
        if (wec) co_return fail("send", wec);
        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(1 << 20);
        auto [rdec, rn] = co_await bhttp::async_read(stream, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
        if (rdec) co_return fail("receive", rdec);
        result = HttpAnswer{parser.get().result_int(), std::move(parser.get().body())};
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  io.run();
  return result;
}

}  // namespace detail

}  // namespace fenra::server::routes::auth
