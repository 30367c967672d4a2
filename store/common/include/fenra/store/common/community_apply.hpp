#pragma once

// A community row through either door, the order every store runs it in: put_community (the
// local door: the node's own engine, genesis, trust-root pinning) and apply_replicated_community
// (a row a peer serves). In order, the first failure ending it with nothing written:
//   1. a re-offer whose wire bytes are held is unchanged, nothing verified;
//   2. the authority's and every co-signer's bound hybrid signature, each signer counted once;
//   3. for a trust-root community, the trust-root rules (rooted when they pass); on the
//      replicated door a legacy row under another id than "fenra-canonical" that fails them
//      with one of the waivable kinds is kept as data, unrooted;
//   4. a canonical consensus protocol; 5. the geographic membership rule;
//   6. the door's infrastructure admission; 7. member stewardship unless rooted;
//   8. a held id is decided by the chain acceptance (unchanged or superseded, or refused);
//      a founding row on the replicated door that is not rooted must be signed by its members;
//   9. the store's insert (`insert`): inserted, or an occupied id as unchanged or conflict.
// The replicated door reports a federation_conflict as Refused conflicting_record and a
// community consensus-protocol violation as Refused degrades_conformance.
//
// Written over FederationDirectory; one read or write at a time, no lock across them. Threads:
// the caller's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// The kind token of communities in the signed wire index and the settle.
inline constexpr std::string_view kCommunityKind = "Community";

enum class CommunityWriteOutcome { inserted, unchanged, superseded };
enum class CommunityDoor { local, replicated };

// The store's write of an admitted row under an id the chain acceptance left undecided: a new id
// is inserted with a fresh serve position and its index entry; an occupied id is never
// overwritten (check_community_reput decides).
using CommunityInsert = std::function<CommunityWriteOutcome(const records::SignedCommunity&)>;

// The shared procedure; throws the first refusal or store error unchanged.
CommunityWriteOutcome write_offered_community(const federation::FederationDirectory& directory,
                                              const records::SignedCommunity& offered,
                                              CommunityDoor door, const CommunityInsert& insert);

// The replicated door with its reporting.
records::ReplicatedCommunityOutcome apply_replicated_community_row(
    const federation::FederationDirectory& directory, const records::SignedCommunity& offered,
    const CommunityInsert& insert);

// An occupied id: unchanged when the stored hash is the offered one, else FederationError
// (conflict) "community <id> already exists with DIFFERENT content (stored persist_row_hash <s>,
// offered <o>) — ...".
CommunityWriteOutcome check_community_reput(std::string_view community_key_id,
                                            std::string_view stored_hash,
                                            std::string_view offered_hash);

// The stored texts of a community row's columns, encoded in this order, each failure the backend
// case of its label: supersede_proof ("supersede_proof serialize"), cosignatures ("cosignatures
// encode"), lineage ("lineage encode"), the recomputed persist_row_hash ("serialize for hash"),
// members ("members serialize"), policy_blob ("policy_blob serialize").
struct CommunityColumnTexts {
  std::optional<std::string> supersede_proof;
  std::string cosignatures;
  std::string lineage;
  std::string persist_row_hash;
  std::string members;
  std::optional<std::string> policy_blob;
};
CommunityColumnTexts community_column_texts(const records::SignedCommunity& row);

// {"community_key_id":"<id>"}.
std::string community_record_key(std::string_view community_key_id);

// Runs `write`; a failure of the JSON writer (or any codec) becomes the backend case
// "<label>: <cause>", a FederationError passing unchanged.
template <class Write>
auto backend_text_error(std::string_view label, Write write) -> decltype(write()) {
  try {
    return write();
  } catch (const records::FederationError&) {
    throw;
  } catch (const base::Error& error) {
    throw records::FederationError::backend(std::string(label) + ": " + error.what());
  }
}

}  // namespace fenra::store
