// The eviction sweep's reads on PostgreSQL: one pooled client per query, no transaction, every
// value a bound parameter. The candidate order (the decayed score) is computed by the server.

#include <memory>
#include <string>
#include <utility>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/eviction.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/visibility.hpp"

namespace fenra::store::postgres {

namespace {

using federation::BlobError;
using eviction::BlobAddress;
using eviction::InstalledBudget;
using eviction::InstalledBudgetColumns;
using eviction::SweepCandidate;

// SUM over an empty table is NULL, so COALESCE turns it into 0. The cast gives total the 64-bit
// type that total_of reads, and a sum beyond that range fails the statement.
constexpr std::string_view kUsage =
    "SELECT COALESCE(SUM(size_bytes), 0)::BIGINT AS total FROM fenralens.federation_blobs";
constexpr std::string_view kCandidates =
    "SELECT sha256, size_bytes, access_count, last_accessed_at, media_type, author_key_id FROM "
    "fenralens.federation_blobs ORDER BY (access_count + 1)::float8 * exp(-ln(2.0) * "
    "EXTRACT(EPOCH FROM (NOW() - last_accessed_at))::float8 / $1::float8) ASC, last_accessed_at "
    "ASC LIMIT $2";
// An empty array matches no row, and neither does a NULL media_type; the total is then 0.
constexpr std::string_view kPinned =
    "SELECT COALESCE(SUM(size_bytes), 0)::BIGINT AS total FROM fenralens.federation_blobs WHERE "
    "media_type = ANY($1)";
constexpr std::string_view kAuthored =
    "SELECT sha256 FROM fenralens.federation_blobs WHERE author_key_id = $1 ORDER BY sha256 ASC";
// Ends without a WHERE or ORDER BY: each budget read appends its own clause, which must begin with
// a space.
constexpr std::string_view kBudgetColumns =
    "SELECT node_id, revision, epoch_id, scopes, pinned_class, wire, installed_at FROM "
    "fenralens.storage_budget_installed";

// A plain cast would turn -1 into 18446744073709551615, so a negative count or size is read as 0
// instead.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// T is deduced from the accessor, so &PgResult::int64 yields a std::int64_t. A StoreError from
// decoding passes through here, and the blob reads translate it themselves.
template <typename T>
T column(const PgResult& result, int row, std::string_view name,
         T (PgResult::*read)(int, Column) const) {
  return decode_column(result, row, name, read);
}

// Two error families meet here: the blob reads report BlobError, the installed-budget reads
// StoreError. A new query has to go through the helper of its own family.
class PostgresEvictionStore final : public eviction::EvictionStore {
 public:
  explicit PostgresEvictionStore(std::shared_ptr<PostgresBackend> backend)
      : backend_(std::move(backend)), blobs_(backend_) {}

  std::uint64_t federation_blob_bytes() const override {
    PgPool::Client client = blob_client();
    return total_of(blob_query(*client, "federation_blob_bytes: ", kUsage, {}));
  }

  std::vector<SweepCandidate> sweep_candidates(std::int64_t limit,
                                               double half_life_seconds) const override {
    PgPool::Client client = blob_client();
    // The parameters are bound in the order of the SQL, half-life as $1 and limit as $2, the
    // reverse of the method's arguments.
    const PgResult result = blob_query(*client, "sweep_candidates query: ", kCandidates,
                                       {PgParam(half_life_seconds), PgParam(limit)});
    std::vector<SweepCandidate> out;
    try {
      for (int row = 0; row < result.rows(); ++row) {
        const std::vector<std::uint8_t> sha = column(result, row, "sha256", &PgResult::bytes);
        // Must come before the copy, which writes as many bytes as the column holds. A skipped row
        // has already counted toward the LIMIT, so fewer candidates than the limit does not mean
        // the table is exhausted.
        if (sha.size() != 32) continue;
        SweepCandidate candidate;
        std::copy(sha.begin(), sha.end(), candidate.sha256.begin());
        candidate.size_bytes = non_negative(column(result, row, "size_bytes", &PgResult::int64));
        candidate.access_count =
            non_negative(column(result, row, "access_count", &PgResult::int64));
        candidate.last_accessed_at = column(result, row, "last_accessed_at", &PgResult::instant);
        candidate.media_type = column(result, row, "media_type", &PgResult::opt_text);
        candidate.author_key_id = column(result, row, "author_key_id", &PgResult::opt_text);
        out.push_back(std::move(candidate));
      }
    } catch (const StoreError& e) {
      // One row that fails to decode discards the whole list; no partial result is returned.
      throw BlobError::backend(e.detail());
    }
    return out;
  }

  std::uint64_t pinned_blob_bytes(const std::vector<std::string>& media_types) const override {
    PgPool::Client client = blob_client();
    return total_of(blob_query(*client, "pinned_blob_bytes query: ", kPinned,
                               {text_array_param(media_types)}));
  }

