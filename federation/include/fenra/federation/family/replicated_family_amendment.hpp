#pragma once

// A replicated family row settled against the family this node holds under its id. A held
// family changes only by an amendment: the offered row must carry a supersede proof naming the
// held version, whose change envelope binds the row, adds no member, and is signed by the
// family's quorum (a self-leave by the leaver alone; an accord seat recovery or holder-roster
// change under the accord's own rules). A dissolved family takes no version; a dissolving offer
// changes nothing but dissolved_at, the instant its quorum signed; a founding row is never a
// dissolution. The admitted version is written once, the superseded one kept with
// {"change_envelope", "quorum_signatures"} as its authorization.
//
// Row hashes are recomputed from the rows; an offered persist_row_hash is never trusted.
// Written once over FederationDirectory, one read at a time; nothing is written before every
// check passed, so a refusal leaves the held version as it was. Threads: the caller's.

#include <optional>
#include <set>
#include <string>

#include "fenra/records/signed_family.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::family {

// What the family decision reads of an offered version.
struct FamilyAmendmentOffer {
  std::string persist_row_hash;  // recomputed from the offered family
  std::string family_key_id;
  std::string consensus_protocol;
  std::set<std::string> member_key_ids;
  bool entrenched = false;
  const records::GroupSupersedeProof* supersede_proof = nullptr;  // borrowed
  std::optional<std::string> leaver_key_id;  // a self-leave, judged by the leaver's signature
  bool accord_authorized = false;            // verified under the accord's own rules
};

// False when the offer is the held version; true when it may supersede it (only ever with a
// proof); throws the refusal otherwise: the occupied-id conflict, the retryable stale-proof
// conflict, the entrenchment and envelope-binding refusals, MembershipAcceptanceRefused
// "membership_supersede_cannot_add", the self-leave or quorum refusal.
bool admit_family_amendment(const FederationDirectory& directory, const FamilyAmendmentOffer& offer,
                            const records::Family& held);

// Every member must be a registered key: the first, in list order, without a key record refuses
// the family (invalid argument "family <id> member <key> is not a registered federation_keys row
// (members MUST be registered keys)"); a failing key read propagates unchanged.
void check_family_members_registered(const FederationDirectory& directory, const records::Family& family);

enum class FamilyAmendmentOutcome { Unchanged, Superseded };

// None when no family of that id is held (the caller stores the row as a founding row; one
// carrying dissolved_at is refused here); else Unchanged or Superseded. An admitted version must
// also carry a canonical consensus protocol, registered members and the family's version
// authority before it is written. Throws the refusals above, GroupDissolved for a dissolved held
// family, the dissolution and accord refusals, and directory errors unchanged.
std::optional<FamilyAmendmentOutcome> apply_replicated_family_amendment(
    const FederationDirectory& directory, const records::SignedFamily& offered);

}  // namespace fenra::federation::family
