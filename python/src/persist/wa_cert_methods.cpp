// The wise-authority certificate and service-token revocation methods of Engine: a document is
// decoded before the store is touched; each call runs one operation of the engine's backend's
// certificate store or revocation list.

#include <string>
#include <utility>
#include <vector>

#include "binding/pending_error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/engine/lens/lens_service_error.hpp"
#include "fenra/engine/lens/service_tokens.hpp"
#include "fenra/engine/lens/wa_cert.hpp"
#include "persist/ticket_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace lens = engine::lens;

// The store operation on the store `store_of` opens, with the interpreter lock released; its
// failure as the exception its code token names, with its display text.
template <typename StoreOf, typename F>
decltype(auto) on_store_of(engine::EngineHandle& h, StoreOf&& store_of, F&& fn) {
  try {
    // The store is opened inside the callback, so a LensServiceError from opening it is translated
    // just like one from the operation. What store_of returns is a temporary that lasts until fn
    // finishes, so fn should not return a reference into the store.
    return lens_store_call(
        h, [&]() -> decltype(auto) { return std::forward<F>(fn)(*store_of(h.parts())); });
  } catch (const lens::LensServiceError& error) {
    // Translated after lens_store_call has unwound, not inside the callback. Other exception types
    // pass through as they are.
    throw lens_error_to_py(error.code(), error.what());
  }
}

template <typename F>
decltype(auto) on_store(engine::EngineHandle& h, F&& fn) {
  // Binds the certificate store for the wa_cert methods; the service-token methods call
  // on_store_of with their own store.
  return on_store_of(h, lens::wa_cert_store_of, std::forward<F>(fn));
}

// Shared by the three single-certificate lookups, so a certificate that is not found becomes an
// absent result and not an error or a JSON null. It runs after the store call has returned.
std::optional<std::string> written(const std::optional<lens::WaCert>& cert) {
  if (!cert) return std::nullopt;
  return lens::write_wa_cert_json(*cert);
}

[[noreturn]] void refuse(const std::string& text) {
  throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument, text);
}

}  // namespace

void wa_cert_upsert(engine::EngineHandle& h, const std::string& cert_json) {
  lens::WaCert cert;
  try {
    cert = lens::read_wa_cert(cert_json);
  } catch (const base::json::ParseError& error) {
    // Only a ParseError is reworded as an invalid argument. Since refuse does not return, the
    // store call below is never reached with a cert left at its default.
    refuse(std::string("WaCert decode: ") + error.what());
  }
  on_store(h, [&](lens::WaCertStore& store) { store.upsert_wa_cert(cert); });
}

std::optional<std::string> wa_cert_get(engine::EngineHandle& h, const std::string& wa_id) {
  return written(on_store(h, [&](lens::WaCertStore& store) { return store.get_wa_cert(wa_id); }));
}

std::optional<std::string> wa_cert_get_by_kid(engine::EngineHandle& h, const std::string& jwt_kid) {
  return written(on_store(h, [&](lens::WaCertStore& store) { return store.get_by_kid(jwt_kid); }));
}

std::optional<std::string> wa_cert_get_by_oauth(engine::EngineHandle& h,
                                                const std::string& oauth_provider,
                                                const std::string& oauth_external_id) {
  // Both halves of the pair go to one lookup, so an external id is not searched for without its
  // provider.
  return written(on_store(h, [&](lens::WaCertStore& store) {
    return store.get_by_oauth_pair(oauth_provider, oauth_external_id);
  }));
}

std::string wa_cert_list_by_role(engine::EngineHandle& h, const std::string& role,
                                 std::int64_t limit) {
  const auto parsed = lens::parse_wa_role(role);
  // The role must be settled before the lambda below dereferences it. The limit is not checked
  // here: zero or a negative number reaches the store as given.
  if (!parsed) refuse("unknown role `" + role + "` (expected root | authority | observer)");
  const std::vector<lens::WaCert> certs =
      on_store(h, [&](lens::WaCertStore& store) { return store.list_by_role(*parsed, limit); });
  std::string out;
  out.reserve(128);
  // The array is assembled by hand from certificates already written as JSON, with a comma before
  // each one but the first. No matches gives [], two give [c1,c2].
  out += '[';
  for (std::size_t i = 0; i < certs.size(); ++i) {
    if (i != 0) out += ',';
    out += lens::write_wa_cert_json(certs[i]);
  }
  out += ']';
  return out;
}

bool wa_cert_set_active(engine::EngineHandle& h, const std::string& wa_id, bool active) {
  // The store's own answer is returned unchanged.
  return on_store(h, [&](lens::WaCertStore& store) { return store.set_active(wa_id, active); });
}

bool wa_cert_update_last_login(engine::EngineHandle& h, const std::string& wa_id,
                               const std::string& login_time_iso) {
  base::Instant at;
  try {
    // Parsed before the store call, so a bad time changes nothing. The store receives the instant
    // and not the text; the error quotes the text as given.
    at = base::parse_rfc3339_strict(login_time_iso);
  } catch (const base::InstantParseError& error) {
    refuse("login_time_iso must be RFC 3339, got `" + login_time_iso + "`: " + error.what());
  }
  return on_store(h,
                  [&](lens::WaCertStore& store) { return store.update_last_login(wa_id, at); });
}

// The service-token revocation list.

void service_token_revocation_record(engine::EngineHandle& h, const std::string& revocation_json) {
  lens::RevokedServiceToken token;
  try {
    // The same order as in wa_cert_upsert: a document that fails to parse is refused before the
    // revocation list is opened.
    token = lens::read_revoked_service_token(revocation_json);
  } catch (const base::json::ParseError& error) {
    refuse(std::string("RevokedServiceToken decode: ") + error.what());
  }
  on_store_of(h, lens::revocation_store_of, [&](lens::RevokedServiceTokenStore& store) { store.record_revocation(token); });
}

std::string service_token_revocation_list(engine::EngineHandle& h) {
  // The list is fetched first and turned into JSON only after the store call is over.
  return lens::write_revoked_service_tokens(
      on_store_of(h, lens::revocation_store_of, [](lens::RevokedServiceTokenStore& store) { return store.list_revocations(); }));
}

std::optional<std::string> service_token_revocation_check(engine::EngineHandle& h,
                                                          const std::string& token_hash) {
  // The argument must already be the token's hash, since nothing here hashes it. The result is
  // kept by value, so it can be written out after the store call ends.
  const auto found = on_store_of(h, lens::revocation_store_of, [&](lens::RevokedServiceTokenStore& store) {
    return store.check_revocation(token_hash);
  });
  // An absent result means the list holds no entry for this hash; otherwise the caller gets the
  // whole entry as JSON and not a plain yes.
  if (!found) return std::nullopt;
  return lens::write_revoked_service_token(*found);
}

}  // namespace fenra::py::persist_engine
