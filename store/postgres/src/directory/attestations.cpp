// PostgresDirectory: the attestation reads of fenralens.federation_attestations (and the
// revocations of a subject digest), and the local-tier attestation writes.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/federation/rules/local_attestation_gate.hpp"
#include "fenra/federation/rules/local_attestation_row.hpp"
#include "fenra/federation/rules/rendition_placement.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/revocation.hpp"
#include "blob/blob_rows.hpp"
#include "directory/rendition_projection.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "directory/single_rows.hpp"
#include "directory/wire_index.hpp"
#include "fenra/store/common/binding_content.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/common/scrubs_text.hpp"

namespace fenra::store::postgres {

namespace {

namespace json = base::json;
using records::FederationError;

std::string attestation_select(std::string_view rest) {
  return "SELECT " + std::string(kAttestationColumns) + std::string(rest);
}

const std::string kGetAttestation =
    attestation_select(" FROM fenralens.federation_attestations WHERE attestation_id = $1");
const std::string kAttestationsFor = attestation_select(
    " FROM fenralens.federation_attestations WHERE attested_key_id = $1 AND tier = 'federation' "
    "ORDER BY asserted_at DESC");
const std::string kAttestationsBy = attestation_select(
    " FROM fenralens.federation_attestations WHERE attesting_key_id = $1 AND tier = 'federation' "
    "ORDER BY asserted_at DESC");
// The GIN index over subject_key_ids serves the containment test.
const std::string kAttestationsBySubject = attestation_select(
    " FROM fenralens.federation_attestations WHERE subject_key_ids ? $1 AND tier = 'federation' "
    "ORDER BY asserted_at DESC, attestation_id COLLATE \"C\" DESC");
const std::string kAttestationsReferencing = attestation_select(
    " FROM fenralens.federation_attestations WHERE tier = 'federation' AND attestation_type IN "
    "($2, $3, $4) AND (attestation_envelope::jsonb ->> 'references_attestation_id') = $1 ORDER BY "
    "asserted_at DESC");
// Both pages order, and compare their cursor, by the id's bytes, as SQLite and memory do
// whatever the database's collation; each is served by a byte-order index of its own.
const std::string kLocalTier = attestation_select(
    " FROM fenralens.federation_attestations WHERE tier = 'local' AND ($1::text IS NULL OR "
    "attestation_id COLLATE \"C\" > $1) ORDER BY attestation_id COLLATE \"C\" ASC LIMIT $2");
const std::string kForMigration = attestation_select(
    " FROM fenralens.federation_attestations WHERE ($1::text IS NULL OR attestation_id COLLATE "
    "\"C\" > $1) ORDER BY attestation_id COLLATE \"C\" ASC LIMIT $2");
// Only the rows the content keys file under the hash or under the empty key (a pointer that may
// be malformed) are read: a superset of the rows that can bind it, which the pre-filter and the
// binding rule then decide as before.
const std::string kBindingContent = attestation_select(
    " FROM fenralens.federation_attestations WHERE attestation_id IN (SELECT attestation_id FROM "
    "fenralens.federation_attestation_content_keys WHERE content_key IN (lower($3), '')) AND "
    "attestation_type = 'scores' AND tier = 'federation' AND (attestation_envelope::jsonb -> "
    "'evidence_refs' @> $1 OR attestation_envelope::text ILIKE $2) ORDER BY asserted_at DESC");
const std::string kRevocationsForSubject =
    "SELECT " + std::string(kRevocationColumns) +
    " FROM fenralens.federation_revocations WHERE revoked_key_sha256_ed25519_raw = $1 ORDER BY "
    "effective_at DESC";

constexpr std::string_view kAttesterIdentityType =
    "SELECT identity_type FROM fenralens.federation_keys WHERE key_id = $1";
constexpr std::string_view kDeleteLocalOfDimension =
    "DELETE FROM fenralens.federation_attestations WHERE attesting_key_id = $1 AND tier = 'local' "
    "AND attestation_envelope::jsonb->>'dimension' = $2";
constexpr std::string_view kGreatestAttestationPosition =
    "SELECT MAX(admitted_at) FROM fenralens.federation_attestations";
constexpr std::string_view kInsertLocal =
    "INSERT INTO fenralens.federation_attestations (attestation_id, attesting_key_id, "
    "attested_key_id, attestation_type, weight, asserted_at, expires_at, attestation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, persist_row_hash, subject_key_ids, "
    "withdraws_admission_rule, cohort_scope, tier, promoted_at, additional_scrubs, admitted_at) "
    "VALUES ($1, $2, $3, $4, $5::float8::numeric, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, "
    "$16, $17, $18, 'local', NULL, $19, $20) ON CONFLICT (attestation_id) DO NOTHING";
constexpr std::string_view kProjectSubject =
    "INSERT INTO fenralens.attestation_subjects (subject_key_id, dimension, asserted_at, "
    "attestation_id, tier, cohort_scope) VALUES ($1, $2, $3, $4, 'local', $5) ON CONFLICT "
    "(subject_key_id, attestation_id) DO UPDATE SET dimension = EXCLUDED.dimension, asserted_at "
    "= EXCLUDED.asserted_at, tier = EXCLUDED.tier, cohort_scope = EXCLUDED.cohort_scope";
constexpr std::string_view kUpsertDepth =
    "INSERT INTO fenralens.federation_withdraws_admission_depths (attestation_id, depth) VALUES "
    "($1, $2) ON CONFLICT (attestation_id) DO UPDATE SET depth = EXCLUDED.depth";

// SQLSTATE of a foreign-key violation.
constexpr std::string_view kForeignKeyViolation = "23503";

std::vector<records::Attestation> attestation_listing(const PostgresBackend& backend,
                                                      std::string_view label,
                                                      const std::string& sql,
                                                      std::span<const PgParam> params) {
  PgPool::Client client = take_client(backend);
  const PgResult result = run_labelled(label, [&] { return client->exec(sql, params); });
  return collect_rows(result, decode_attestation_row);
}

std::string json_string_list(const std::vector<std::string>& items) {
  json::Array array;
  array.reserve(items.size());
  for (const std::string& item : items) array.emplace_back(item);
  return encode_json(json::Value(std::move(array)), "subject_key_ids");
}

// A local row that passed every check before the transaction, ready for its writes.
struct CheckedLocalRow {
  records::Attestation row;
  std::string dimension;
  std::string scrubs;
  std::string subjects;
  std::string envelope;
};

// Identity types already read during one batch, by attesting key; an entry without a type is an
// attester that has no key record.
using IdentityTypes = std::map<std::string, std::string, std::less<>>;

// The input gate's refusals, which need no database: the envelope core and the dimension.
struct GatedInput {
  json::Value envelope_core;
  std::string dimension;
};

// `placed` keeps the subjects placed across the inputs of one batch; a single write passes none.
// The rendition placement rule reads the held blob on a client of its own, before the write
// takes one.
GatedInput gate_local_write(const federation::FederationDirectory& directory,
                            PostgresBackend& backend,
                            const records::LocalAttestationInput& input,
                            federation::rules::PlacedSubjects* placed = nullptr) {
  GatedInput gated{codecs::envelope_core_value(input.attestation_envelope), {}};
  gated.dimension = federation::rules::check_local_attestation_input(directory, input,
                                                                     gated.envelope_core, placed);
  federation::rules::check_rendition_scope(
      gated.envelope_core, input.cohort_scope, [&backend](const federation::BlobHash& sha256) {
        return blob::held_blob_cohort_scope(backend, sha256);
      });
  return gated;
}

// The refusals that read: the attester's key record (on `connection`, cached in
// `identity_types` across one batch), then the row rules.
CheckedLocalRow check_local_write(PgConnection& connection,
                                  const records::LocalAttestationInput& input, GatedInput gated,
                                  IdentityTypes& identity_types) {
  auto known = identity_types.find(input.attesting_key_id);
  if (known == identity_types.end()) {
    const PgResult found = run_labelled("lookup attesting identity_type", [&] {
      return connection.exec(kAttesterIdentityType, {input.attesting_key_id});
    });
    std::string identity_type = require_attesting_key(found, input.attesting_key_id)
                                    .opt_text(0, 0)
                                    .value_or("");
    known = identity_types.emplace(input.attesting_key_id, std::move(identity_type)).first;
  }

  CheckedLocalRow checked;
  // The stored text is the one the row's storage-stable envelope was proved to write as.
  checked.row = federation::rules::build_local_row(input, std::move(gated.envelope_core),
                                                   base::Instant::now(), &checked.envelope);
  federation::rules::check_local_row(checked.row, known->second);
  checked.dimension = std::move(gated.dimension);
  checked.scrubs = store::additional_scrubs_text(checked.row.additional_scrubs);
  checked.subjects = json_string_list(checked.row.subject_key_ids);
  return checked;
}

// The writes of one checked row, inside the caller's transaction. Replace mode first deletes the
// attester's earlier local rows of the dimension.
void write_checked_row(PgConnection& connection, const CheckedLocalRow& checked, bool replace,
                       std::uint32_t withdraws_depth) {
  const records::Attestation& row = checked.row;
  if (replace) {
    drop_local_renditions_of_dimension(connection, row.attesting_key_id, checked.dimension);
    run_labelled("local upsert delete", [&] {
      connection.exec(kDeleteLocalOfDimension, {row.attesting_key_id, checked.dimension});
    });
  }
  const base::Instant admitted_at = next_serve_position(
      connection, kGreatestAttestationPosition, "last federation_attestations serve position");
  const std::vector<PgParam> params = {
      row.attestation_id,
      row.attesting_key_id,
      row.attested_key_id,
      row.attestation_type,
      row.weight,
      row.asserted_at,
      row.expires_at,
      checked.envelope,
      PgParam::bytes(base::hex_decode(row.original_content_hash)),  // empty for an unsigned row
      row.scrub_signature_classical,
      row.scrub_signature_pqc,
      row.scrub_key_id,
      row.scrub_timestamp,
      row.pqc_completed_at,
      row.persist_row_hash,
      checked.subjects,
      std::nullopt,  // withdraws_admission_rule: only admission of a signed row decides it
      row.cohort_scope,
      checked.scrubs,
      admitted_at,
  };
  std::int64_t inserted = 0;
  try {
    inserted = connection.exec(kInsertLocal, params).affected();
  } catch (const PgError& error) {
    if (error.sqlstate() == kForeignKeyViolation) {
      throw FederationError::invalid_argument(
          std::string("FK constraint violated on insert local attestation: ") + error.what());
    }
    throw FederationError::backend(std::string("insert local attestation: ") + error.what());
  }
  // An id already stored (of either tier) keeps its row and its projections untouched: writing
  // them for the ignored row would relabel a federation row's subjects as local.
  if (inserted == 1) {
    for (const std::string& subject : federation::rules::attestation_subject_keys(row)) {
      run_labelled("local attestation projection", [&] {
        connection.exec(kProjectSubject, {subject, checked.dimension, row.asserted_at,
                                          row.attestation_id, row.cohort_scope});
      });
    }
    record_blob_rendition(connection, row);
    if (row.attestation_type == "withdraws") {
      run_labelled("withdraws admission depth", [&] {
        connection.exec(kUpsertDepth,
                        {row.attestation_id, static_cast<std::int64_t>(withdraws_depth)});
      });
    }
  }
}

}  // namespace

std::string PostgresDirectory::attestation_upsert_local(
    const records::LocalAttestationInput& input) const {
  return write_local_attestation(input, true);
}

std::string PostgresDirectory::attestation_insert_local(
    const records::LocalAttestationInput& input) const {
  return write_local_attestation(input, false);
}

// Replace mode deletes the attester's earlier local rows of the dimension in the same
// transaction as the insert, so a failure anywhere leaves them in place.
std::string PostgresDirectory::write_local_attestation(const records::LocalAttestationInput& input,
                                                       bool replace) const {
  // The refusals that need no database come first and take no client.
  GatedInput gated = gate_local_write(*this, *backend_, input);
  PgPool::Client client = take_client(*backend_);
  IdentityTypes identity_types;
  const CheckedLocalRow checked =
      check_local_write(*client, input, std::move(gated), identity_types);
  PgTransaction transaction(*client);
  write_checked_row(*client, checked, replace, withdraws_walk_depth());
  transaction.commit("local attestation commit");
  return checked.row.attestation_id;
}

std::vector<store::LocalWriteOutcome> PostgresDirectory::attestation_insert_local_batch(
    std::span<const records::LocalAttestationInput> inputs) const {
  std::vector<store::LocalWriteOutcome> outcomes;
  outcomes.reserve(inputs.size());
  // The gate first, taking no client, then the reads on one client; the passing rows keep
  // their input's position.
  std::vector<std::optional<GatedInput>> gated(inputs.size());
  bool any_gated = false;
  federation::rules::PlacedSubjects placed;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    outcomes.push_back(store::local_write_outcome([&] {
      gated[i] = gate_local_write(*this, *backend_, inputs[i], &placed);
      any_gated = true;
      return std::string();
    }));
  }
  if (!any_gated) return outcomes;
  std::optional<PgPool::Client> held;
  try {
    held.emplace(take_client(*backend_));
  } catch (const FederationError& error) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (gated[i]) outcomes[i] = error;
    }
    return outcomes;
  }
  PgPool::Client& client = *held;
  std::vector<CheckedLocalRow> checked;
  std::vector<std::size_t> positions;
  IdentityTypes identity_types;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!gated[i]) continue;
    outcomes[i] = store::local_write_outcome([&] {
      checked.push_back(
          check_local_write(*client, inputs[i], std::move(*gated[i]), identity_types));
      positions.push_back(i);
      return checked.back().row.attestation_id;
    });
  }
  if (checked.empty()) return outcomes;

  // Rows in attestation id order, the one order every batch takes its rows in: two batches that
  // share ids wait for each other on the first shared one and never hold locks the other needs.
  std::vector<std::size_t> order(checked.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return checked[a].row.attestation_id < checked[b].row.attestation_id;
  });
  try {
    PgTransaction transaction(*client);
    for (const std::size_t k : order) {
      run_labelled("local row savepoint", [&] { client->exec("SAVEPOINT local_row"); });
      try {
        write_checked_row(*client, checked[k], false, withdraws_walk_depth());
        run_labelled("local row release", [&] { client->exec("RELEASE SAVEPOINT local_row"); });
      } catch (const FederationError& error) {
        // This row alone is undone; a failure of the rollback itself (a lost connection)
        // leaves through the guard below for the whole batch.
        outcomes[positions[k]] = error;
        run_labelled("local row rollback", [&] {
          client->exec("ROLLBACK TO SAVEPOINT local_row");
          client->exec("RELEASE SAVEPOINT local_row");
        });
      }
    }
    transaction.commit("local attestation commit");
  } catch (const FederationError&) {
    // Nothing of the transaction is stored: each input that reached it is written again on its
    // own, as the single write does (with a client of its own), and answers for itself.
    held.reset();
    for (const std::size_t position : positions) {
      outcomes[position] = store::local_write_outcome(
          [&] { return write_local_attestation(inputs[position], false); });
    }
  }
  return outcomes;
}

