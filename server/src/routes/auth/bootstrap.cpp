/*
 * Gives a key an active ROOT certificate row unless it already has one. The key's own row is read
 * first, then the row named after it with the "wa-root-" prefix, and only when neither is an
 * active ROOT is a new row written.
 */
#include "routes/auth/bootstrap.hpp"

#include <exception>

#include "node/sign_in/store.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::routes::auth {

namespace {

constexpr std::string_view kTarget = "fenra_server::auth::bootstrap";

// The row must exist, have the root role and be active; a revoked or lesser row does not stop the
// minting.
bool active_root(const std::optional<node::sign_in::WaCert>& cert) {
  return cert && cert->role == node::sign_in::WaRole::root && cert->active;
}

}  // namespace

std::optional<std::string> auto_mint_root_wa_cert(const node::sign_in::WaCertStore& store, std::string_view key) {
  try {
    if (active_root(store.get_wa_cert(key))) {
      base::log::debug(kTarget,
                       "auto-mint ROOT: identity is ALREADY an active ROOT \u2014 no-op",
                       {{"identity", key}});
      return std::nullopt;
    }
    const std::string wa_id = "wa-root-" + std::string(key);
    // Finds the row written by an earlier call, so repeated logins do not write again.
    if (active_root(store.get_wa_cert(wa_id))) return std::nullopt;

    const base::Instant now = base::Instant::now();
    node::sign_in::WaCert cert;
    cert.wa_id = wa_id;
    cert.name = "root:" + std::string(key);
    cert.role = node::sign_in::WaRole::root;
    cert.pubkey = std::string(key);
    cert.jwt_kid = wa_id + "-jwt";
    // The scopes are stored as a JSON array with the single entry "*".
    base::json::Array scopes;
    scopes.push_back(base::json::Value("*"));
    cert.scopes = base::json::Value(std::move(scopes));
    cert.token_type = engine::lens::WaTokenType::standard;
    cert.auto_minted = true;
    cert.active = true;
    cert.created = now;
    cert.last_login = now;
    // An existing inactive or non-root row of this wa_id is overwritten whole; the store keeps
    // its first `created`.
    store.upsert_wa_cert(cert);
    base::log::info(kTarget,
                    "auto-minted admin-eligible identity as ROOT node::sign_in::WaCert (founder \u2192 "
                    "SYSTEM_ADMIN)",
                    {{"identity", key}, {"wa_id", wa_id}});
  } catch (const std::exception& error) {
    // A failed read or write comes back as text instead of an exception, so the caller decides
    // whether it matters.
    return std::string(error.what());
  }
  return std::nullopt;
}

}  // namespace fenra::server::routes::auth
