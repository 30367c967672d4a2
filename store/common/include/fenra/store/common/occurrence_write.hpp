#pragma once

// What the three stores' trusted-local occurrence writes share before any row is touched: the
// closed device-class set and the encryption key lengths, the compact text of a transport
// binding, the route row a binding projects, and the one order of an occurrence history read.
// One copy serves SQLite, PostgreSQL and memory, so their refusals cannot drift apart.
//
// Pure: no state, no lock, the caller's thread.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_history.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::store {

// Refuses a device class outside {phone, laptop, server, embedded, agent, service}
// (DeviceClassRejected), then encryption keys that are not base64 of 32 (x25519) and 1,184
// (ML-KEM-768) raw bytes (invalid argument "encryption_pubkeys.<name> ...").
void check_local_occurrence(const records::IdentityOccurrence& occurrence);

// The binding's compact JSON, members in their wire order.
std::string transport_binding_text(const records::OccurrenceTransportBinding& binding);

// The route row a binding stands for: kind "reticulum", the destination hash in lower-case
// hexadecimal, the binding's transport keys and the occurrence's assertion instant. A hash that
// is not base64 is refused (invalid argument "project_route: ...").
records::TransportDestination project_route(const records::OccurrenceTransportBinding& binding,
                                            std::string_view occurrence_key_id,
                                            base::Instant asserted_at);

// Chronological, then by identity key, then by attesting key (a trusted-local one first).
void sort_occurrence_history(std::vector<records::IdentityOccurrenceHistoryRow>& history);

}  // namespace fenra::store
