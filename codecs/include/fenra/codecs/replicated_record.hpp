#pragma once

// The directory's signed-record listing for replication: each stored signed row becomes its
// JSON value, paired with the one-byte flag the caller passes in, copied unchanged (the
// listing caller gives it its meaning; the directory passes the record kind). Rows keep their
// order.
//
// An envelope-signed row is a four-member object, members ordered by key: `attesting_key_id`,
// the record under its kind key (`identity_occurrence`, `identity_occurrence_revocation` or
// `transport_destination`), `signature` ({ed25519_signature_base64, mldsa65_signature_base64
// left out when none}) and `signed_envelope`, the stored envelope value as stored. An
// attestation row is the attestation's own value, with no wrapper.
//
// The value writers cannot fail (texts, instants, integers and stored values only), so neither
// can a listing: there is no partial list to discard. Pure; the caller's thread.

#include <span>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/wire_hash.hpp"

namespace fenra::codecs {

std::vector<records::SignedReplicatedRecord> replicated_records(
    std::span<const records::SignedIdentityOccurrence> rows, records::ReplicatedRecordKind flag);
std::vector<records::SignedReplicatedRecord> replicated_records(
    std::span<const records::SignedIdentityOccurrenceRevocation> rows,
    records::ReplicatedRecordKind flag);
std::vector<records::SignedReplicatedRecord> replicated_records(
    std::span<const records::SignedTransportDestination> rows, records::ReplicatedRecordKind flag);
std::vector<records::SignedReplicatedRecord> replicated_records(
    std::span<const records::Attestation> rows, records::ReplicatedRecordKind flag);

}  // namespace fenra::codecs
