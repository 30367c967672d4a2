#pragma once

// The server's access layer over the engine's identity certificates (fenralens_wa_cert): reads
// by wa_id, by primary OAuth identity and by role, whole-record writes, activation and login
// stamps, the pre-provisioned e-mail lookup and OAuth binding. It refuses to choose between
// several live certificates that claim one provider identity.
//
// Threads: every operation runs on the calling thread and is safe from any thread; the engine
// store serialises on the SQLite writer connection's mutex (or a pooled PostgreSQL connection).
// Operations that list several roles take that lock once per role, so they see no single
// snapshot across roles. A read followed by an upsert is not atomic: the last writer wins.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/engine/lens/wa_cert.hpp"

namespace fenra::engine {
struct EngineParts;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::node::sign_in {

using engine::lens::WaCert;
using engine::lens::WaRole;

class AuthStoreError : public base::Error {
 public:
  enum class Kind {
    NoBackend,
    WaCertFailure,
    ServiceTokenRevocation,
    AmbiguousProvider,
    AmbiguousName
  };

  static AuthStoreError no_backend();
  // `error_text` is the wa_cert error's own text ("conflict: ...").
  static AuthStoreError wa_cert_failure(std::string error_text);
  static AuthStoreError service_token_revocation(std::string error_text);
  static AuthStoreError ambiguous_provider(std::string provider, std::size_t count);
  static AuthStoreError ambiguous_name(std::string name, std::vector<std::string> wa_ids);

  Kind kind() const noexcept { return kind_; }

 private:
  AuthStoreError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

class WaCertStore {
 public:
  // `certs` null: the engine has no certificate-capable backend, and every operation fails with
  // NoBackend touching nothing. `directory` is the same node's federation directory, read by
  // bearer resolution and the signer check; null when the node has none.
  WaCertStore(std::shared_ptr<engine::lens::WaCertStore> certs,
              std::shared_ptr<const fenra::federation::FederationDirectory> directory);
  // Over the engine's own backend and directory.
  static WaCertStore of(const engine::EngineParts& parts);

  std::optional<WaCert> get_wa_cert(std::string_view wa_id) const;
  void upsert_wa_cert(const WaCert& cert) const;
  bool set_active(std::string_view wa_id, bool active) const;
  // Stamps the current UTC instant.
  bool update_last_login(std::string_view wa_id) const;
  std::vector<WaCert> list_by_role(WaRole role, std::int64_t limit) const;
  // Active certificates whose primary OAuth identity is the pair, among the 128 newest of each
  // role (root, authority, observer).
  std::vector<WaCert> live_oauth_holders(std::string_view provider,
                                         std::string_view external_id) const;
  // One live holder, or (with none) the first row carrying the pair, active or not. Several
  // live holders: AmbiguousProvider.
  std::optional<WaCert> get_by_oauth(std::string_view provider, std::string_view external_id) const;
  // The one active, not yet bound certificate pre-provisioned for the address (trimmed, ASCII
  // case folded); none when there is none or several.
  std::optional<WaCert> find_pre_provisioned_by_email(std::string_view email) const;
  // Binds the pair to an unbound certificate; false for an unknown or already bound one.
  bool bind_oauth_identity(std::string_view wa_id, std::string_view provider,
                           std::string_view external_id) const;

  const std::shared_ptr<const fenra::federation::FederationDirectory>& directory() const {
    return directory_;
  }

 private:
  engine::lens::WaCertStore& certs() const;

  std::shared_ptr<engine::lens::WaCertStore> certs_;
  std::shared_ptr<const fenra::federation::FederationDirectory> directory_;
};

}  // namespace fenra::server::node::sign_in
