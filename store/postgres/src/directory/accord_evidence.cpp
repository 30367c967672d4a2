// PostgresDirectory: the accord quorum evidence feed and the participation read its bundles are
// assembled from, and the decoder of a stored proposal row that the proposal reads share.
//
// A page is one statement on one pooled client, outside any transaction; that client goes back to
// the pool once the page's rows are decoded, before the bundles are assembled (over this
// directory, one participation read per proposal, each on a client of its own), so a page never
// holds two clients at once. A participation that arrives between the page and its read shows in
// a bundle whose evidence_at predates it; that proposal's position has then moved past the
// consumer's cursor, and it is served again, with the new vote, on a later page.

#include "fenra/codecs/accord_evidence.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/accord_rows.hpp"
#include "directory/feed_paging.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;
namespace json = base::json;

// evidence_at has no index: it is computed per proposal from its participations.
constexpr std::string_view kEvidenceSince =
    "SELECT proposal_json, authority_signature, persist_row_hash, created_at, evidence_at FROM ( "
    "SELECT proposal_json, authority_signature, persist_row_hash, created_at, proposal_digest, "
    "GREATEST(created_at, COALESCE(( SELECT MAX(server_arrival_at) FROM "
    "fenralens.accord_participation ap WHERE ap.proposal_digest = p.proposal_digest ), "
    "created_at)) AS evidence_at FROM fenralens.accord_proposal p ) AS bundles WHERE "
    "($1::timestamptz IS NULL OR (evidence_at, proposal_digest COLLATE \"C\") > ($1, $2)) ORDER BY "
    "evidence_at ASC, proposal_digest COLLATE \"C\" ASC LIMIT $3";

constexpr std::string_view kParticipations =
    "SELECT participation_json, pinned_pubkey, server_arrival_at, persist_row_hash FROM "
    "fenralens.accord_participation WHERE proposal_digest = $1 ORDER BY server_arrival_at ASC, "
    "pinned_pubkey COLLATE \"C\" ASC";

// `read` over a JSON column's value; its refusal is "{label}: {reason}".
template <typename Read>
auto decoded(const json::Value& value, std::string_view label, Read read) {
  try {
    return read(value);
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(label) + ": " + error.what());
  }
}

federation::accord::StoredProposalPosition decode_evidence_row(const PgResult& r, int row) {
  federation::accord::StoredProposalPosition position;
  try {
    position.evidence_at = r.instant(row, Column(std::string_view("evidence_at")));
  } catch (const PgError& error) {
    throw FederationError::backend(std::string("evidence_at: ") + error.what());
  }
  position.stored = decode_accord_proposal_row(r, row);
  return position;
}

// Every column of a participation row is read, so a damaged row fails the read; the node-local
// ones (pinned_pubkey, server_arrival_at, persist_row_hash) are not part of the signed record.
records::StoredAccordParticipation decode_accord_participation_row(const PgResult& r, int row) {
  records::StoredAccordParticipation stored;
  stored.participation = decoded(
      read_column(r, row, "participation_json", &PgResult::json), "participation deserialize",
      [](const json::Value& value) { return codecs::read_accord_participation(value); });
  stored.pinned_pubkey = read_column(r, row, "pinned_pubkey", &PgResult::text);
  stored.server_arrival_at = read_column(r, row, "server_arrival_at", &PgResult::instant);
  stored.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  return stored;
}

}  // namespace

records::StoredAccordProposal decode_accord_proposal_row(const PgResult& r, int row) {
  records::StoredAccordProposal stored;
  stored.proposal =
      decoded(read_column(r, row, "proposal_json", &PgResult::json), "proposal deserialize",
              [](const json::Value& value) { return codecs::read_accord_proposal(value); });
  // A stored JSON null is no signature, as SQL NULL is: the evidence never carries a null one.
  std::optional<json::Value> signature =
      read_column(r, row, "authority_signature", &PgResult::opt_json);
  if (signature && !signature->is_null()) stored.authority_signature = std::move(signature);
  stored.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  stored.created_at = read_column(r, row, "created_at", &PgResult::instant);
  return stored;
}

std::vector<records::AccordQuorumEvidence>
PostgresDirectory::list_signed_accord_quorum_evidence_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  // The page's client goes back to the pool before the bundles' participation reads.
  const std::vector<federation::accord::StoredProposalPosition> page =
      feed_page(*backend_, "list_signed_accord_quorum_evidence_since", kEvidenceSince,
                one_key_cursor(since, limit), decode_evidence_row);
  return federation::accord::accord_quorum_evidence_of(*this, page);
}

std::vector<records::StoredAccordParticipation> PostgresDirectory::list_accord_participations(
    std::string_view proposal_digest) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("list_accord_participations", [&] {
    return client->exec(kParticipations, {PgParam(proposal_digest)});
  });
  return collect_rows(result, decode_accord_participation_row);
}

}  // namespace fenra::store::postgres
