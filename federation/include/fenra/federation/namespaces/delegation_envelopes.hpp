#pragma once

// The envelopes of this node's own delegations (`delegates_to`), members in the order written:
// the general one, under "self:delegates_to:v1", and the owner binding, under
// "ownership:responsible_party:node:v1", which never allows sub-delegation. They carry the
// decision only; whether it is admissible is the admission gate's question.
//
// Pure: cannot fail, any thread.

#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::federation::namespaces {

// {"kind":"delegates_to","dimension":"self:delegates_to:v1","delegate_key_id",
//  "scope" (the scopes in the given order),"sub_delegation"}
base::json::Object delegation_envelope(const std::string& delegate_key_id,
                                       const std::vector<std::string>& scopes, bool sub_delegation);

// {"kind":"delegates_to","dimension":"ownership:responsible_party:node:v1",
//  "delegation_purpose":"responsible_for","delegate_key_id","scope","sub_delegation":false}
base::json::Object owner_binding_envelope(const std::string& delegate_key_id,
                                          const std::vector<std::string>& scopes);

}  // namespace fenra::federation::namespaces
