// PostgresDirectory: the rendition index (which derived renditions exist for an original blob):
// its projection from stored attestations and its read, one statement on one pooled client.

#include "fenra/federation/rules/renditions.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/operation.hpp"
#include "directory/rendition_projection.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

// There is one row per rendition digest, and a later attestation of the same digest overwrites
// every other column, including clearing a width or height it does not give. source_attestation_id
// moves too, so kDeleteLocalOfDimension follows the latest writer.
constexpr std::string_view kUpsert =
    "INSERT INTO fenralens.blob_renditions (rendition_sha256, original_sha256, format, size, "
    "width, height, role, source_attestation_id, cohort_scope) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, $8, $9) ON CONFLICT (rendition_sha256) DO UPDATE SET original_sha256 = "
    "EXCLUDED.original_sha256, format = EXCLUDED.format, size = EXCLUDED.size, width = "
    "EXCLUDED.width, height = EXCLUDED.height, role = EXCLUDED.role, source_attestation_id = "
    "EXCLUDED.source_attestation_id, cohort_scope = EXCLUDED.cohort_scope";
// The renditions are found through the attestations they came from, so those rows must still exist
// when this runs. An envelope without a dimension yields NULL, which equals nothing, so its
// renditions stay.
constexpr std::string_view kDeleteLocalOfDimension =
    "DELETE FROM fenralens.blob_renditions WHERE source_attestation_id IN (SELECT "
    "attestation_id::text FROM fenralens.federation_attestations WHERE attesting_key_id = $1 AND "
    "tier = 'local' AND attestation_envelope::jsonb->>'dimension' = $2)";
constexpr std::string_view kOfOriginal =
    "SELECT rendition_sha256, original_sha256, format, size, width, height, role, "
    "source_attestation_id, cohort_scope FROM fenralens.blob_renditions WHERE original_sha256 = "
    "$1 ORDER BY rendition_sha256 ASC";

constexpr std::string_view kLabel = "list_derived_hex";

[[noreturn]] void bad_row(const std::string& detail) {
  throw records::FederationError::backend(std::string(kLabel) + ": " + detail);
}

// The digest is stored as raw bytes and served as hex, so 32 bytes become 64 characters. Any other
// length is reported as a backend error rather than returned as a malformed digest.
std::string digest_column(const PgResult& r, int row, std::string_view name) {
  const std::vector<std::uint8_t> bytes = r.bytes(row, Column(name));
  if (bytes.size() != 32) {
    bad_row(std::string(name) + " is " + std::to_string(bytes.size()) + " bytes, expected 32");
  }
  return base::hex_encode(bytes);
}

// NULL means the dimension is not recorded and stays distinct from 0. The column is read as 64
// bits and checked before narrowing: 4294967295 passes, while 4294967296, which the cast would
// turn into 0, and -1 are refused.
std::optional<std::uint32_t> dimension_column(const PgResult& r, int row, std::string_view name) {
  const std::optional<std::int64_t> value = r.opt_int64(row, Column(name));
  if (!value) return std::nullopt;
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    bad_row(std::string(name) + ": value " + std::to_string(*value) + " out of range");
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

void record_blob_rendition(PgConnection& connection, const records::Attestation& row) {
  const std::optional<records::Rendition> rendition = federation::rules::rendition_of(row);
  if (!rendition) return;
  const federation::rules::RenditionColumns columns =
      federation::rules::rendition_columns(*rendition);
  run_labelled("record rendition", [&] {
    // Uses the caller's connection, not a pooled client, because a separate client would commit
    // independently of the attestation write.
    connection.exec(
        kUpsert, {PgParam::bytes(columns.rendition_sha256), PgParam::bytes(columns.original_sha256),
                  rendition->format, columns.size, columns.width, columns.height, rendition->role,
                  rendition->source_attestation_id, rendition->cohort_scope});
  });
}

void drop_local_renditions_of_dimension(PgConnection& connection, std::string_view attesting_key_id,
                                        std::string_view dimension) {
  // Must come before the attestations are deleted: afterwards the subquery would find no source
  // rows and the renditions would be left behind.
  run_labelled("local upsert delete renditions", [&] {
    connection.exec(kDeleteLocalOfDimension, {attesting_key_id, dimension});
  });
}

std::vector<records::Rendition> PostgresDirectory::list_derived_hex(
    std::string_view original_sha256_hex) const {
  // Refused before any round trip.
  const std::vector<std::uint8_t> original =
      federation::rules::decode_sha256_hex(original_sha256_hex);
  PgPool::Client client = take_client(*backend_);
  return run_labelled(kLabel, [&] {
    const PgResult result = client->exec(kOfOriginal, {PgParam::bytes(original)});
    std::vector<records::Rendition> out;
    out.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) {
      records::Rendition r;
      // One malformed row fails the whole listing; it is not skipped, so a caller never mistakes a
      // partial list for a complete one.
      r.rendition_sha256_hex = digest_column(result, row, "rendition_sha256");
      r.original_sha256_hex = digest_column(result, row, "original_sha256");
      r.format = result.text(row, "format");
      const std::int64_t size = result.int64(row, "size");
      // Checked before the unsigned cast, which would turn -1 into 18446744073709551615.
      if (size < 0) bad_row("size: value " + std::to_string(size) + " out of range");
      r.size = static_cast<std::uint64_t>(size);
      r.width = dimension_column(result, row, "width");
      r.height = dimension_column(result, row, "height");
      r.role = result.text(row, "role");
      r.source_attestation_id = result.text(row, "source_attestation_id");
      r.cohort_scope = result.text(row, "cohort_scope");
      out.push_back(std::move(r));
    }
    // An original with no recorded renditions gives an empty vector, not an error.
    return out;
  });
}

}  // namespace fenra::store::postgres
