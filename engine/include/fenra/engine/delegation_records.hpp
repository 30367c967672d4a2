#pragma once

// This node's decisions published as attestations whose envelopes the engine writes itself: a
// delegation (`delegates_to`) that steward-binds a node or agent, makes the node's single owner,
// appoints a moderator or records an adult-incapacity guardianship; the withdrawal (`withdraws`)
// of such an edge; and a moderation report (`scores`). Every row is signed by the given
// LocalSigner, carries cohort scope "federation", no subject key list, expiry or weight, and is
// stored through the admission gate of emit_attestation.
//
// Nothing is checked before emission: whether the decision is admissible (node agency, the
// single-owner rule, the guardianship predicate, moderation authority) is the gate's question,
// and its refusal, like a signing failure, is thrown as that FederationError with nothing
// written. Each returns the new attestation id.
//
// Blocking: signing and the directory write run on the calling thread (async callers go through
// the blocking pool). No lock is held.

#include <optional>
#include <string>
#include <vector>

namespace fenra::records {
class LocalSigner;
}

namespace fenra::engine {

struct EngineServices;

// A delegation to `delegate_key_id` over `scopes`. The purpose "responsible_for" (exactly)
// writes the owner binding, which never allows sub-delegation; any other purpose, or none, the
// general delegation with `sub_delegation`, the purpose itself not written.
std::string grant_delegation(const EngineServices& services, const records::LocalSigner& signer,
                             const std::string& delegate_key_id,
                             const std::vector<std::string>& scopes, bool sub_delegation,
                             const std::optional<std::string>& delegation_purpose);

// The withdrawal of the delegation edge `target_attestation_id`, whose delegate is the subject.
std::string withdraw_delegation(const EngineServices& services, const records::LocalSigner& signer,
                                const std::string& target_attestation_id,
                                const std::string& delegate_key_id);

// A delegation to `node_or_agent_key_id` over `infra_scopes`, without sub-delegation.
std::string steward_bind(const EngineServices& services, const records::LocalSigner& signer,
                         const std::string& node_or_agent_key_id,
                         const std::vector<std::string>& infra_scopes,
                         const std::optional<std::string>& delegation_purpose);

// The guardianship of `ward_key_id` over `domains`: the general delegation without
// sub-delegation, purpose "owner_binding", the legitimacy source and end of validity as given
// (`valid_until` is written as supplied, not parsed) and, only when given, the tier and the
// petitioner.
std::string steward_bind_incapacity(const EngineServices& services,
                                    const records::LocalSigner& signer,
                                    const std::string& ward_key_id,
                                    const std::vector<std::string>& domains,
                                    const std::string& legitimacy_source,
                                    const std::string& valid_until,
                                    const std::optional<std::string>& binding_tier,
                                    const std::optional<std::string>& petitioner_key_id);

// A delegation to `moderator_key_id` whose one scope is `duty`, with sub-delegation. The
// community is not written into the row: the authority the gate checks is the signer's.
std::string add_moderator(const EngineServices& services, const records::LocalSigner& signer,
                          const std::string& community_id, const std::string& moderator_key_id,
                          const std::string& duty);

// The withdrawal of the appointment `target_attestation_id`, keyed on `moderator_key_id`; the
// community and duty are not written into the row.
std::string remove_moderator(const EngineServices& services, const records::LocalSigner& signer,
                             const std::string& community_id,
                             const std::string& target_attestation_id,
                             const std::string& moderator_key_id, const std::string& duty);

// A moderation report about content `content_sha256` (as supplied) in `community_id`, under
// the dimension "moderation:{allegation_type}:v1" (the type taken as supplied); the duty is not
// written into the row. The row is about its author: it has no other subject.
std::string file_moderation(const EngineServices& services, const records::LocalSigner& signer,
                            const std::string& content_sha256, const std::string& community_id,
                            const std::string& duty, const std::string& allegation_type);

}  // namespace fenra::engine
