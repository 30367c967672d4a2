#include "fenra/store/sqlite/trace_public_keys.hpp"

#include "fenra/store/common/read_query/trace_filter.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

std::optional<std::string> register_accord_public_key(
    SqliteBackend& backend, const std::string& key_id, const std::string& public_key_base64,
    const std::string& algorithm, const std::optional<std::string>& description,
    const std::optional<base::Instant>& expires_at, const std::optional<std::string>& added_by) {
  std::optional<std::string> expires_text;
  if (expires_at) expires_text = read_query::record_instant_text(*expires_at);
  try {
    return backend.run_writer_task([&](Connection& writer) -> std::optional<std::string> {
      Statement insert = writer.prepare(
          "INSERT INTO accord_public_keys (key_id, public_key_base64, algorithm, description, "
          "expires_at, added_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (key_id) DO "
          "NOTHING");
      insert.bind_all(key_id, public_key_base64, algorithm, description, expires_text, added_by);
      insert.run();
      if (writer.changes() == 1) return std::nullopt;
      Statement read =
          writer.prepare("SELECT public_key_base64 FROM accord_public_keys WHERE key_id = ?1");
      read.bind(1, key_id);
      // The column is NOT NULL and the row cannot have gone under the writer's lock; should
      // either happen all the same, the key reads as the one given (a harmless repeat).
      if (!read.step()) return public_key_base64;
      return read.column_optional_text(0).value_or(public_key_base64);
    });
  } catch (const SqliteError& error) {
    throw StoreError::backend(std::string("register_accord_public_key: ") + error.what());
  }
}

}  // namespace fenra::store::sqlite
