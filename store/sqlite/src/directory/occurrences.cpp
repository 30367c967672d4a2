// Identity occurrences on SQLite: the trusted-local write, which keeps one current row per
// (identity, occurrence) pair and appends every admitted assertion to the history, and the reads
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

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence_history.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

constexpr std::size_t kX25519Bytes = 32;
constexpr std::size_t kMlKem768Bytes = 1184;

bool is_device_class(std::string_view word) {
  constexpr std::string_view kClasses[] = {"phone",    "laptop", "server",
                                           "embedded", "agent",  "service"};
  return std::find(std::begin(kClasses), std::end(kClasses), word) != std::end(kClasses);
}

void check_encryption_pubkey(std::string_view name, std::string_view text, std::size_t expected) {
  std::size_t actual = 0;
  try {
    actual = base::base64_decode(text).size();
  } catch (const base::EncodingError& e) {
    throw FederationError::invalid_argument("encryption_pubkeys." + std::string(name) +
                                            " not valid base64: " + e.what());
  }
  if (actual != expected) {
    throw FederationError::invalid_argument("encryption_pubkeys." + std::string(name) +
                                            " must be " + std::to_string(expected) +
                                            " raw bytes, got " + std::to_string(actual));
  }
}

// The binding's compact JSON, members in their wire order.
std::string write_transport_binding(const records::OccurrenceTransportBinding& binding) {
  std::string out = "{\"reticulum_x25519_pubkey_base64\":";
  base::json::write_string(binding.reticulum_x25519_pubkey_base64, out);
  out += ",\"reticulum_ed25519_pubkey_base64\":";
  base::json::write_string(binding.reticulum_ed25519_pubkey_base64, out);
  out += ",\"destination_hash_base64\":";
  base::json::write_string(binding.destination_hash_base64, out);
  out += ",\"app_name\":";
  base::json::write_string(binding.app_name, out);
  out += ",\"aspects\":[";
  for (std::size_t i = 0; i < binding.aspects.size(); ++i) {
    if (i > 0) out += ',';
    base::json::write_string(binding.aspects[i], out);
  }
  out += "]}";
  return out;
}

// The route row a transport binding stands for: kind "reticulum", the destination hash in
// hexadecimal, the binding's transport keys and the occurrence's assertion instant.
records::TransportDestination project_route(const records::OccurrenceTransportBinding& binding,
                                            std::string_view occurrence_key_id,
                                            base::Instant asserted_at) {
  std::vector<std::uint8_t> destination;
  try {
    destination = base::base64_decode(binding.destination_hash_base64);
  } catch (const base::EncodingError& e) {
    throw FederationError::invalid_argument(
        std::string("project_route: transport_binding.destination_hash_base64 is not valid "
                    "base64 (") +
        e.what() + ") — refusing to project a route row with an unnormalizable destination");
  }
  records::TransportDestination route;
  route.occurrence_key_id = std::string(occurrence_key_id);
  route.transport_kind = "reticulum";
  route.destination = base::hex_encode(destination);
  route.asserted_at = asserted_at;
  route.transport_ed25519_pubkey_base64 = binding.reticulum_ed25519_pubkey_base64;
  route.transport_x25519_pubkey_base64 = binding.reticulum_x25519_pubkey_base64;
  return route;
}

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
  if (!is_device_class(occurrence.device_class)) {
    throw FederationError(records::federation_error::DeviceClassRejected{occurrence.device_class});
  }
  if (occurrence.encryption_pubkeys) {
    check_encryption_pubkey("x25519_base64", occurrence.encryption_pubkeys->x25519_base64,
                            kX25519Bytes);
    check_encryption_pubkey("ml_kem_768_base64", occurrence.encryption_pubkeys->ml_kem_768_base64,
                            kMlKem768Bytes);
  }
  LocalOccurrenceWrite row;
  row.occurrence = &occurrence;
  // The backend's hash replaces whatever the caller supplied.
  row.persist_row_hash = codecs::identity_occurrence_row_hash(occurrence);
  std::optional<records::TransportDestination> route;
  if (occurrence.transport_binding) {
    row.transport_binding_json = write_transport_binding(*occurrence.transport_binding);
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
  // Chronological, then by identity key, then by attesting key (a trusted-local one first).
  std::stable_sort(history.begin(), history.end(),
                   [](const records::IdentityOccurrenceHistoryRow& a,
                      const records::IdentityOccurrenceHistoryRow& b) {
                     if (a.asserted_at != b.asserted_at) return a.asserted_at < b.asserted_at;
                     if (a.identity_key_id != b.identity_key_id) {
                       return a.identity_key_id < b.identity_key_id;
                     }
                     return a.attesting_key_id < b.attesting_key_id;  // none orders first
                   });
  return history;
}

std::optional<records::IdentityOccurrence> SqliteDirectory::lookup_identity_for_occurrence(
    std::string_view occurrence_key_id) const {
  return read_with_prefix(*backend_,
                          "lookup_identity_for_occurrence: ", [&](Connection& connection) {
                            return select_identity_for_occurrence(connection, occurrence_key_id);
                          });
}

}  // namespace fenra::store::sqlite
