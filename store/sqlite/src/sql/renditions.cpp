/*
 * Keeps an index of blob renditions derived from attestations and lists the renditions of one
 * original. Recording extracts a rendition from an attestation and upserts it under its digest.
 * Listing checks digest lengths and integer ranges before narrowing, so one bad row fails the
 * whole call instead of yielding a distorted entry.
 */
#include "sql/renditions.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/rules/renditions.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// OR REPLACE removes the conflicting row and inserts a new one, so nothing of the old row is
// merged: a width stored earlier becomes NULL if the new rendition has none.
constexpr std::string_view kUpsert =
    "INSERT OR REPLACE INTO blob_renditions (rendition_sha256, original_sha256, format, size, "
    "width, height, role, source_attestation_id, cohort_scope) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9)";
constexpr std::string_view kOfOriginal =
    "SELECT rendition_sha256, original_sha256, format, size, width, height, role, "
    "source_attestation_id, cohort_scope FROM blob_renditions WHERE original_sha256 = ?1 ORDER BY "
    "rendition_sha256 ASC";

// The digest columns hold 32 bytes; anything else is a row this store did not write.
std::string digest_column(const Statement& row, int column, std::string_view name) {
  const std::vector<std::uint8_t> bytes = row.column_blob(column);
  // A 20-byte rendition digest, for example, fails with "list_derived_hex: rendition_sha256 is 20
  // bytes, expected 32". A valid one becomes 64 hexadecimal characters.
  if (bytes.size() != 32) {
    throw records::FederationError::backend("list_derived_hex: " + std::string(name) + " is " +
                                            std::to_string(bytes.size()) + " bytes, expected 32");
  }
  return base::hex_encode(bytes);
}

std::optional<std::uint32_t> dimension_column(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  const std::int64_t value = row.column_int64(column);
  // The test runs on the 64-bit value, before the cast could wrap: 4294967295 passes, while
  // 4294967296 would become 0 and is refused, as is -1.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    throw RowError::integral_value_out_of_range(column, value);
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

void record_blob_rendition(Connection& writer, const records::Attestation& row) {
  const std::optional<records::Rendition> rendition = federation::rules::rendition_of(row);
  // An attestation that yields no rendition is not an error; the call returns without touching the
  // table.
  if (!rendition) return;
  const federation::rules::RenditionColumns columns =
      federation::rules::rendition_columns(*rendition);
  Statement upsert = prepare_with_parameters(writer, kUpsert, 9);
  upsert.bind_blob(1, columns.rendition_sha256);
  upsert.bind_blob(2, columns.original_sha256);
  upsert.bind(3, rendition->format);
  upsert.bind(4, columns.size);
  upsert.bind(5, columns.width);
  upsert.bind(6, columns.height);
  upsert.bind(7, rendition->role);
  upsert.bind(8, rendition->source_attestation_id);
  upsert.bind(9, rendition->cohort_scope);
  upsert.run();
}

std::vector<records::Rendition> select_renditions_of(Connection& connection,
                                                     std::span<const std::uint8_t> original) {
  Statement select = prepare_with_parameters(connection, kOfOriginal, 1);
  select.bind_blob(1, original);
  std::vector<records::Rendition> out;
  // Column indexes follow the select list of kOfOriginal from 0, so reordering that list means
  // changing the indexes here too.
  while (select.step()) {
    records::Rendition r;
    r.rendition_sha256_hex = digest_column(select, 0, "rendition_sha256");
    r.original_sha256_hex = digest_column(select, 1, "original_sha256");
    r.format = select.column_text(2);
    const std::int64_t size = select.column_int64(3);
    // Without this check a stored -1 would turn into 18446744073709551615 in the unsigned cast.
    if (size < 0) throw RowError::integral_value_out_of_range(3, size);
    r.size = static_cast<std::uint64_t>(size);
    r.width = dimension_column(select, 4);
    r.height = dimension_column(select, 5);
    r.role = select.column_text(6);
    r.source_attestation_id = select.column_text(7);
    r.cohort_scope = select.column_text(8);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace fenra::store::sqlite
