#pragma once

// A node bound to its owner, as the owner-only route tests set it up: the gate directory that
// knows the owner's key and the rows it holds by id, the owner binding among its delegation
// edges, and a certificate store in SQLite memory beside it holding the owner's root account.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "server/tests/auth_directory_double.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/store/sqlite/area_stores.hpp"

namespace fenra::server::test {

inline constexpr const char* kNode = "node-k";
inline constexpr const char* kOwner = "owner-k";

// The owner's key is a user identity; the node and every other key are unknown to it.
class OwnerKeyDirectory : public node::sign_in::test::GateDirectory {
 public:
  std::string owner = kOwner;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    if (key_id != owner) return std::nullopt;
    records::KeyRecord record;
    record.key_id = owner;
    record.identity_type = "user";
    return record;
  }
};

// ...and the rows it holds answer by attestation id.
class OwnerDirectory : public OwnerKeyDirectory {
 public:
  bool attestations_down = false;  // the by-id read fails as an unreadable store's does

  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    if (attestations_down) throw records::FederationError::backend("attestations unreadable");
    for (const auto& row : rows) {
      if (row.attestation_id == id) return row;
    }
    return std::nullopt;
  }
};

// The owner binding: the owner delegates `scope` to `node` for the purpose "owner_binding".
inline records::Attestation& bind_owner(node::sign_in::test::GateDirectory& directory,
                                        const std::string& scope, const std::string& node = kNode) {
  records::Attestation& binding = directory.delegate(kOwner, node, scope);
  binding.attestation_envelope.as_object().push_back("delegation_purpose", "owner_binding");
  binding.attestation_id = "owner-binding";
  return binding;
}

struct Account {
  std::string wa_id;
  std::string name;
  engine::lens::WaRole role;
};

// A certificate store on `sqlite` over `directory` holding the owner's account "root-1" (root)
// and `others`.
inline std::shared_ptr<node::sign_in::WaCertStore> owner_cert_store(
    const std::shared_ptr<store::sqlite::SqliteBackend>& sqlite,
    std::shared_ptr<const federation::FederationDirectory> directory,
    const std::vector<Account>& others = {}) {
  auto certs = std::make_shared<node::sign_in::WaCertStore>(store::sqlite::make_wa_cert_store(sqlite),
                                                   std::move(directory));
  certs->upsert_wa_cert(node::sign_in::test::make_cert("root-1", "Owner", engine::lens::WaRole::root));
  for (const Account& account : others) {
    certs->upsert_wa_cert(node::sign_in::test::make_cert(account.wa_id, account.name, account.role));
  }
  return certs;
}

}  // namespace fenra::server::test