std::optional<records::Attestation> read_attestation_row(PostgresBackend& backend,
                                                        std::string_view attestation_id) {
  PgPool::Client client = take_client(backend);
  const PgResult result = run_labelled(
      "get_attestation", [&] { return client->exec(kGetAttestation, {attestation_id}); });
  if (result.rows() == 0) return std::nullopt;
  return decode_attestation_row(result, 0);
}

std::optional<records::Attestation> PostgresDirectory::get_attestation(
    std::string_view attestation_id) const {
  return read_attestation_row(*backend_, attestation_id);
}

std::vector<records::Attestation> PostgresDirectory::list_attestations_referencing(
    std::string_view attestation_id) const {
  const PgParam params[] = {attestation_id, "withdraws", "recants", "supersedes"};
  return attestation_listing(*backend_, "list_attestations_referencing", kAttestationsReferencing,
                             params);
}

std::optional<std::uint32_t> PostgresDirectory::withdraws_admission_depth(
    std::string_view attestation_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("withdraws_admission_depth", [&] {
    return client->exec(
        "SELECT depth FROM fenralens.federation_withdraws_admission_depths WHERE attestation_id "
        "= $1",
        {attestation_id});
  });
  if (result.rows() == 0) return std::nullopt;
  const std::int64_t depth = run_labelled("withdraws_admission_depth", [&] {
    return static_cast<std::int64_t>(result.int32(0, "depth"));
  });
  if (depth < 0) {
    throw FederationError::backend("withdraws_admission_depth: stored depth " +
                                   std::to_string(depth) + " is out of range");
  }
  return static_cast<std::uint32_t>(depth);
}

