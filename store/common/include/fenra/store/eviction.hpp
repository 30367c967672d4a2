#pragma once

// What an eviction sweep reads and deletes in a store, one implementation per relational
// backend (the memory store keeps no blobs). Every call is synchronous and opens no
// transaction of its own except delete_blob; each is safe from any thread.
//
// Errors, by operation:
//   federation_blob_bytes, sweep_candidates, pinned_blob_bytes, blobs_authored_by:
//     federation::BlobError backend,
//     text "backend: {operation}: {cause}" (PostgreSQL: "pool get: {cause}" for the pool,
//     "{operation} query: {cause}" for the statement, the column decoder's text for a row);
//   list_installed_storage_budgets, get_installed_storage_budget: store::StoreError backend whose
//     detail begins "{operation}: " for a statement failure or is the row decoder's message;
//   delete_blob: the blob storage's own error, unchanged.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/storage_contention.hpp"

namespace fenra::base::json {
class Value;
}
namespace fenra::store::eviction {

using BlobAddress = std::array<std::uint8_t, 32>;

// One row of federation_blobs offered for eviction.
struct SweepCandidate {
  BlobAddress sha256{};
  std::uint64_t size_bytes = 0;    // a negative stored value reads as 0
  std::uint64_t access_count = 0;  // likewise
  base::Instant last_accessed_at;
  std::optional<std::string> media_type;
  std::optional<std::string> author_key_id;
  bool operator==(const SweepCandidate&) const = default;
};

// One cohort scope's allotment of an installed storage budget: the budget's own scope element.
using ScopeBudget = records::ScopeBudgetWire;

// One row of storage_budget_installed, decoded.
struct InstalledBudget {
  std::string node_id;
  std::int64_t revision = 0;
  std::string epoch_id;
  std::vector<ScopeBudget> scopes;
  std::vector<std::string> pinned_class;
  std::string wire;  // the accepted StorageBudgetV1 text, verbatim
  base::Instant installed_at;
  bool operator==(const InstalledBudget&) const = default;
};

// The decoder's column values before their own decoding; `scopes` and `pinned_class` are the
// JSON documents (parsed from SQLite's text, or PostgreSQL's JSONB).
struct InstalledBudgetColumns {
  std::string node_id;
  std::int64_t revision = 0;
  std::string epoch_id;
  const base::json::Value* scopes = nullptr;
  const base::json::Value* pinned_class = nullptr;
  std::string wire;
  // Read last, after the documents; throws store::StoreError with the backend's text.
  std::function<base::Instant()> installed_at;
};

// The shared checks of both decoders, in their order: "installed budget revision negative",
// then "decode budget scopes: {error}", then "decode budget pinned_class: {error}" (as
// store::StoreError backend). A null document pointer reads as "not JSON" with `parse_error`.
struct BudgetDocumentErrors {
  std::string scopes;        // the parse failure of the scopes text, when it did not parse
  std::string pinned_class;  // likewise
};
InstalledBudget decode_installed_budget(const InstalledBudgetColumns& columns,
                                        const BudgetDocumentErrors& parse_errors = {});

class EvictionStore {
 public:
  virtual ~EvictionStore() = default;

  // SUM(size_bytes) over federation_blobs; 0 for an empty table or a negative sum.
  virtual std::uint64_t federation_blob_bytes() const = 0;
  // At most `limit` rows in the backend's candidate order (SQLite: least recently, then least
  // often accessed; PostgreSQL: ascending decayed score, then least recently accessed, with
  // `half_life_seconds`). Rows whose address is not 32 bytes are dropped.
  virtual std::vector<SweepCandidate> sweep_candidates(std::int64_t limit,
                                                       double half_life_seconds) const = 0;
  // The bytes held under the given media types; the caller never passes an empty list.
  virtual std::uint64_t pinned_blob_bytes(const std::vector<std::string>& media_types) const = 0;
  // Every installed budget, ascending by node id.
  virtual std::vector<InstalledBudget> list_installed_storage_budgets() const = 0;
  virtual std::optional<InstalledBudget> get_installed_storage_budget(
      std::string_view node_id) const = 0;
  // The addresses of the federation_blobs rows whose author_key_id is the key, ascending; rows
  // whose address is not 32 bytes are dropped. Error as the other blob reads
  // ("blobs_authored_by: ...").
  virtual std::vector<BlobAddress> blobs_authored_by(std::string_view author_key_id) const = 0;
  // Deletes the blob with its satellites in one transaction; whether a row went.
  virtual bool delete_blob(const BlobAddress& sha256) const = 0;
  // The log target of the backend's own events ("fenra_persist::store::sqlite", ...), which
  // the eviction's warnings about its blobs carry; a store of no backend logs as the engine.
  virtual std::string_view log_target() const { return "fenra_persist::engine"; }
};

}  // namespace fenra::store::eviction
