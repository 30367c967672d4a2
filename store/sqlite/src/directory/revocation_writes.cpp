// SqliteDirectory: the signed writes of key revocations and identity occurrence revocations.
// Settlement and admission run on the calling thread through this directory's readers; each
// write is one closure on the writer, which holds the connection across its serve position
// reads and its statements, so positions of a table strictly increase.
//
// A key revocation's anti-rollback read runs on a reader before the write and again on the
// writer with the insert, the second read and the insert in one IMMEDIATE transaction, so the
// scrub instants of one subject strictly increase whatever the number of writers, in this
// process or in another one on the same file. An occurrence revocation's insert and the retirement of the occurrence's
// unsigned Reticulum route are one transaction: a failure of either leaves neither.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/insert_error.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/admission/revocation_admission.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/occurrence_revocation_write.hpp"
#include "fenra/store/common/revocation_write.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/wire_index.hpp"
#include "sql/record_writes.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kLatestScrub =
    "SELECT scrub_timestamp FROM federation_revocations WHERE revoked_key_sha256_ed25519_raw = "
    "?1 ORDER BY scrub_timestamp DESC LIMIT 1";

constexpr std::string_view kInsertOccurrenceRevocation =
    "INSERT INTO federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, "
    "revoked_at, effective_at, reason, witness_set, persist_row_hash, attesting_key_id, "
    "signed_envelope, signature, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11)";

constexpr std::string_view kRetireRoute =
    "UPDATE transport_destinations SET retired_at = ?1, admitted_at = ?4 WHERE occurrence_key_id "
    "= ?2 AND transport_kind = ?3 AND signature IS NULL AND retired_at IS NULL";

// A held scrub instant that does not read as RFC 3339 counts as the current time.
base::Instant held_instant(const std::string& text) {
  try {
    return base::parse_rfc3339(text);
  } catch (const base::InstantParseError&) {
    return base::Instant::now();
  }
}

std::optional<base::Instant> latest_scrub(Connection& connection, std::string_view subject) {
  Statement select = prepare_with_parameters(connection, kLatestScrub, 1);
  select.bind(1, subject);
  std::optional<base::Instant> latest;
  if (select.step()) latest = held_instant(text_at(select, 0, "scrub_timestamp"));
  return latest;
}

}  // namespace

void SqliteDirectory::put_revocation(const records::SignedRevocation& revocation) const {
  const std::shared_ptr<const federation::AdmissionGate> gate = backend_->admission_gate();
  std::optional<records::Revocation> admitted =
      admit_offered_revocation(*this, revocation, gate.get(), base::Instant::now());
  if (!admitted) return;
  records::Revocation& row = *admitted;
  const std::optional<base::Instant> held =
      backend_->read_operation("anti-rollback lookup: ", [&](Connection& connection) {
        return latest_scrub(connection, row.revoked_key_sha256_ed25519_raw);
      });
  finish_revocation_row(row, held);
  // The content hash passed its shape check at admission.
  const std::vector<std::uint8_t> content_hash = base::hex_decode(row.original_content_hash);
  std::string envelope_text;
  try {
    envelope_text = base::json::write_compact(row.revocation_envelope);
  } catch (const std::exception& error) {
    throw envelope_serialize_error(error);
  }
  try {
    backend_->run_writer_task([&](Connection& writer) {
      // The latch again under the writer's lock and the file's write lock: of two revocations of
      // one subject that both passed the reader's lookup, the second meets the first here, even
      // when the first came from another store on the file.
      Transaction transaction(writer, Transaction::Begin::kImmediate);
      federation::admission::check_revocation_rollback(
          row.revoked_key_sha256_ed25519_raw,
          latest_scrub(writer, row.revoked_key_sha256_ed25519_raw), row.scrub_timestamp);
      base::Instant admitted_at;
      try {
        admitted_at = select_max_timestamp(writer, "federation_revocations",
                                           "COALESCE(admitted_at, scrub_timestamp)");
      } catch (const SqliteError& error) {
        throw records::FederationError::backend(std::string("last admitted_at: ") +
                                                error.what());
      }
      insert_revocation_row(writer, row, envelope_text, content_hash, admitted_at);
      transaction.commit();
    });
  } catch (const records::FederationError&) {
    throw;
  } catch (const std::exception& e) {
    map_insert_error(kRevocationLabel, e);
  }
  // Best effort after the commit: the index logs and absorbs its own failures.
  upsert_signed_wire_index(*backend_, wire_content_hash_source(*this), "Revocation",
                           revocation_record_key(row));
}

void SqliteDirectory::put_identity_occurrence_revocation(
    const records::SignedIdentityOccurrenceRevocation& revocation) const {
  const std::optional<SignedOccurrenceRevocationWrite> admitted =
      admit_offered_occurrence_revocation(*this, revocation);
  if (!admitted) return;
  const records::IdentityOccurrenceRevocation& row = admitted->row;
  try {
    backend_->run_writer_task([&](Connection& writer) {
      Transaction transaction(writer, Transaction::Begin::kImmediate);
      const base::Instant admitted_at =
          select_max_timestamp(writer, "federation_identity_occurrence_revocations",
                               "COALESCE(admitted_at, revoked_at)");
      Statement insert = prepare_with_parameters(writer, kInsertOccurrenceRevocation, 11);
      insert.bind_all(row.identity_key_id, row.occurrence_key_id,
                      stored_instant_text(row.revoked_at), stored_instant_text(row.effective_at),
                      row.reason, admitted->witness_set_json, row.persist_row_hash,
                      admitted->attesting_key_id, admitted->signed_envelope_json,
                      admitted->signature_json, stored_instant_text(admitted_at));
      insert.run();
      const base::Instant route_at = select_max_timestamp(writer, "transport_destinations",
                                                          "COALESCE(admitted_at, asserted_at)");
      Statement retire = prepare_with_parameters(writer, kRetireRoute, 4);
      retire.bind_all(stored_instant_text(row.revoked_at), row.occurrence_key_id, kRetiredRouteKind,
                      stored_instant_text(route_at));
      retire.run();
      transaction.commit();
    });
  } catch (const records::FederationError&) {
    throw;
  } catch (const std::exception& e) {
    map_insert_error(kOccurrenceRevocationLabel, e);
  }
  upsert_signed_wire_index(*backend_, wire_content_hash_source(*this),
                           "IdentityOccurrenceRevocation", occurrence_revocation_record_key(row));
}

}  // namespace fenra::store::sqlite
