#pragma once

// The allegiance a node serves and other nodes carry: the key records of the keys it acts as and
// of their owners, and the federation delegation rows binding them to each other and to their
// trust roots. The serving node writes it (the allegiance route); a node carrying a canonical's
// allegiance reads it back with read_allegiance_facts.
//
// Plain values and pure functions; any thread.

#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::base::json {
class Reader;
class Value;
}  // namespace fenra::base::json

namespace fenra::server::routes::federation::peers {

struct AllegianceFacts {
  std::vector<records::SignedAttestation> rows;
  std::vector<records::SignedKeyRecord> key_records;
};

// {"key_records": [KeyRecord, ...], "rows": [Attestation, ...]}: each record in the form the
// directory stores and replicates it, every object's members in ascending byte order.
base::json::Value allegiance_facts_value(const std::vector<records::KeyRecord>& key_records,
                                         const std::vector<records::Attestation>& rows);

// Reads the facts at the reader's position: an object (a missing list reads as empty, a list
// given twice is refused "duplicate field `x`", other members are skipped) or the array
// [rows, key_records]. A key record may come bare or in its signed wrapper {"record": ...}; the
// first element that does not decode fails the whole read. Throws with the reader's text.
AllegianceFacts read_allegiance_facts(base::json::Reader& reader);

}  // namespace fenra::server::routes::federation::peers
