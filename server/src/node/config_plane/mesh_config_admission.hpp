#pragma once

// The admission gate of one assembled mesh-config row: its envelope, its authority (the trust
// root it is filed under and the delegation it names), its signature, its window and its
// relation to the node's consent baseline and to the rows already filed under the same root.
// The first rule broken names the refusal; a row that breaks none is written.
//
// Reads the directory several times and writes once, at the end: a refused row, or one whose
// judgement a failed read stopped, leaves the directory as it was. Threads: the caller's; it
// blocks on the directory.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "node/config_plane/mesh_config.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::node::config_plane {

// The refusal tokens by number (mesh_config_refusal_token_name gives their names).
enum class MeshConfigRefusal : std::size_t {
  DimensionMismatch = 0,
  UnknownKey,
  MalformedEnvelope,
  ValueOutOfDomain,
  Unattributed,
  DelegationIdNotConferring,
  NotFiledAgainstRoot,
  RootNotTrusted,
  AuthorNotRootAuthorized,
  UnverifiableSignature,
  TtlMissing,
  TtlTooLong,
  BackToBackRenewal,
  DurableUnratified,
  DurableWithoutRootQuorum,
  ExpandsBeyondConsent,
};

struct AdmissionVerdict {
  enum class Kind { Admitted, Refused, CouldNotJudge };
  Kind kind = Kind::Admitted;
  MeshConfigRefusal refusal = MeshConfigRefusal::DimensionMismatch;  // Refused only
  std::string error;                                                 // CouldNotJudge only
};

AdmissionVerdict admit_mesh_config_row(const records::Attestation& row,
                                       const ConsentBaseline& baseline,
                                       const federation::FederationDirectory& directory,
                                       base::Instant now);

// The ids among `rows` that stand withdrawn: a `withdraws`, `recants` or `supersedes` statement
// naming a row by `references_attestation_id` counts only when its author is that row's attester
// or one of the row's co-signers.
std::set<std::string> withdrawn_row_ids(const std::vector<records::Attestation>& rows);

// Whether `root` put a verified hybrid signature on the row: a key root by its own signature or
// co-signature, a family root by its active roster's quorum. Throws on a failed directory read.
bool meets_root_quorum(const federation::FederationDirectory& directory, const std::string& root,
                       const records::Attestation& row);

}  // namespace fenra::server::node::config_plane
