/*
 * Stores and lists the co-signatures on lineage heads, through one INSERT that skips conflicting
 * rows and one ordered SELECT. Both statements are prepared with their expected parameter count,
 * and each listed row passes through read_lineage_head_cosign_row, which relies on the SELECT's
 * column order.
 */
#include "sql/lineage_cosigns.hpp"

#include <string_view>
#include <vector>

#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

// OR IGNORE skips a row that breaks a uniqueness constraint instead of raising an error, which is
// why the caller needs the change count to learn the outcome.
constexpr std::string_view kInsertCosign =
    "INSERT OR IGNORE INTO federation_lineage_head_cosigns (lineage_key_id, "
    "head_digest_sha256_hex, witness_key_id, head_asserted_at, prior_head_digest_sha256_hex, "
    "signed_at, signature_classical, signature_pqc, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9)";

// read_lineage_head_cosign_row reads these columns by position, 0 to 7, so a column added or moved
// here must be matched there.
constexpr std::string_view kCosignsFor =
    "SELECT lineage_key_id, head_digest_sha256_hex, witness_key_id, head_asserted_at, "
    "prior_head_digest_sha256_hex, signed_at, signature_classical, signature_pqc FROM "
    "federation_lineage_head_cosigns WHERE lineage_key_id = ?1 ORDER BY signed_at ASC, "
    "witness_key_id ASC";

}  // namespace

bool insert_lineage_head_cosign(Connection& writer, const records::LineageHeadCosign& cosign,
                                std::string_view admitted_at) {
  Statement statement = prepare_with_parameters(writer, kInsertCosign, 9);
  // The arguments go to ?1 to ?9 in order and must follow the INSERT's column list.
  statement.bind_all(cosign.lineage_key_id, cosign.head_digest_sha256_hex, cosign.witness_key_id,
                     cosign.head_asserted_at, cosign.prior_head_digest_sha256_hex, cosign.signed_at,
                     cosign.signature_classical, cosign.signature_pqc, admitted_at);
  statement.run();
  // INSERT OR IGNORE changes one row or none; the count is this statement's, as the writer
  // mutex is held for the whole call.
  return writer.changes() == 1;
}

records::LineageHeadCosign read_lineage_head_cosign_row(const Statement& row) {
  records::LineageHeadCosign cosign;
  cosign.lineage_key_id = text_at(row, 0, "lineage_key_id");
  cosign.head_digest_sha256_hex = text_at(row, 1, "head_digest_sha256_hex");
  cosign.witness_key_id = text_at(row, 2, "witness_key_id");
  cosign.head_asserted_at = text_at(row, 3, "head_asserted_at");
  // NULL is accepted here and for signature_pqc; the other six columns must hold text.
  cosign.prior_head_digest_sha256_hex = optional_text_at(row, 4, "prior_head_digest_sha256_hex");
  cosign.signed_at = text_at(row, 5, "signed_at");
  cosign.signature_classical = text_at(row, 6, "signature_classical");
  cosign.signature_pqc = optional_text_at(row, 7, "signature_pqc");
  return cosign;
}

std::vector<records::LineageHeadCosign> select_lineage_head_cosigns_for(
    Connection& connection, std::string_view lineage_key_id) {
  Statement statement = prepare_with_parameters(connection, kCosignsFor, 1);
  statement.bind(1, lineage_key_id);
  std::vector<records::LineageHeadCosign> cosigns;
  while (statement.step()) cosigns.push_back(read_lineage_head_cosign_row(statement));
  return cosigns;
}

}  // namespace fenra::store::sqlite
