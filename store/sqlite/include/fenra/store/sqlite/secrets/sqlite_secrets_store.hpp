/*
 * Implements the common secrets-store interface on SQLite, so callers holding the interface reach
 * these tables through virtual calls. The object holds nothing but a handle to the backend, so
 * what must survive between calls lives in the database. Resealing under another master key spans
 * several calls: a key is staged, the sealed rows are loaded, and the resealed rows come back with
 * a key_ref.
 */
#pragma once

// The secrets store's SQLite tables (fenralens_secrets_*), reached through the backend's one
// writer connection: every statement, reads included, runs under the writer mutex so the claim
// race and the access log serialize with everything else on that connection.

#include <memory>

#include "fenra/store/common/secrets/secrets_store.hpp"

namespace fenra::store::sqlite {

// A forward declaration is enough here because a shared_ptr member may point to an incomplete
// type; code that calls into the backend needs the full definition.
class SqliteBackend;

class SqliteSecretsStore final : public store::secrets::SecretsStore {
 public:
  explicit SqliteSecretsStore(std::shared_ptr<SqliteBackend> backend);

  store::secrets::MasterKeyRow active_master_key_row() const override;
  // Const does not mean read-only in this class: it covers the pointer, not the backend behind it,
  // so recording, updating and deleting are const too.
  void record_secret_access(const store::secrets::AccessLogRecord& record) const override;
  std::vector<store::secrets::AccessLogEntry> get_access_logs(
      std::optional<std::string_view> secret_uuid, std::uint64_t limit) const override;
  store::secrets::FilterConfig get_filter_config() const override;
  store::secrets::FilterUpdateResult update_filter_config(std::string_view config_id,
                                                          const base::json::Value& new_config,
                                                          std::string_view accessor) const override;
  std::vector<store::secrets::SecretReference> list_stored_secrets(
      std::uint64_t limit, const store::secrets::SecretsListFilter& filter) const override;
  store::secrets::SecretsStatsCounts stats_counts() const override;
  store::secrets::ClaimOutcome claim_sealed_secret(
      const store::secrets::SealedClaim& claim) const override;

  void insert_manual_secret(const store::secrets::SealedRow& row,
                            std::string_view description) const override;
  std::optional<store::secrets::SealedRow> newest_sealed_by_description(
      std::string_view description) const override;
  std::optional<store::secrets::SealedRow> sealed_by_uuid(
      std::string_view secret_uuid) const override;
  void bump_access_count(std::string_view secret_uuid, std::string_view context) const override;
  bool delete_secret(std::string_view secret_uuid) const override;
  store::secrets::DetectedOutcome store_detected_secret(
      const store::secrets::SealedDetected& detected) const override;
  store::secrets::StagedKey stage_software_master_key(std::string_view key_ref) const override;
  void stage_hardware_master_key(std::string_view key_ref,
                                 std::string_view descriptor) const override;
  std::vector<store::secrets::SealedRow> load_all_sealed() const override;
  // The span does not own its rows, so the caller must keep them alive until the call returns.
  std::uint64_t commit_resealed(std::string_view key_ref,
                                std::span<const store::secrets::ResealedRow> rows,
                                bool switch_keys) const override;

 private:
  // Shared ownership keeps the backend alive for as long as this store exists.
  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace fenra::store::sqlite
