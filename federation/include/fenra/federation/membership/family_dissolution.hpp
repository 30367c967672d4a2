#pragma once

// The two special family amendments a quorum supersede meets. A dissolution sets `dissolved_at`
// to the instant the quorum signed and changes nothing else; it is terminal. A self-leave removes
// exactly one member and nothing else, and is authorized by the leaver's own bound hybrid
// signature over the change envelope instead of the family's quorum.
//
// Members compare by key id, role (both absent or equal) and joining instant; rosters compare
// member by member in order.
//
// Threads: the three plain checks are pure; verify_self_leave makes one directory read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/roster.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::membership {

// Throws the group-dissolved FederationError when `held` is dissolved.
void ensure_family_not_dissolved(const records::Family& held);

// A dissolving `superseding` row must equal `held` in name, founding instant, protocol,
// entrenchment and roster. Throws FederationError (invalid argument).
void check_dissolution_terminal(const records::Family& held, const records::Family& superseding);

// The key id of the one member whose absence is the only difference between the rows; none when
// the amendment is anything else (a dissolution included).
std::optional<std::string> detect_self_leave(const records::Family& held,
                                             const records::Family& superseding);

// The leaver's authorization: the envelope names no dissolution and binds the held roster in
// order, and the leaver's first share is a valid bound hybrid signature of its registered keys
// over the envelope's RFC 8785 bytes. Throws FederationError (invalid argument
// "self-leave from family {}: {} (FenraPersist#956)"); a failed key read propagates unchanged.
void verify_self_leave(const FederationDirectory& directory, const records::Family& held,
                       const base::json::Value& change_envelope,
                       const std::vector<records::ThresholdSignature>& quorum_signatures,
                       std::string_view leaver_key_id);

}  // namespace fenra::federation::membership
