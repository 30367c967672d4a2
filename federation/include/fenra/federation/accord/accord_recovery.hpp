#pragma once

// Accord recovery: the one way other than a co-signed roster change for an accord seat to
// change hands. A holder whose key is lost is replaced by a new key on the authority of a
// recovery key alone, registered in advance and committed to (the digest of its whole hybrid
// public key) in the charter or by the recovery that seated the holder. The recovery statement
// travels as the change envelope of the new version's supersede proof, signed by the recovery
// key; the version swaps the lost key for the new one in the same seat, changes nothing else and
// is signed by the new key. A recovery key rotates at most one seat in the accord's history.
//
// Refusals are FederationError CharterInvalid "<code>: <text>" (codes accord_recovery_*),
// except a statement that does not canonicalize (invalid argument); store and hashing errors
// propagate unchanged. Written once over FederationDirectory; reads only, one read at a time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/signed_family.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::accord {

inline constexpr std::string_view kAccordRecoveryKind = "fenra.accord_recovery.v1";

// The change envelopes of the recoveries recorded in the family's version history, oldest
// first: each version's authorization `change_envelope` that is an object whose "kind" is
// kAccordRecoveryKind. Versions without an authorization object, or of another kind, give none.
std::vector<base::json::Value> list_accord_recovery_statements(
    const FederationDirectory& directory, std::string_view family_key_id);

// None when `version` is not a recovery (not the accord family, no supersede proof, or a change
// envelope whose "kind" is not kAccordRecoveryKind; nothing is read then); the key id the
// recovery seats when it is admitted; a refusal otherwise.
std::optional<std::string> verify_accord_recovery(const FederationDirectory& directory,
                                                  const records::SignedFamily& version);

}  // namespace fenra::federation::accord
