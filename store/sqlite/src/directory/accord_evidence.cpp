// SqliteDirectory: the accord quorum evidence feed and the participations read it assembles
// its bundles from. The proposal page is one statement on one reader; each proposal's
// participations are a separate read after it, so they may include votes newer than the page's
// evidence_at, and that proposal then comes round again on a later page at its new position.

#include "sql/accord_evidence.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

}  // namespace

std::vector<records::AccordQuorumEvidence>
SqliteDirectory::list_signed_accord_quorum_evidence_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  const std::vector<federation::accord::StoredProposalPosition> page = backend_->read_operation(
      "list_signed_accord_quorum_evidence_since: ", [&](Connection& connection) {
        return select_accord_evidence_page(connection, since, limit);
      });
  return federation::accord::accord_quorum_evidence_of(*this, page);
}

std::vector<records::StoredAccordParticipation> SqliteDirectory::list_accord_participations(
    std::string_view proposal_digest) const {
  return backend_->read_operation("list_accord_participations: ", [&](Connection& connection) {
    return select_accord_participations(connection, proposal_digest);
  });
}

}  // namespace fenra::store::sqlite