std::vector<records::Attestation> PostgresDirectory::list_attestations_for(
    std::string_view key_id) const {
  const PgParam params[] = {key_id};
  return attestation_listing(*backend_, "list_attestations_for", kAttestationsFor, params);
}

std::vector<records::Attestation> PostgresDirectory::list_attestations_for_of_types(
    std::string_view key_id, const std::vector<std::string>& attestation_types) const {
  if (attestation_types.empty()) return {};
  std::string sql = attestation_select(
      " FROM fenralens.federation_attestations WHERE attested_key_id = $1 AND tier = 'federation' "
      "AND attestation_type IN (");
  std::vector<PgParam> params{PgParam(key_id)};
  params.reserve(attestation_types.size() + 1);
  for (const std::string& type : attestation_types) {
    sql += (params.size() == 1 ? "$" : ", $") + std::to_string(params.size() + 1);
    params.emplace_back(type);
  }
  sql += ") ORDER BY asserted_at DESC";
  return attestation_listing(*backend_, "list_attestations_for_of_types", sql, params);
}

std::vector<records::Attestation> PostgresDirectory::list_attestations_by_subject(
    std::string_view subject_key_id) const {
  const PgParam params[] = {subject_key_id};
  return attestation_listing(*backend_, "list_attestations_by_subject", kAttestationsBySubject,
                             params);
}

