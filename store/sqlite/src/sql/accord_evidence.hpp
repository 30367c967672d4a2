#pragma once

// Statements of the accord evidence feed: one page of stored accord proposals after a cursor, in
// the order of their evidence position (the later of the proposal's creation and the arrival of
// its newest participation, so a proposal comes round again whenever a vote arrives), and the
// stored participations of one proposal.

#include <cstdint>
#include <string_view>
#include <vector>

#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "sql/feeds.hpp"

namespace fenra::store::sqlite {

// Rows strictly after `since` (evidence_at, then proposal_digest), at most `limit`. The proposal
// is read from its stored JSON, the authority signature from its JSON text (NULL: none);
// created_at and evidence_at that do not read as RFC 3339 read as the current time. Throws
// SqliteError, or RowError for a row that does not decode (nothing partial is returned).
std::vector<federation::accord::StoredProposalPosition> select_accord_evidence_page(
    Connection& connection, const FeedCursor& since, std::uint32_t limit);

// The stored participations of `proposal_digest`, each as the holder signed it with the seat key
// it was admitted under, its row hash and its arrival stamp (a stamp that does not read as
// RFC 3339 reads as the current time), in arrival order (server_arrival_at, then pinned_pubkey).
// Throws SqliteError or RowError.
std::vector<records::StoredAccordParticipation> select_accord_participations(
    Connection& connection, std::string_view proposal_digest);

}  // namespace fenra::store::sqlite
