#pragma once

// The revocation list of service tokens: one row per token hash in
// fenralens_revoked_service_tokens (SQLite) or fenralens.revoked_service_tokens (PostgreSQL).
// The token itself never reaches the store; its hash, computed by the caller, is the key. A
// revocation is recorded once: the first record of a hash wins and stays.
//
// Threads: plain values; a RevokedServiceTokenStore is safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/lens_service_error.hpp"

namespace fenra::store {
class Backend;
}

namespace fenra::store::lens {

struct RevokedServiceToken {
  std::string token_hash;
  base::Instant revoked_at;  // kept to whole microseconds
  std::string revoked_by;
  std::string reason;
};

inline constexpr ServiceErrors kRevocationErrors{"service_token_revocation"};

// Both backends select these columns in this order.
inline constexpr std::string_view kRevocationColumns = "token_hash, revoked_at, revoked_by, reason";

// Empty token_hash, revoked_by, then reason: the first is reported (invalid argument).
void validate_revoked_service_token(const RevokedServiceToken& token);

// The operations check their arguments here, before any database work.
class RevokedServiceTokenStore {
 public:
  virtual ~RevokedServiceTokenStore() = default;

  // A hash already recorded keeps its first record; the call succeeds like the first.
  void record_revocation(const RevokedServiceToken& token);
  // Every row, in the order the database yields them.
  std::vector<RevokedServiceToken> list_revocations() { return select_all(); }
  // None when the hash is not recorded; an empty hash is refused ("token_hash required").
  std::optional<RevokedServiceToken> check_revocation(std::string_view token_hash);

 protected:
  virtual void insert(const RevokedServiceToken& token) = 0;
  virtual std::vector<RevokedServiceToken> select_all() = 0;
  virtual std::optional<RevokedServiceToken> find(std::string_view token_hash) = 0;
};

// The list of a SQLite or PostgreSQL backend; the memory store keeps none (a backend error).
std::unique_ptr<RevokedServiceTokenStore> revocation_store(std::shared_ptr<Backend> backend);

}  // namespace fenra::store::lens
