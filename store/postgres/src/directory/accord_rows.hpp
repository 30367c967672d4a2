#pragma once

// The decoder of an accord_proposal row (proposal_json, authority_signature, persist_row_hash,
// created_at), shared by the evidence feed and the proposal reads. A stored JSON null signature
// reads as none, as SQL NULL does. Failures are FederationError (backend) with the decoders'
// texts ("proposal deserialize: {reason}", "decode column {name}: {error}").

#include "fenra/records/accord_store.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

records::StoredAccordProposal decode_accord_proposal_row(const PgResult& r, int row);

}  // namespace fenra::store::postgres