  std::vector<InstalledBudget> list_installed_storage_budgets() const override {
    PgPool::Client client = backend_->client();
    const PgResult result = budget_query(*client, "list_installed_storage_budgets: ",
                                         std::string(kBudgetColumns) + " ORDER BY node_id ASC", {});
    std::vector<InstalledBudget> out;
    // A row that fails to decode throws out of the loop, so one bad budget fails the entire
    // listing.
    for (int row = 0; row < result.rows(); ++row) out.push_back(decode_row(result, row));
    return out;
  }

  std::optional<InstalledBudget> get_installed_storage_budget(
      std::string_view node_id) const override {
    constexpr std::string_view kPrefix = "get_installed_storage_budget: ";
    try {
      PgPool::Client client = backend_->client();
      const PgResult result = budget_query(
          *client, kPrefix, std::string(kBudgetColumns) + " WHERE node_id = $1", {node_id});
      if (result.rows() == 0) return std::nullopt;
      return decode_row(result, 0);
    } catch (const StoreError& e) {
      // budget_query has already put the prefix on a failed statement, while pool and decoding
      // errors arrive without it. The test keeps the prefix from appearing twice.
      if (e.detail().starts_with(kPrefix)) throw;
      throw StoreError::backend(std::string(kPrefix) + e.detail());
    }
  }

  std::vector<BlobAddress> blobs_authored_by(std::string_view author_key_id) const override {
    PgPool::Client client = blob_client();
    const PgResult result =
        blob_query(*client, "blobs_authored_by query: ", kAuthored, {author_key_id});
    std::vector<BlobAddress> out;
    try {
      for (int row = 0; row < result.rows(); ++row) {
        const std::vector<std::uint8_t> sha = column(result, row, "sha256", &PgResult::bytes);
        if (sha.size() != 32) continue;
        BlobAddress address{};
        std::copy(sha.begin(), sha.end(), address.begin());
        out.push_back(address);
      }
    } catch (const StoreError& e) {
      throw BlobError::backend(e.detail());
    }
    return out;
  }

  bool delete_blob(const BlobAddress& sha256) const override { return blobs_.delete_blob(sha256); }
  std::string_view log_target() const override { return "fenra_persist::store::postgres"; }

 private:
  // Turns a failure to get a pooled client into a BlobError, so callers of the blob reads see one
  // error type.
  PgPool::Client blob_client() const {
    try {
      return backend_->client();
    } catch (const StoreError& e) {
      throw BlobError::backend("pool get: " + e.detail());
    }
  }

  static PgResult blob_query(PgConnection& client, std::string_view prefix,
                             std::string_view sql, std::initializer_list<PgParam> params) {
    try {
      return client.exec(sql, params);
    } catch (const PgError& e) {
      throw BlobError::backend(std::string(prefix) + e.what());
    }
  }

  static PgResult budget_query(PgConnection& client, std::string_view prefix,
                               std::string_view sql, std::initializer_list<PgParam> params) {
    try {
      return client.exec(sql, params);
    } catch (const PgError& e) {
      throw StoreError::backend(std::string(prefix) + e.what());
    }
  }

  static std::uint64_t total_of(const PgResult& result) {
    // An aggregate without GROUP BY returns one row even for an empty table, so this only guards
    // the read of row 0.
    if (result.rows() == 0) return 0;
    try {
      return non_negative(column(result, 0, "total", &PgResult::int64));
    } catch (const StoreError& e) {
      throw BlobError::backend(e.detail());
    }
  }

  // The columns struct borrows: it points at the local scopes and pinned values, and its
  // installed_at callable captures result and row by reference. It must not outlive this call, so
  // the decoding finishes before returning.
  static InstalledBudget decode_row(const PgResult& result, int row) {
    InstalledBudgetColumns columns;
    columns.node_id = column(result, row, "node_id", &PgResult::text);
    columns.revision = column(result, row, "revision", &PgResult::int64);
    columns.epoch_id = column(result, row, "epoch_id", &PgResult::text);
    const base::json::Value scopes = column(result, row, "scopes", &PgResult::json);
    const base::json::Value pinned = column(result, row, "pinned_class", &PgResult::json);
    columns.wire = base::json::write_compact(column(result, row, "wire", &PgResult::json));
    columns.scopes = &scopes;
    columns.pinned_class = &pinned;
    // Passed as a callable, so this column is read when the decoder asks for it and not in
    // sequence with the others.
    columns.installed_at = [&] { return column(result, row, "installed_at", &PgResult::instant); };
    return eviction::decode_installed_budget(columns);
  }

  // Must stay declared before blobs_: members are initialized in declaration order, and the
  // constructor builds blobs_ from this pointer after the argument has been moved from.
  std::shared_ptr<PostgresBackend> backend_;
  PostgresBlobStorage blobs_;
};

}  // namespace

std::shared_ptr<const eviction::EvictionStore> make_eviction_store(
    std::shared_ptr<PostgresBackend> backend) {
  return std::make_shared<PostgresEvictionStore>(std::move(backend));
}

}  // namespace fenra::store::postgres
