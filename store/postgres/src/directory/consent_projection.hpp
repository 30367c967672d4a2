#pragma once

// The consent peer projections of one stored attestation (federation::consent::
// consent_peer_projection), run on the write's own client inside its transaction. Failures are
// the backend case "consent peer set ...: <client error>".

#include "fenra/records/attestation.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

void project_consent_peer_set(PgConnection& connection, const records::Attestation& row);

}  // namespace fenra::store::postgres
