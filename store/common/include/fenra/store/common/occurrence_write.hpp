#pragma once

// What the three stores' trusted-local occurrence writes share before any row is touched: the
// closed device-class set and the encryption key lengths, the compact text of a transport
// binding, the route row a binding projects, and the one order of an occurrence history read.
// One copy serves SQLite, PostgreSQL and memory, so their refusals cannot drift apart.
//
// Pure: no state, no lock, the caller's thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/replication_policy/row_checks.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_history.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::records {
struct SignedIdentityOccurrence;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// Refuses a device class outside {phone, laptop, server, embedded, agent, service}
// (DeviceClassRejected), then encryption keys that are not base64 of 32 (x25519) and 1,184
// (ML-KEM-768) raw bytes (invalid argument "encryption_pubkeys.<name> ...").
void check_local_occurrence(const records::IdentityOccurrence& occurrence);

// The binding's compact JSON, members in their wire order.
std::string transport_binding_text(const records::OccurrenceTransportBinding& binding);

// The route row a binding stands for (kind "reticulum", the destination hash in lower-case
// hexadecimal, the binding's transport keys and the occurrence's assertion instant).
using federation::replication_policy::project_route;

// Chronological, then by identity key, then by attesting key (a trusted-local one first).
void sort_occurrence_history(std::vector<records::IdentityOccurrenceHistoryRow>& history);

// The column values of an admitted signed occurrence, the same in every store: the typed row
// with the store's own row hash, and the signed parts as compact JSON text.
struct SignedOccurrenceWrite {
  records::IdentityOccurrence row;
  std::string attesting_key_id;
  std::string signed_envelope_json;
  std::string signature_json;
  // The verified transport binding's compact text (transport_binding_text); none for a
  // content-only occurrence.
  std::optional<std::string> transport_binding_json;
  // The route the binding projects; the store puts it through its own route write once the
  // occurrence row was inserted or replaced (never when the offer changed no row).
  std::optional<records::TransportDestination> route;
  // SHA-256 (lower-case hex) of the wire form the store serves once this row is written: the
  // offered record carrying the store's row hash. The index entry takes it without reading the
  // row back.
  std::string wire_content_hash;
};

// Everything a store's signed occurrence write does before it touches a row: the held-record
// settlement (none: the offer is held byte for byte and the write is done), the admission of
// the signed record against `directory` at the current time, the device class and encryption
// key checks, the recomputed row hash in place of the offered one, and the route a transport
// binding projects (a binding that cannot project refuses the offer before anything is written).
// Throws the settlement's, the admission's and the checks' FederationErrors unchanged.
std::optional<SignedOccurrenceWrite> admit_offered_occurrence(
    const federation::FederationDirectory& directory,
    const records::SignedIdentityOccurrence& offered);

// The device re-key step after a signed occurrence write, admitted row changed or not: a device
// of another identity receives what this node holds for that identity and the community epochs
// it minted (the directory's rewrap_to_new_recipient). A failure is logged under `log_target`
// at warning level and left to the pending key grant sweep; it never fails the write.
void rewrap_to_admitted_device(const federation::FederationDirectory& directory,
                               const records::IdentityOccurrence& occurrence,
                               std::string_view log_target);

// The signed wire index key of an occurrence: {"identity_key_id":...,"occurrence_key_id":...}.
std::string occurrence_record_key(const records::IdentityOccurrence& occurrence);

}  // namespace fenra::store
