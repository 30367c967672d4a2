// The key reads of sealed readers on PostgresBlobStorage, the statements of the SQLite
// store in the fenralens schema. Epochs are bound as the signed integers the tables keep, so an
// epoch above the signed range is looked up as a negative value, which no row holds.

#include <string>
#include <utility>

#include "blob/statements.hpp"
#include "fenra/store/common/blob/dek_values.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

using blob::at_most_one;
using blob::column;
using blob::digest;
using blob::run;
using blob::take_client;

namespace {

constexpr std::string_view kAtRestGrant =
    "SELECT wrap_algorithm, wrapped_dek FROM fenralens.federation_blob_key_grants WHERE "
    "at_rest_sha256 = $1 AND recipient_key_id = $2";
constexpr std::string_view kGrantsForRecipient =
    "SELECT sealer_key_id, recipient_key_id, wrap_algorithm, wrapped_dek FROM "
    "fenralens.federation_stream_dek_grants WHERE stream_id = $1 AND epoch = $2 AND "
    "recipient_key_id = $3 ORDER BY sealer_key_id COLLATE \"C\"";

PgResult query(PostgresBackend& backend, std::string_view operation, std::string_view sql,
               std::initializer_list<PgParam> params) {
  PgPool::Client client = take_client(backend);
  return run(*client, operation, sql, params);
}

std::int64_t signed_epoch(std::uint64_t epoch) { return static_cast<std::int64_t>(epoch); }

}  // namespace

std::optional<federation::WrappedDek> PostgresBlobStorage::get_at_rest_grant(
    const federation::BlobHash& at_rest_sha256, std::string_view recipient_key_id) const {
  const PgResult result = query(*backend_, "get_at_rest_grant", kAtRestGrant,
                                {digest(at_rest_sha256), recipient_key_id});
  if (!at_most_one(result, "get_at_rest_grant")) return std::nullopt;
  return federation::WrappedDek{column(result, "wrap_algorithm", &PgResult::text),
                                column(result, "wrapped_dek", &PgResult::text)};
}

std::vector<federation::StreamDekRecipientGrant> PostgresBlobStorage::stream_dek_grants_for_recipient(
    std::string_view stream_id, std::uint64_t epoch, std::string_view recipient_key_id) const {
  const PgResult result = query(*backend_, "stream_dek_grants_for_recipient", kGrantsForRecipient,
                                {stream_id, signed_epoch(epoch), recipient_key_id});
  std::vector<federation::StreamDekRecipientGrant> out;
  for (int row = 0; row < result.rows(); ++row) {
    // Read by name; a cell that does not read as text is "decode column {name}: {error}".
    out.push_back({column(result, row, "sealer_key_id", &PgResult::text),
                   column(result, row, "recipient_key_id", &PgResult::text),
                   column(result, row, "wrap_algorithm", &PgResult::text),
                   column(result, row, "wrapped_dek", &PgResult::text)});
  }
  return out;
}

}  // namespace fenra::store::postgres
