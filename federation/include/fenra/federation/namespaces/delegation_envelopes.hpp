#pragma once

// The envelopes of the self plane, by which an owner binds its own machines and agents; every
// emitter builds them here. Members in the order written (signing canonicalizes the object):
// the general self delegation under "self:delegates_to:v1"; the owner binding under
// "ownership:responsible_party:node:v1", which never allows sub-delegation; the delegation to
// the agent occurrence anchored at login, under "self:delegates_to:agent_occurrence:v1", which
// has no sub-delegation member at all; and the two halves of a bilateral partnership, tied by
// one bilateral_pair_id. They carry the decision only: the arguments go in unchanged, and
// whether the row is admissible is the admission gate's question.
//
// Pure: cannot fail, any thread.

#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::federation::namespaces {

// {"kind":"delegates_to","dimension":"self:delegates_to:v1","delegate_key_id",
//  "scope" (the scopes in the given order),"sub_delegation"}
base::json::Object self_delegation_envelope(const std::string& delegate_key_id,
                                            const std::vector<std::string>& scopes,
                                            bool sub_delegation);

// {"kind":"delegates_to","dimension":"ownership:responsible_party:node:v1",
//  "delegation_purpose":"responsible_for","delegate_key_id","scope","sub_delegation":false}
base::json::Object responsible_party_envelope(const std::string& delegate_key_id,
                                              const std::vector<std::string>& scopes);

// {"kind":"delegates_to","dimension":"self:delegates_to:agent_occurrence:v1",
//  "agent_occurrence_key_id","bilateral_pair_id","scope"}
base::json::Object agent_occurrence_delegation_envelope(const std::string& agent_occurrence_key_id,
                                                        const std::string& bilateral_pair_id,
                                                        const std::vector<std::string>& scopes);

// {"kind":"partnership_grant","dimension":"consent:partnership_grant:v1",
//  "partner_occurrence_key_id","bilateral_pair_id"}: the subject side of the pair.
base::json::Object partnership_grant_envelope(const std::string& partner_occurrence_key_id,
                                              const std::string& bilateral_pair_id);

// The same with "partnership_accept" and "consent:partnership_accept:v1": the producer side.
base::json::Object partnership_accept_envelope(const std::string& partner_occurrence_key_id,
                                               const std::string& bilateral_pair_id);

}  // namespace fenra::federation::namespaces
