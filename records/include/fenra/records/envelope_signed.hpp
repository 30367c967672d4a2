#pragma once

// The envelope-signed wrappers: a typed record (what the stores index and query) beside the
// JSON document its signer signed and the signature over that document's canonical form (what a
// receiver verifies). The signature exists only on the wrapper as first put, so every store,
// list and replication path carries the wrapper with its envelope and signature unchanged.
// Whether the typed record agrees with the envelope is admission's check, not the record's.

#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::records {

struct SignedIdentityOccurrence {
  IdentityOccurrence identity_occurrence;
  std::string attesting_key_id;
  base::json::Value signed_envelope;  // as given; null is a value of its own
  TransportBindingSignature signature;

  bool operator==(const SignedIdentityOccurrence&) const = default;
};

struct SignedIdentityOccurrenceRevocation {
  IdentityOccurrenceRevocation identity_occurrence_revocation;
  std::string attesting_key_id;
  base::json::Value signed_envelope;
  TransportBindingSignature signature;

  bool operator==(const SignedIdentityOccurrenceRevocation&) const = default;
};

struct SignedTransportDestination {
  TransportDestination transport_destination;
  std::string attesting_key_id;
  base::json::Value signed_envelope;
  TransportBindingSignature signature;

  bool operator==(const SignedTransportDestination&) const = default;
};

}  // namespace fenra::records
