// The install of a verified storage budget as the node's pin state, on the engine's backend.
// The anti-rollback rule lives in the upsert itself: the row changes only when its stored
// revision is lower, atomically with the write, so of two racing installs for one node only the
// higher revision can win; the read after a refused upsert only fills in the refusal's text.

#include <limits>
#include <optional>
#include <string>

#include "eviction/store_of.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/storage_contention.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/storage_budget.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "storage_budget/storage_budget_check.hpp"

namespace fenra::engine {

namespace {

using records::StorageBudgetWire;
using store::StoreError;

constexpr std::string_view kSqliteInstall =
    "INSERT INTO storage_budget_installed (node_id, revision, epoch_id, scopes, pinned_class, "
    "wire, installed_at) VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT (node_id) DO UPDATE SET "
    "revision = excluded.revision, epoch_id = excluded.epoch_id, scopes = excluded.scopes, "
    "pinned_class = excluded.pinned_class, wire = excluded.wire, installed_at = "
    "excluded.installed_at WHERE storage_budget_installed.revision < excluded.revision";
constexpr std::string_view kPostgresInstall =
    "INSERT INTO fenralens.storage_budget_installed (node_id, revision, epoch_id, scopes, "
    "pinned_class, wire, installed_at) VALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT (node_id) DO "
    "UPDATE SET revision = EXCLUDED.revision, epoch_id = EXCLUDED.epoch_id, scopes = "
    "EXCLUDED.scopes, pinned_class = EXCLUDED.pinned_class, wire = EXCLUDED.wire, installed_at = "
    "EXCLUDED.installed_at WHERE storage_budget_installed.revision < EXCLUDED.revision";

// The denormalised columns, as JSON text both dialects take (PostgreSQL casts it to JSONB).
struct Columns {
  std::string scopes;
  std::string pinned_class;
};

Columns encode(const StorageBudgetWire& wire) {
  Columns out;
  try {
    codecs::write_scope_budgets(wire.scopes, out.scopes);
  } catch (const base::Error& e) {
    throw StoreError::backend(std::string("serialize budget scopes: ") + e.what());
  }
  try {
    base::json::Array pinned;
    for (const std::string& name : wire.pinned_class) pinned.emplace_back(name);
    out.pinned_class = base::json::write_compact(base::json::Value(std::move(pinned)));
  } catch (const base::Error& e) {
    throw StoreError::backend(std::string("serialize budget pinned_class: ") + e.what());
  }
  return out;
}

std::int64_t put_sqlite(store::sqlite::SqliteBackend& backend, const StorageBudgetWire& wire,
                        const Columns& columns, std::string_view wire_json, base::Instant now) {
  try {
    return backend.run_writer_task([&](store::sqlite::Connection& db) {
      store::sqlite::Statement insert = db.prepare(kSqliteInstall);
      insert.bind_all(wire.node_id, static_cast<std::int64_t>(wire.revision), wire.epoch_id,
                      columns.scopes, columns.pinned_class, wire_json,
                      base::format_rfc3339_offset(now));
      insert.step();
      return db.changes();
    });
  } catch (const store::sqlite::SqliteError& e) {
    throw StoreError::backend(std::string("put_installed_storage_budget: ") + e.what());
  }
}

std::int64_t put_postgres(store::postgres::PostgresBackend& backend, const StorageBudgetWire& wire,
                          const Columns& columns, std::string_view wire_json, base::Instant now) {
  std::string wire_value;
  try {
    wire_value = base::json::write_compact(base::json::parse(wire_json));
  } catch (const base::Error& e) {
    throw StoreError::backend(std::string("parse budget wire json: ") + e.what());
  }
  store::postgres::PgPool::Client client = backend.client();
  try {
    return client
        ->exec(kPostgresInstall,
               {wire.node_id, static_cast<std::int64_t>(wire.revision), wire.epoch_id,
                columns.scopes, columns.pinned_class, wire_value, now})
        .affected();
  } catch (const store::postgres::PgError& e) {
    throw StoreError::backend(std::string("put_installed_storage_budget: ") + e.what());
  }
}

}  // namespace

std::uint64_t install_storage_budget_v1(const EngineParts& parts, std::string_view wire_json,
                                        std::string_view ed25519_pubkey_base64,
                                        std::string_view ml_dsa_65_pubkey_base64,
                                        base::Instant now) {
  StorageBudgetWire wire;
  if (const std::optional<StorageContentionRefusal> refusal = storage_budget::check_storage_budget(
          wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64, wire)) {
    throw StorageContentionError(std::string(refusal->token()), refusal->text());
  }
  if (wire.revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw StoreError::backend("storage budget revision exceeds i64");
  }
  const Columns columns = encode(wire);
  const std::int64_t changed = store::postgres::backend_of(parts.backend)
                                   ? put_postgres(*store::postgres::backend_of(parts.backend), wire, columns, wire_json, now)
                                   : put_sqlite(*store::sqlite::backend_of(parts.backend), wire, columns, wire_json, now);
  if (changed == 1) return wire.revision;

  const std::optional<eviction::InstalledBudget> installed =
      eviction::eviction_store_of(parts)->get_installed_storage_budget(wire.node_id);
  const std::uint64_t installed_revision =
      installed ? static_cast<std::uint64_t>(installed->revision) : wire.revision;
  const StorageContentionRefusal rollback =
      StorageContentionRefusal::revision_rollback(wire.node_id, installed_revision, wire.revision);
  throw StorageContentionError(std::string(rollback.token()), rollback.text());
}

std::uint64_t install_storage_budget_v1(const EngineHandle& engine, std::string_view wire_json,
                                        std::string_view ed25519_pubkey_base64,
                                        std::string_view ml_dsa_65_pubkey_base64) {
  engine.ensure_usable();
  const base::Instant now = base::Instant::now();
  return engine.run([&] {
    return install_storage_budget_v1(engine.parts(), wire_json, ed25519_pubkey_base64,
                                     ml_dsa_65_pubkey_base64, now);
  });
}

}  // namespace fenra::engine
