// Identity occurrences on SQLite: the signed write of an admitted occurrence and the
// trusted-local write, which keep one current row per (identity, occurrence) pair and append
// every admitted assertion to the history, and the reads
// by identity, by occurrence, of the signed rows, of the history, and from an occurrence back to
// the identity it speaks for.
//
// The write validates and serializes everything before it takes the writer, so a refusal writes
// nothing; its database steps are one transaction. The route a transport binding projects is
// written after that commit through this directory's own route operation.

#include "sql/occurrences.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "directory/insert_error.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/identity_occurrence_revocation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence_history.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/store/common/occurrence_write.hpp"
#include "fenra/store/common/stored_texts.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/wire_index.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

template <typename Body>
auto read_with_prefix(SqliteBackend& backend, std::string_view prefix, Body&& body) {
  try {
    return backend.run_reader_task(std::forward<Body>(body));
  } catch (const FederationError&) {
    throw;
  } catch (const base::Error& e) {
    throw FederationError::backend(std::string(prefix) + e.what());
  }
}

base::Instant history_instant(const std::string& text) {
  try {
    return base::parse_rfc3339(text);
  } catch (const base::InstantParseError& e) {
    throw FederationError::backend("occurrence history: instant " + text + ": " + e.what());
  }
}

}  // namespace

void SqliteDirectory::put_identity_occurrence_local(
    const records::IdentityOccurrence& occurrence) const {
  check_local_occurrence(occurrence);
  LocalOccurrenceWrite row;
  row.occurrence = &occurrence;
  // The backend's hash replaces whatever the caller supplied.
  row.persist_row_hash = codecs::identity_occurrence_row_hash(occurrence);
  std::optional<records::TransportDestination> route;
  if (occurrence.transport_binding) {
    row.transport_binding_json = transport_binding_text(*occurrence.transport_binding);
    route = project_route(*occurrence.transport_binding, occurrence.occurrence_key_id,
                          occurrence.asserted_at);
  }
  try {
    backend_->run_writer_task([&](Connection& writer) { write_local_occurrence(writer, row); });
  } catch (const base::Error& e) {
    throw FederationError::backend(std::string("put_identity_occurrence_local: ") + e.what());
  }
  // After the commit: a failing route write fails the call, and the occurrence stays stored.
  if (route) put_transport_destination(*route);
}

void SqliteDirectory::put_identity_occurrence(
    const records::SignedIdentityOccurrence& occurrence) const {
  const std::optional<SignedOccurrenceWrite> row = admit_offered_occurrence(*this, occurrence);
  if (!row) return;
  // Without a route to put after the commit, the index entry commits with the row; with one, it
  // follows the route so that a failing route leaves the row unindexed.
  const std::string record_key = occurrence_record_key(row->row);
  const bool entry_in_transaction = !row->route.has_value();
  bool changed = false;
  try {
    changed = backend_->run_writer_task([&](Connection& writer) {
      return write_signed_occurrence(
          writer, *row,
          entry_in_transaction ? std::optional<std::string_view>(record_key) : std::nullopt);
    });
  } catch (const FederationError&) {
    throw;
  } catch (const std::exception& e) {
    map_insert_error("identity_occurrence", e);
  }
  if (changed && row->route) {
    put_transport_destination(*row->route);
    // Best effort after the route: the index logs and absorbs its own failures.
    upsert_signed_wire_index(
        *backend_,
        [&](std::string_view, std::string_view) -> std::optional<std::string> {
          return row->wire_content_hash;
        },
        "IdentityOccurrence", record_key);
  }
  rewrap_to_admitted_device(*this, row->row, "fenra_persist::store::sqlite");
}

std::vector<records::IdentityOccurrence> SqliteDirectory::list_identity_occurrences_for(
    std::string_view identity_key_id) const {
  return read_with_prefix(*backend_,
                          "list_identity_occurrences_for: ", [&](Connection& connection) {
                            return select_identity_occurrences_for(connection, identity_key_id);
                          });
}

std::vector<records::SignedIdentityOccurrence>
SqliteDirectory::list_signed_identity_occurrences_for(std::string_view identity_key_id) const {
  return read_with_prefix(
      *backend_, "list_signed_identity_occurrences_for: ", [&](Connection& connection) {
        return select_signed_identity_occurrences_for(connection, identity_key_id);
      });
}

std::vector<records::IdentityOccurrence>
SqliteDirectory::list_identity_occurrences_by_occurrence_key(
    std::string_view occurrence_key_id) const {
  return read_with_prefix(
      *backend_, "list_identity_occurrences_by_occurrence_key: ", [&](Connection& connection) {
        return select_identity_occurrences_by_occurrence_key(connection, occurrence_key_id);
      });
}

std::vector<records::IdentityOccurrenceHistoryRow>
SqliteDirectory::list_identity_occurrence_history_by_occurrence(
    std::string_view occurrence_key_id) const {
  const std::vector<OccurrenceHistoryText> stored = read_with_prefix(
      *backend_, "list_identity_occurrence_history_by_occurrence: ", [&](Connection& connection) {
        return select_occurrence_history(connection, occurrence_key_id);
      });
  std::vector<records::IdentityOccurrenceHistoryRow> history;
  history.reserve(stored.size());
  for (const OccurrenceHistoryText& text : stored) {
    records::IdentityOccurrenceHistoryRow row;
    row.identity_key_id = text.identity_key_id;
    row.occurrence_key_id = text.occurrence_key_id;
    row.asserted_at = history_instant(text.asserted_at);
    if (text.valid_until) row.valid_until = history_instant(*text.valid_until);
    if (!text.attesting_key_id.empty()) row.attesting_key_id = text.attesting_key_id;
    history.push_back(std::move(row));
  }
  sort_occurrence_history(history);
  return history;
}

std::optional<records::IdentityOccurrence> SqliteDirectory::lookup_identity_for_occurrence(
    std::string_view occurrence_key_id) const {
  return read_with_prefix(*backend_,
                          "lookup_identity_for_occurrence: ", [&](Connection& connection) {
                            return select_identity_for_occurrence(connection, occurrence_key_id);
                          });
}

void SqliteDirectory::put_identity_occurrence_revocation_local(
    const records::IdentityOccurrenceRevocation& revocation) const {
  LocalOccurrenceRevocationWrite row;
  row.revocation = &revocation;
  // The backend's hash replaces whatever the caller supplied.
  row.persist_row_hash =
      records::compute_persist_row_hash(codecs::identity_occurrence_revocation_value(revocation));
  row.witness_set_json = string_list_text(revocation.witness_set);
  try {
    backend_->run_writer_task(
        [&](Connection& writer) { write_local_occurrence_revocation(writer, row); });
  } catch (const FederationError&) {
    throw;
  } catch (const std::exception& e) {
    map_insert_error("identity_occurrence_revocation", e);
  }
}

std::vector<records::IdentityOccurrenceRevocation>
SqliteDirectory::list_identity_occurrence_revocations_for(std::string_view identity_key_id) const {
  return read_with_prefix(
      *backend_, "list_identity_occurrence_revocations_for: ", [&](Connection& connection) {
        return select_identity_occurrence_revocations_for(connection, identity_key_id);
      });
}

}  // namespace fenra::store::sqlite