std::vector<records::Attestation> PostgresDirectory::list_attestations_by(
    std::string_view key_id) const {
  const PgParam params[] = {key_id};
  return attestation_listing(*backend_, "list_attestations_by", kAttestationsBy, params);
}

std::vector<records::Attestation> PostgresDirectory::list_local_tier_attestations(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  const PgParam params[] = {after, static_cast<std::int64_t>(limit)};
  return attestation_listing(*backend_, "list_local_tier_attestations", kLocalTier, params);
}

std::vector<records::Attestation> PostgresDirectory::list_attestations_for_migration(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  const PgParam params[] = {after, static_cast<std::int64_t>(limit)};
  return attestation_listing(*backend_, "list_attestations_for_migration", kForMigration, params);
}

std::vector<records::Attestation> PostgresDirectory::attestations_binding_content(
    std::string_view content_hash) const {
  const std::string hash(content_hash);
  // A coarse pre-filter in SQL (the pattern is not escaped: it only widens the candidates);
  // the answer is decided by the envelopes that bind the content.
  const PgParam params[] = {json_string_list({hash}), "%" + hash + "%", hash};
  std::vector<records::Attestation> citing =
      attestation_listing(*backend_, "attestations_binding_content", kBindingContent, params);
  return rows_binding_content(std::move(citing), hash);
}

std::vector<records::Revocation> PostgresDirectory::revocations_for_subject(
    std::string_view revoked_key_sha256_ed25519_raw) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("revocations_for_subject", [&] {
    return client->exec(kRevocationsForSubject, {revoked_key_sha256_ed25519_raw});
  });
  return collect_rows(result, decode_revocation_row);
}

}  // namespace fenra::store::postgres
