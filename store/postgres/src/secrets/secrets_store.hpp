#pragma once

// The secrets store's PostgreSQL tables (schema fenralens_secrets), each statement on a pooled
// connection without an explicit transaction: the unique content HMAC alone settles a claim
// race between processes sharing the database.

#include <memory>

#include "fenra/store/secrets.hpp"

namespace fenra::store::postgres {

class PostgresBackend;

class PostgresSecretsStore final : public store::secrets::SecretsStore {
 public:
  explicit PostgresSecretsStore(std::shared_ptr<PostgresBackend> backend);

#include "fenra/store/common/secrets/secrets_store_overrides.inc"

 private:
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace fenra::store::postgres
