/*
 * Stores a public key under a key id so that the first one written stays. The insert gives way on
 * a conflict, and only when it adds no row does a second statement read the key already held. An
 * empty result means this call stored the key; a string means the id was taken and carries the
 * stored key for the caller to compare.
 */
#include "fenra/store/postgres/trace_public_keys.hpp"

#include <vector>

#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

std::optional<std::string> register_accord_public_key(
    const PostgresBackend& backend, const std::string& key_id, const std::string& public_key_base64,
    const std::string& algorithm, const std::optional<std::string>& description,
    const std::optional<base::Instant>& expires_at, const std::optional<std::string>& added_by) {
  PgPool::Client client = backend.client();
  const auto failed = [](std::string_view step, const std::exception& error) {
    return StoreError::backend(std::string(step) + ": " + error.what());
  };
  const std::vector<PgParam> values{PgParam(key_id),     PgParam(public_key_base64),
                                    PgParam(algorithm),  PgParam(description),
                                    PgParam(expires_at), PgParam(added_by)};
  try {
    const PgResult inserted = client->exec(
        "INSERT INTO fenralens.accord_public_keys (key_id, public_key_base64, algorithm, "
        "description, expires_at, added_by) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT "
        "(key_id) DO NOTHING",
        values);
    if (inserted.affected() == 1) return std::nullopt;
  } catch (const PgError& error) {
    throw failed("register insert", error);
  }
  const PgResult stored = [&] {
    try {
      return client->exec(
          "SELECT public_key_base64 FROM fenralens.accord_public_keys WHERE "
          "key_id = $1",
          {PgParam(key_id)});
    } catch (const PgError& error) {
      throw failed("register read", error);
    }
  }();
  // The insert met a conflict, yet the row can be gone by the time of this read. The caller's own
  // key is then returned, as it is for a NULL column.
  if (stored.rows() == 0) return public_key_base64;
  try {
    return stored.opt_text(0, 0).value_or(public_key_base64);
  } catch (const std::exception& error) {
    throw failed("register read col", error);
  }
}

}  // namespace fenra::store::postgres
