#pragma once

// The secrets store's PostgreSQL tables (schema fenralens_secrets), each statement on a pooled
// connection without an explicit transaction: the unique content HMAC alone settles a claim
// race between processes sharing the database.

#include <memory>

#include "fenra/store/common/secrets/secrets_store.hpp"

namespace fenra::store::postgres {

class PostgresBackend;

class PostgresSecretsStore final : public store::secrets::SecretsStore {
 public:
  explicit PostgresSecretsStore(std::shared_ptr<PostgresBackend> backend);

  store::secrets::MasterKeyRow active_master_key_row() const override;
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

 private:
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace fenra::store::postgres
