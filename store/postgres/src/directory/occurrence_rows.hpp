#pragma once

// The row decoders of the occurrence plane, shared by its feeds and its per-key reads: columns
// read by name, a column that does not decode failing the row with the decoders' backend texts.
// The signed form also reads attesting_key_id, signed_envelope and signature.

#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

records::IdentityOccurrence identity_occurrence_row(const PgResult& result, int row);
records::SignedIdentityOccurrence signed_identity_occurrence_row(const PgResult& result, int row);
records::IdentityOccurrenceRevocation identity_occurrence_revocation_row(const PgResult& result,
                                                                         int row);
records::SignedIdentityOccurrenceRevocation signed_identity_occurrence_revocation_row(
    const PgResult& result, int row);

// The ten route columns at positions 0..9; the signed form reads the signature container by name.
records::TransportDestination transport_destination_row(const PgResult& result, int row);
records::SignedTransportDestination signed_transport_destination_row(const PgResult& result,
                                                                     int row);

}  // namespace fenra::store::postgres
