#pragma once

// The secrets store's SQLite tables (fenralens_secrets_*), reached through the backend's one
// writer connection: every statement, reads included, runs under the writer mutex so the claim
// race and the access log serialize with everything else on that connection.

#include <memory>

#include "fenra/store/secrets.hpp"

namespace fenra::store::sqlite {

class SqliteBackend;

class SqliteSecretsStore final : public store::secrets::SecretsStore {
 public:
  explicit SqliteSecretsStore(std::shared_ptr<SqliteBackend> backend);

#include "fenra/store/common/secrets/secrets_store_overrides.inc"

 private:
  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace fenra::store::sqlite
