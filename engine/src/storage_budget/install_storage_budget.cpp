// The install of a verified storage budget as the node's pin state, on the engine's backend.
// The anti-rollback rule lives in the upsert itself: the row changes only when its stored
// revision is lower, atomically with the write, so of two racing installs for one node only the
// higher revision can win; the read after a refused upsert only fills in the refusal's text.

#include <limits>
#include <optional>
#include <string>

#include "eviction/store_of.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/storage_contention.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/storage_budget.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/storage_budget_row.hpp"
#include "storage_budget/storage_budget_check.hpp"

namespace fenra::engine {

namespace {

using records::StorageBudgetWire;
using store::StoreError;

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
  store::InstalledStorageBudgetRow row;
  row.node_id = wire.node_id;
  row.revision = static_cast<std::int64_t>(wire.revision);
  row.epoch_id = wire.epoch_id;
  row.scopes_json = columns.scopes;
  row.pinned_class_json = columns.pinned_class;
  row.wire_json = std::string(wire_json);
  row.installed_at = now;
  const std::int64_t changed = parts.backend->put_installed_storage_budget(row);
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
