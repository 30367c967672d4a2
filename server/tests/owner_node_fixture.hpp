#pragma once

// A node bound to its owner, as the owner-only route tests set it up: the gate directory that
// knows the owner's key and the rows it holds by id, the owner binding among its delegation
// edges, and a certificate store in SQLite memory beside it holding the owner's root account.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/store.hpp"
#include "auth_backends.hpp"
#include "auth_directory_double.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/scores.hpp"

namespace fenra::server::test {

inline constexpr const char* kNode = "node-k";
inline constexpr const char* kOwner = "owner-k";

// The owner's key is a user identity; the node and every other key are unknown to it.
class OwnerKeyDirectory : public auth::test::GateDirectory {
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
inline records::Attestation& bind_owner(auth::test::GateDirectory& directory,
                                        const std::string& scope, const std::string& node = kNode) {
  records::Attestation& binding = directory.delegate(kOwner, node, scope);
  binding.attestation_envelope.as_object().push_back("delegation_purpose", "owner_binding");
  binding.attestation_id = "owner-binding";
  return binding;
}

// ...whose reads of identities, families and communities find none, whose score listing
// filters its rows, and whose hard-case ledger is a list the tests read back.
class LedgerDirectory : public OwnerDirectory {
 public:
  std::vector<records::HardCaseEvent> ledger;

  std::optional<records::IdentityOccurrence> lookup_identity_for_occurrence(
      std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view) const override {
    return {};
  }
  std::vector<records::Family> list_families_for_member_active(std::string_view) const override {
    return {};
  }
  std::vector<records::Community> list_communities_for_member_active(
      std::string_view) const override {
    return {};
  }
  // The criteria of the admin acts' selections and reads, newest first.
  records::ScoresPage list_scores(const records::AttestationFilter& f,
                                  const std::optional<records::AttestationCursor>&,
                                  std::int64_t limit, std::string_view) const override {
    records::ScoresPage page;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      const auto& row = *it;
      const base::json::Value* dimension = row.attestation_envelope.is_object()
                                               ? row.attestation_envelope.find("dimension")
                                               : nullptr;
      const std::string dim = dimension && dimension->is_string() ? dimension->as_string() : "";
      if (f.attesting_key_id && row.attesting_key_id != *f.attesting_key_id) continue;
      if (f.attested_key_id && row.attested_key_id != *f.attested_key_id) continue;
      if (f.attestation_type && row.attestation_type != *f.attestation_type) continue;
      if (f.dimension_exact && dim != *f.dimension_exact) continue;
      if (static_cast<std::int64_t>(page.items.size()) == limit) break;
      page.items.push_back(row);
    }
    return page;
  }
  void record_hard_case(const records::HardCaseEvent& event) const override {
    const_cast<LedgerDirectory*>(this)->ledger.push_back(event);
  }
};

struct Account {
  std::string wa_id;
  std::string name;
  engine::lens::WaRole role;
};

// A certificate store on `sqlite` over `directory` holding the owner's account "root-1" (root)
// and `others`.
inline std::shared_ptr<auth::WaCertStore> owner_cert_store(
    const std::shared_ptr<store::sqlite::SqliteBackend>& sqlite,
    std::shared_ptr<const federation::FederationDirectory> directory,
    const std::vector<Account>& others = {}) {
  auto certs = std::make_shared<auth::WaCertStore>(engine::lens::make_sqlite_wa_cert_store(sqlite),
                                                   std::move(directory));
  certs->upsert_wa_cert(auth::test::make_cert("root-1", "Owner", engine::lens::WaRole::root));
  for (const Account& account : others) {
    certs->upsert_wa_cert(auth::test::make_cert(account.wa_id, account.name, account.role));
  }
  return certs;
}

}  // namespace fenra::server::test
