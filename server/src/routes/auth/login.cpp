#include "routes/auth/login.hpp"

#include <array>
#include <chrono>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "routes/auth/login_throttle.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/verify.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"

namespace fenra::server::routes::auth {

struct LoginRequest {
  std::string username;
  std::string password;
};

}  // namespace fenra::server::routes::auth

namespace fenra::codecs {
template <>
inline constexpr auto fields<server::routes::auth::LoginRequest> = table<server::routes::auth::LoginRequest>(
    "LoginRequest", required("username", &server::routes::auth::LoginRequest::username),
    required("password", &server::routes::auth::LoginRequest::password));
}  // namespace fenra::codecs

namespace fenra::server::routes::auth {

namespace {

constexpr std::string_view kSessionTarget = "fenra_server::auth::session";
constexpr std::string_view kStoreTarget = "fenra_server::auth::store";
constexpr node::sign_in::WaRole kRolesInOrder[] = {node::sign_in::WaRole::root, node::sign_in::WaRole::authority, node::sign_in::WaRole::observer};
constexpr std::int64_t kNameScan = 128;
constexpr std::size_t kSaltBytes = 32;
constexpr std::size_t kKeyBytes = 32;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The single active certificate named exactly `name` among the 128 newest of each role.
std::optional<node::sign_in::WaCert> find_active_cert_by_name(const node::sign_in::WaCertStore& store, std::string_view name) {
  std::vector<node::sign_in::WaCert> kept;
  for (node::sign_in::WaRole role : kRolesInOrder) {
    for (node::sign_in::WaCert& cert : store.list_by_role(role, kNameScan)) {
      if (cert.name == name) kept.push_back(std::move(cert));
    }
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return std::move(kept.front());
  std::vector<std::string> holders;
  for (const auto& cert : kept) holders.push_back(cert.wa_id);
  base::log::error(kStoreTarget,
                   "AMBIGUOUS LOGIN NAME — multiple active certs answer to this name. Refusing "
                   "to choose (FenraAgent#1029): resolving one of them silently authenticates "
                   "the caller as whichever the node ordered first, and presents as an eternal "
                   "`password mismatch` when the password belongs to the other.",
                   {{"name", name}, {"holders", "[" + base::joined(holders, ", ") + "]"}});
  throw node::sign_in::AuthStoreError::ambiguous_name(std::string(name), std::move(holders));
}

struct Resolved {
  node::sign_in::WaCert cert;
  std::string_view matched_on;
};

std::optional<Resolved> resolve_identifier(const node::sign_in::WaCertStore& store,
                                           const std::string& identifier) {
  // An empty identifier names no wa_id; asking the store would misreport bad input as a store
  // failure.
  if (!identifier.empty()) {
    if (auto cert = store.get_wa_cert(identifier)) return Resolved{std::move(*cert), "wa_id"};
  }
  if (const std::size_t colon = identifier.find(':'); colon != std::string::npos) {
    const std::string_view provider = std::string_view(identifier).substr(0, colon);
    const std::string_view external_id = std::string_view(identifier).substr(colon + 1);
    if (!provider.empty() && !external_id.empty()) {
      if (auto cert = store.get_by_oauth(provider, external_id)) {
        return Resolved{std::move(*cert), "oauth_pair"};
      }
    }
  }
  if (auto cert = find_active_cert_by_name(store, identifier)) {
    return Resolved{std::move(*cert), "name"};
  }
  return std::nullopt;
}

http::Response invalid_credentials() {
  return node::sign_in::auth_refused_response(401, "auth.login.invalid_credentials", "invalid credentials");
}

http::Response throttled(std::chrono::seconds wait) {
  http::Response response = node::sign_in::auth_refused_response(
      429, "auth.login.throttled",
      "too many failed sign-ins \u2014 try again in " + std::to_string(wait.count()) + " s");
  response.headers.emplace_back("retry-after", std::to_string(wait.count()));
  return response;
}

http::Response store_failure(const node::sign_in::AuthStoreError& error, const std::string& identifier) {
  if (error.kind() == node::sign_in::AuthStoreError::Kind::AmbiguousName) {
    base::log::error(kSessionTarget,
                     "login REFUSED: this name resolves to more than one active cert. Choosing "
                     "one would authenticate the caller as whichever the node ordered first.",
                     {{"identifier", identifier}, {"error", error.what()}});
    // No password has matched yet, so the answer names no account: the holders' wa_ids stay in
    // the operator's log.
    return invalid_credentials();
  }
  base::log::warn(kSessionTarget, "login failed: identity store unavailable",
                  {{"error", error.what()}});
  return node::sign_in::auth_refused_response(503, "auth.login.store_unavailable",
                               "store: " + std::string(error.what()));
}

// Nothing matched: say in the log whether the store holds anything at all, so that an
// operator can tell a wrong identifier from a node reading another database.
http::Response nothing_found(const node::sign_in::WaCertStore& store, const std::string& identifier) {
  std::vector<std::string> names;
  for (node::sign_in::WaRole role : kRolesInOrder) {
    for (const node::sign_in::WaCert& cert : store.list_by_role(role, kNameScan)) names.push_back(cert.name);
  }
  base::log::info(kSessionTarget,
                  "login failed: no cert resolved for identifier — tried wa_id, "
                  "\"<provider>:<external_id>\", then exact human name",
                  {{"identifier", identifier}, {"certs_scanned", names.size()}});
  if (!names.empty()) {
    base::log::debug(kSessionTarget,
                     "login failed: the names this node CAN match (login uses the WHOLE name, "
                     "exactly; owner-hint shows only its first token, which is why a first name "
                     "alone is refused)",
                     {{"names", "[" + base::joined(names, ", ") + "]"}});
  } else {
    base::log::info(kSessionTarget,
                    "login failed: the wa_cert store holds NO certs at all — this node is not "
                    "reading the database the account was created in");
  }
  return invalid_credentials();
}

}  // namespace

std::string password_hash_for(std::string_view password) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  crypto::fill_random(salt);
  std::vector<std::uint8_t> stored(salt.begin(), salt.end());
  const std::vector<std::uint8_t> key =
      crypto::pbkdf2_hmac_sha256(bytes_of(password), salt, kPasswordIterations, kKeyBytes);
  stored.insert(stored.end(), key.begin(), key.end());
  return base::base64_encode(stored);
}

bool verify_password(std::string_view stored, std::string_view password) {
  if (stored.empty()) return false;
  std::vector<std::uint8_t> decoded;
  try {
    decoded = base::base64_decode(stored);
  } catch (const base::EncodingError&) {
    return false;
  }
  if (decoded.size() != kSaltBytes + kKeyBytes) return false;
  const std::span<const std::uint8_t> salt(decoded.data(), kSaltBytes);
  const std::vector<std::uint8_t> derived =
      crypto::pbkdf2_hmac_sha256(bytes_of(password), salt, kPasswordIterations, kKeyBytes);
  // Every byte is compared; the differences are folded without an early exit.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kKeyBytes; ++i) diff |= derived[i] ^ decoded[kSaltBytes + i];
  return diff == 0;
}

http::Response handle_login(const http::Request& request, const node::sign_in::WaCertStore& store,
                            LoginThrottle& throttle) {
  LoginRequest login;
  try {
    login = codecs::detail::read_document(request.body, codecs::fields<LoginRequest>, true);
  } catch (const base::json::ParseError& error) {
    return node::sign_in::json_error(400, "bad request: " + std::string(error.what()));
  }
  const std::string& identifier = login.username;
  const std::string& address = request.peer_address;
  // A closed address is answered before the store is asked anything.
  if (const auto wait = throttle.address_wait(address)) return throttled(*wait);

  std::optional<Resolved> found;
  // A name several certificates carry is refused like a wrong password, and counted as one.
  std::optional<http::Response> ambiguous;
  try {
    found = resolve_identifier(store, identifier);
  } catch (const node::sign_in::AuthStoreError& error) {
    if (error.kind() != node::sign_in::AuthStoreError::Kind::AmbiguousName) {
      return store_failure(error, identifier);
    }
    ambiguous = store_failure(error, identifier);
  }
  // An identifier that resolves nothing is counted under its own text, so that guessing
  // through unknown names is slowed the same way and the answers do not tell them apart.
  auto turn = throttle.take_turn(found ? "wa_id:" + found->cert.wa_id : "identifier:" + identifier,
                                 address);
  if (const auto* wait = std::get_if<std::chrono::seconds>(&turn)) return throttled(*wait);
  LoginThrottle::Turn& attempt = std::get<LoginThrottle::Turn>(turn);
  if (ambiguous) {
    attempt.failed();
    return std::move(*ambiguous);
  }
  if (!found) {
    http::Response answer;
    try {
      answer = nothing_found(store, identifier);
    } catch (const node::sign_in::AuthStoreError& error) {
      return store_failure(error, identifier);
    }
    attempt.failed();
    return answer;
  }
  const node::sign_in::WaCert& cert = found->cert;
  // The password is checked before anything about the account is told: a caller who does not
  // know it learns nothing (not whether the account is inactive or has no password) from the
  // answer, which is the one invalid-credentials refusal until the password matches.
  if (!cert.password_hash) {
    base::log::info(kSessionTarget,
                    "login failed: cert resolved but has NO password_hash (an OAuth-only or "
                    "not-yet-provisioned identity)",
                    {{"wa_id", cert.wa_id}, {"matched_on", found->matched_on}});
    attempt.failed();
    return invalid_credentials();
  }
  if (!verify_password(*cert.password_hash, login.password)) {
    base::log::info(kSessionTarget,
                    "login failed: password mismatch — the cert WAS resolved, so this is the "
                    "credential, not the identifier (PBKDF2-HMAC-SHA256, 100k iters, "
                    "base64(salt32||key32))",
                    {{"wa_id", cert.wa_id}, {"matched_on", found->matched_on}});
    attempt.failed();
    return invalid_credentials();
  }
  attempt.succeeded();
  if (!cert.active) {
    base::log::info(kSessionTarget, "login failed: account is inactive", {{"wa_id", cert.wa_id}});
    return node::sign_in::auth_refused_response(403, "auth.login.account_inactive", "account is inactive");
  }
  try {
    store.update_last_login(cert.wa_id);
  } catch (const std::exception&) {
    // The stamp is advisory; a failure to write it does not refuse a correct sign-in.
  }
  const node::sign_in::UserRole role = node::sign_in::session_role_of(cert.role);
  base::log::info(
      kSessionTarget, "login ok",
      {{"wa_id", cert.wa_id}, {"role", node::sign_in::user_role_word(role)}, {"matched_on", found->matched_on}});
  return http::Response::json(200, node::sign_in::token_response(cert.wa_id, role, kSessionExpiresIn));
}

}  // namespace fenra::server::routes::auth
