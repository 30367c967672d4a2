// The delegation, withdrawal and moderation doors: each emits one federation-tier attestation
// whose envelope the engine writes, signed by the engine's LocalSigner. The doors judge none of
// their arguments; the admission gate inside the emission decides whether the record stands
// and its refusal is raised as that FederationError.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/engine/delegation_records.hpp"
#include "fenra/engine/federation_identity.hpp"
#include "fenra/records/local_signer.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

// The signer is checked before anything is read or written; then the store learns this node's
// key id (its outcome never stops the call).
struct EmitCeremony {
  EngineStore store;
  // Shared ownership keeps the signer alive until the door's EmitCeremony goes out of scope,
  // whatever else holds it. The doors dereference it without a check because emit_ceremony never
  // returns a null one.
  std::shared_ptr<const records::LocalSigner> signer;
};

// Each door in this file calls this first, so a missing signer is reported before the engine
// function sees any argument.
EmitCeremony emit_ceremony(const engine::EngineHandle& h) {
  std::shared_ptr<const records::LocalSigner> signer = h.parts().local_signer;
  if (!signer) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              "this emit ceremony requires a PQC-configured local signer "
                              "(construct the engine with local_pqc_key_id + local_pqc_key_path)");
  }
  // The signer is moved into the ceremony, so the local pointer is empty from here on; later code
  // must use ceremony.signer. The null check has to stay above this line.
  EmitCeremony ceremony{engine_store(h), std::move(signer)};
  // This needs the opened store's services, so it follows the construction above, and it runs
  // before the return so that it precedes the door's emission.
  engine::ensure_node_key_id(ceremony.store.services, node_key_id_setter(h));
  return ceremony;
}

}  // namespace

// The signer supplies the granting side, so the caller names only the delegate. An absent
// delegation_purpose is handed on as absent, not as an empty string.
std::string grant_delegation(engine::EngineHandle& h, const std::string& delegate_key_id,
                             const std::vector<std::string>& scopes, bool sub_delegation,
                             const std::optional<std::string>& delegation_purpose) {
  const EmitCeremony c = emit_ceremony(h);
  return engine::grant_delegation(c.store.services, *c.signer, delegate_key_id, scopes,
                                  sub_delegation, delegation_purpose);
}

// Takes both the attestation to withdraw and the delegate's key id; nothing here compares the two.
std::string revoke_delegation(engine::EngineHandle& h, const std::string& target_attestation_id,
                              const std::string& delegate_key_id) {
  const EmitCeremony c = emit_ceremony(h);
  return engine::withdraw_delegation(c.store.services, *c.signer, target_attestation_id,
                                     delegate_key_id);
}

std::string steward_bind(engine::EngineHandle& h, const std::string& node_or_agent_key_id,
                         const std::vector<std::string>& infra_scopes,
                         const std::optional<std::string>& delegation_purpose) {
  const EmitCeremony c = emit_ceremony(h);
  // The engine:: qualifier selects the engine's function of the same name rather than this door,
  // which takes a handle.
  return engine::steward_bind(c.store.services, *c.signer, node_or_agent_key_id, infra_scopes,
                              delegation_purpose);
}

// valid_until is required and travels as text, with no parsing here, while binding_tier and
// petitioner_key_id may be absent. The neighbouring string parameters share one type, so a swapped
// pair would still compile; keep the order in step with the engine call.
std::string steward_bind_incapacity(engine::EngineHandle& h, const std::string& ward_key_id,
                                    const std::vector<std::string>& domains,
                                    const std::string& legitimacy_source,
                                    const std::string& valid_until,
                                    const std::optional<std::string>& binding_tier,
                                    const std::optional<std::string>& petitioner_key_id) {
  const EmitCeremony c = emit_ceremony(h);
  return engine::steward_bind_incapacity(c.store.services, *c.signer, ward_key_id, domains,
                                         legitimacy_source, valid_until, binding_tier,
                                         petitioner_key_id);
}

std::string add_moderator(engine::EngineHandle& h, const std::string& community_id,
                          const std::string& moderator_key_id, const std::string& duty) {
  const EmitCeremony c = emit_ceremony(h);
  return engine::add_moderator(c.store.services, *c.signer, community_id, moderator_key_id, duty);
}

// Unlike add_moderator, this also needs the id of the attestation to be withdrawn, and it comes
// before the moderator's key id. Both are plain strings, so exchanging them would not be caught by
// the compiler.
std::string remove_moderator(engine::EngineHandle& h, const std::string& community_id,
                             const std::string& target_attestation_id,
                             const std::string& moderator_key_id, const std::string& duty) {
  const EmitCeremony c = emit_ceremony(h);
  return engine::remove_moderator(c.store.services, *c.signer, community_id,
                                  target_attestation_id, moderator_key_id, duty);
}

// The content hash comes first and the community second, whereas the moderator doors above lead
// with the community. The hash is passed on as text, without decoding or a length check here.
std::string file_moderation(engine::EngineHandle& h, const std::string& content_sha256,
                            const std::string& community_id, const std::string& duty,
                            const std::string& allegation_type) {
  const EmitCeremony c = emit_ceremony(h);
  return engine::file_moderation(c.store.services, *c.signer, content_sha256, community_id, duty,
                                 allegation_type);
}

}  // namespace fenra::py::persist_engine
