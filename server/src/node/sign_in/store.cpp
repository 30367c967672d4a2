/*
 * Puts sign-in's certificate operations on top of the engine's store. An operation first obtains
 * the engine store through certs(), which throws NoBackend when there is none, and then makes its
 * engine call inside wa_cert_call, so that callers see an engine failure as an AuthStoreError. The
 * lookups by live OAuth identity and by e-mail have no engine query of their own: they list
 * certificates role by role and filter them in memory. When several match, the OAuth lookup throws
 * while the e-mail lookup logs and answers none.
 */
#include "node/sign_in/store.hpp"

#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/lens/lens_service_error.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::server::node::sign_in {

namespace {

constexpr std::string_view kTarget = "fenra_server::auth::store";
// Both scans walk the roles in this order, which also fixes the order of the wa_ids in the
// ambiguity log. A role left out here would be invisible to both scans.
constexpr WaRole kRolesInOrder[] = {WaRole::root, WaRole::authority, WaRole::observer};
// Applies to each role's listing before any filtering, so one lookup reads at most 3 x 128 = 384
// certificates, and rows the filter then discards use up places too.
constexpr std::int64_t kLiveHolderScan = 128;
// Also per role and before filtering, at most 3 x 512 = 1536 rows. A certificate past the limit is
// neither found nor counted as a duplicate.
constexpr std::int64_t kPreProvisionedScan = 512;

// Runs one engine store call, turning its wa_cert error into the WaCertFailure variant.
template <typename F>
decltype(auto) wa_cert_call(F&& fn) {
  try {
    // decltype(auto) passes the callable's result type through, void included, so upsert_wa_cert
    // can share this wrapper with the reads.
    return std::forward<F>(fn)();
  } catch (const engine::lens::LensServiceError& error) {
    // Only LensServiceError is translated; any other exception reaches the caller unchanged.
    throw AuthStoreError::wa_cert_failure(error.what());
  }
}

std::string trimmed_ascii_lower(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

AuthStoreError AuthStoreError::no_backend() {
  return {Kind::NoBackend,
          "this node's engine has no auth-capable backend (expected SQLite or PostgreSQL) — WA "
          "certs and service-token revocation cannot be read or written, so login, /v1/self, "
          "accord and federation are all unavailable on this node"};
}

AuthStoreError AuthStoreError::wa_cert_failure(std::string error_text) {
  return {Kind::WaCertFailure, "wa_cert: " + error_text};
}

AuthStoreError AuthStoreError::service_token_revocation(std::string error_text) {
  return {Kind::ServiceTokenRevocation, "service-token revocation: " + error_text};
}

AuthStoreError AuthStoreError::ambiguous_provider(std::string provider, std::size_t count) {
  return {Kind::AmbiguousProvider, std::to_string(count) + " live certificates claim the same " +
                                       provider + " identity — refusing to choose between them"};
}

// The text lists the wa_ids, unlike that of ambiguous_provider, because its advice is to sign in
// with one of them.
AuthStoreError AuthStoreError::ambiguous_name(std::string name, std::vector<std::string> wa_ids) {
  return {Kind::AmbiguousName,
          std::to_string(wa_ids.size()) + " active certificates answer to the name " + name + " (" +
              base::joined(wa_ids, ", ") +
              ") — refusing to choose between them. Sign in with the wa_id instead, or give "
              "these certs distinct names; picking one would silently authenticate you as "
              "whichever the node happened to order first."};
}

WaCertStore::WaCertStore(std::shared_ptr<engine::lens::WaCertStore> certs,
                         std::shared_ptr<const fenra::federation::FederationDirectory> directory)
    : certs_(std::move(certs)), directory_(std::move(directory)) {}

WaCertStore WaCertStore::of(const engine::EngineParts& parts) {
  std::shared_ptr<engine::lens::WaCertStore> certs;
  // Without a backend the pointer stays null and construction still succeeds; the failure appears
  // at the first operation, when certs() is called.
  if (parts.backend) certs = engine::lens::wa_cert_store_of(parts);
  // An engine composed over its own backend carries no directory object in its services; the
  // bearer resolution and the signer check read the same backend's directory then.
  std::shared_ptr<const fenra::federation::FederationDirectory> directory = parts.services.directory;
  if (!directory && parts.backend) {
    directory = parts.backend->directory();
  }
  return WaCertStore(std::move(certs), std::move(directory));
}

// Callers resolve this before entering wa_cert_call, so a missing backend is reported as NoBackend
// and the engine is not touched.
engine::lens::WaCertStore& WaCertStore::certs() const {
  if (!certs_) throw AuthStoreError::no_backend();
  return *certs_;
}

std::optional<WaCert> WaCertStore::get_wa_cert(std::string_view wa_id) const {
  auto& certs = this->certs();
  return wa_cert_call([&] { return certs.get_wa_cert(wa_id); });
}

void WaCertStore::upsert_wa_cert(const WaCert& cert) const {
  auto& certs = this->certs();
  wa_cert_call([&] { certs.upsert_wa_cert(cert); });
}

bool WaCertStore::set_active(std::string_view wa_id, bool active) const {
  auto& certs = this->certs();
  return wa_cert_call([&] { return certs.set_active(wa_id, active); });
}

bool WaCertStore::update_last_login(std::string_view wa_id) const {
  auto& certs = this->certs();
  return wa_cert_call([&] { return certs.update_last_login(wa_id, base::Instant::now()); });
}

std::vector<WaCert> WaCertStore::list_by_role(WaRole role, std::int64_t limit) const {
  auto& certs = this->certs();
  return wa_cert_call([&] { return certs.list_by_role(role, limit); });
}

std::vector<WaCert> WaCertStore::live_oauth_holders(std::string_view provider,
                                                    std::string_view external_id) const {
  std::vector<WaCert> holders;
  for (WaRole role : kRolesInOrder) {
    for (WaCert& cert : list_by_role(role, kLiveHolderScan)) {
      // An empty optional never equals a value, so a certificate with no bound identity does not
      // match even when external_id is empty.
      if (cert.active && cert.oauth_provider == provider && cert.oauth_external_id == external_id) {
        // The listing is a temporary owned by this loop, so a match can be moved out instead of
        // copied.
        holders.push_back(std::move(cert));
      }
    }
  }
  return holders;
}

std::optional<WaCert> WaCertStore::get_by_oauth(std::string_view provider,
                                                std::string_view external_id) const {
  std::vector<WaCert> holders = live_oauth_holders(provider, external_id);
  if (holders.size() == 1) return std::move(holders.front());
  // Throwing, rather than returning nothing, keeps an ambiguous identity distinct from an unknown
  // one. The wa_ids go to the log only; the exception carries the provider and the count.
  if (holders.size() > 1) {
    std::vector<std::string> ids;
    for (const auto& holder : holders) ids.push_back(holder.wa_id);
    const std::string listed = "[" + base::joined(ids, ", ") + "]";
    base::log::error(kTarget,
                     "AMBIGUOUS provider identity — multiple live certs claim this account. "
                     "Refusing to choose: picking one silently signs the human in with whichever "
                     "rights that cert happens to carry. Retire all but the intended holder.",
                     {{"provider", provider}, {"holders", holders.size()}, {"wa_ids", listed}});
    throw AuthStoreError::ambiguous_provider(std::string(provider), holders.size());
  }
  // No live holder among the newest: the pair's own row, whatever its state; callers check
  // `active` themselves.
  auto& certs = this->certs();
  // This lookup goes by the pair alone and takes no limit, so it can also return a certificate
  // that lay outside the 128 scanned for its role.
  return wa_cert_call([&] { return certs.get_by_oauth_pair(provider, external_id); });
}

std::optional<WaCert> WaCertStore::find_pre_provisioned_by_email(std::string_view email) const {
  const std::string wanted = trimmed_ascii_lower(email);
  std::vector<WaCert> matches;
  for (WaRole role : kRolesInOrder) {
    for (WaCert& cert : list_by_role(role, kPreProvisionedScan)) {
      // The order matters: oauth_links must be known to hold a value, and that value to be an
      // object, before find is called on it below. A certificate that already has an external id
      // is bound and no longer up for claiming.
      if (!cert.active || cert.oauth_external_id || !cert.oauth_links ||
          !cert.oauth_links->is_object()) {
        continue;
      }
      const base::json::Value* stored = cert.oauth_links->find("email");
      // A missing or non-string "email" member just means no match; it is not an error.
      if (stored && stored->is_string() && trimmed_ascii_lower(stored->as_string()) == wanted) {
        matches.push_back(std::move(cert));
      }
    }
  }
  if (matches.size() == 1) return std::move(matches.front());
  if (matches.size() > 1) {
    // The caller gets the same empty answer as for no match, so this log entry is what tells the
    // two cases apart.
    base::log::warn(kTarget,
                    "oauth sign-in: " + std::to_string(matches.size()) +
                        " active certs are pre-provisioned for the same email — refusing to "
                        "choose. An operator must retire the duplicates; binding to whichever "
                        "row the index returned would be arbitrary.",
                    {{"matches", matches.size()}});
  }
  return std::nullopt;
}

bool WaCertStore::bind_oauth_identity(std::string_view wa_id, std::string_view provider,
                                      std::string_view external_id) const {
  std::optional<WaCert> cert = get_wa_cert(wa_id);
  if (!cert) return false;
  // Any external id blocks the bind, even one equal to the pair being bound, so repeating a
  // successful bind returns false.
  if (cert->oauth_external_id) {
    base::log::warn(kTarget, "refusing to rebind a cert that already carries an oauth identity",
                    {{"wa_id", cert->wa_id}});
    return false;
  }
  cert->oauth_provider = std::string(provider);
  cert->oauth_external_id = std::string(external_id);
  // Writes back the whole record read above, with only the two identity fields changed. A store
  // failure here throws; false is kept for unknown and already bound certificates.
  upsert_wa_cert(*cert);
  return true;
}

}  // namespace fenra::server::node::sign_in
