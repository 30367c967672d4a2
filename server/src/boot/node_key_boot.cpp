/*
 * Settles at boot which key the node goes by: the configured one if the directory classes it as
 * SubstrateOnly, otherwise a separate node key opened or minted here. boot_node_key registers the
 * configured key, reads its class back, pins the signer, wire and actor identities, and for a
 * separate key has move_owner_binding re-sign the owner's grant with the node key as subject. Its
 * directory work goes through engine.run, while the key store is used outside it. Registration
 * must come before classification, and the final node key id must be settled before the wire pin,
 * the record lookup and the move. The last function serves callers that hold no engine handle.
 */
#include "boot/node_key_boot.hpp"

#include <algorithm>

#include "node/identity_pins.hpp"
#include "boot/node_key.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/record_peek.hpp"
#include "fenra/server/config.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/node_identity.hpp"
#include "node/owner/owner.hpp"
#include "routes/setup/owner_binding.hpp"

namespace fenra::server::boot {

namespace {

constexpr std::string_view kComposeTarget = "fenra_server::compose";

// Puts only the label and the public half into the pin. The copy is unchecked, so the pin's array
// must be able to hold the signer's whole public key.
void pin_signer(const records::LocalSigner& signer) {
  node::NodeSignerPin pin;
  pin.label = signer.key_id();
  const auto& public_key = signer.public_key();
  std::copy(public_key.begin(), public_key.end(), pin.ed25519_public_key.begin());
  node::pin_node_signer(std::move(pin));
}

// Joins the roles for the log, so user and agent become "user,agent" and no roles an empty string.
std::string roles_text(const KeyClass& key_class) {
  std::string out;
  for (const std::string& role : key_class.roles) out += (out.empty() ? "" : ",") + role;
  return out;
}

// Keeps "no owner" (an empty result) apart from "could not tell" (a NodeError). If a failed lookup
// read as unowned, the move could re-issue a binding for a key that already has an owner.
std::optional<std::string> owner_or_stop(const federation::FederationDirectory& directory,
                                         const std::string& key_id) {
  try {
    return federation::admission::owner_of(directory, key_id);
  } catch (const std::exception& e) {
    throw NodeError::context("owner_of(" + key_id + ")", e);
  }
}

// The owner's binding of `key_id` whose scopes and audience the move keeps: one the owner
// published to the federation first, else the first at all (what owner_of counts as a binding).
std::optional<records::Attestation> owner_binding_of(
    const federation::FederationDirectory& directory, const std::string& key_id,
    const std::string& owner) {
  std::optional<records::Attestation> first;
  for (records::Attestation& row : directory.list_attestations_for(key_id)) {
    // A row counts only if it is a delegation, was issued by this very owner and carries an
    // owner-binding envelope; other delegations to the key are passed over.
    if (row.attestation_type != "delegates_to" || row.attesting_key_id != owner ||
        !records::is_owner_binding_envelope(row.attestation_envelope)) {
      continue;
    }
    // A federation row ends the search even when another match came earlier: with a narrower row
    // first and a federation row second, the second is returned.
    if (row.cohort_scope == "federation") return std::move(row);
    if (!first) first = std::move(row);
  }
  return first;
}

}  // namespace

// Re-issues the owner's grant on from_key_id for to_key_id. No signer, a target that already has
// an owner and a source without one are ordinary outcomes and are returned. Failed lookups, a
// signer that is not the owner's and a failed signing or write throw a NodeError. kMoved is
// returned only after the new binding was persisted.
OwnerBindingMove move_owner_binding(
    const engine::EngineServices& services, const std::string& from_key_id,
    const std::string& to_key_id,
    const std::function<std::shared_ptr<const records::LocalSigner>()>& owner_signer) {
  std::shared_ptr<const records::LocalSigner> signer;
  try {
    // Calling an empty std::function would throw, so an absent resolver is turned into a null
    // signer and handled below.
    signer = owner_signer ? owner_signer() : nullptr;
  } catch (const std::exception& e) {
    base::log::warn(kNodeKeyTarget,
                    "could not resolve the owner signer to move the owner-binding onto the node "
                    "key — the node stays unowned, which is the fail-closed reading",
                    {{"error", e.what()}});
    return OwnerBindingMove::kNoSigner;
  }
  if (!signer) {
    base::log::warn(kNodeKeyTarget,
                    "the node key was minted but no owner signer is on disk, so its owner-binding "
                    "could not follow. `owner_of(node)` does not resolve and VR 3.4.7.3 Clause D "
                    "is fail-closed: nothing may act through this node until ownership is "
                    "established.",
                    {{"node_key_id", to_key_id}});
    return OwnerBindingMove::kNoSigner;
  }
  const federation::FederationDirectory& directory = *services.directory;
  // The target is checked before the source, which makes the move repeatable: once it has
  // succeeded, a later boot stops here and signs nothing.
  if (owner_or_stop(directory, to_key_id)) return OwnerBindingMove::kAlreadyOwned;
  const std::optional<std::string> owner = owner_or_stop(directory, from_key_id);
  if (!owner) return OwnerBindingMove::kNothingToMove;
  const std::string signer_key_id = engine::derive_key_id(*signer);
  // Compares derived key ids, because the new binding names the owner as its issuer and has to be
  // signed with that owner's key.
  if (*owner != signer_key_id) {
    throw NodeError("refusing to move the owner-binding: the actor key is owned by " + *owner +
                    " but this node holds a signer for " + signer_key_id +
                    ". Moving it would mean authoring an ownership claim as a party whose key "
                    "we do not have.");
  }
  std::optional<records::Attestation> binding;
  try {
    binding = owner_binding_of(directory, from_key_id, *owner);
  } catch (const std::exception& e) {
    throw NodeError::context("read the owner-binding of " + from_key_id, e);
  }
  // An owner was found but no matching row, so there are no scopes or audience to copy; the move
  // stops instead of making some up.
  if (!binding) {
    throw NodeError("plan the owner-binding move: " + from_key_id + " is owned by " + *owner +
                    ", but no owner-binding of it is readable to carry its scopes");
  }
  // Only the subject changes: the owner re-states the same grant to the same audience.
  try {
    // Scopes and cohort scope both come from the old binding, and the same cohort scope is passed
    // to signing and to storing, so the grant is neither widened nor narrowed.
    const routes::setup::SignedOwnerBinding moved = routes::setup::sign_owner_binding(
        routes::setup::hybrid_signer_of(signer), *owner, to_key_id,
        routes::setup::envelope_scopes(binding->attestation_envelope), binding->cohort_scope);
    (void)routes::setup::persist_owner_binding(services, to_key_id, binding->cohort_scope, moved);
  } catch (const std::exception& e) {
    throw NodeError::context("move the owner-binding onto the node key " + to_key_id, e);
  }
  base::log::info(
      kNodeKeyTarget,
      "owner-binding moved onto the node key — the same owner, the same infra "
      "scopes, a different subject. `owner_of(node)` now resolves, so VR 3.4.7.3 "
      "Clause D can be answered for agents acting through this node.",
      {{"owner_key_id", *owner}, {"from_key_id", from_key_id}, {"to_key_id", to_key_id}});
  return OwnerBindingMove::kMoved;
}

// Registers the configured key with identity type "node" and treats a conflict as success, so
// repeated boots pass. Every other failure is rethrown as a NodeError.
void register_configured_key(const engine::EngineHandle& engine,
                             const node::config_plane::ConfigPlane& plane, const std::string& key_id) {
  engine::SelfKeyRegistration registration;
  registration.identity_type = "node";
  registration.identity_ref = key_id;
  try {
    engine.run([&] {
      engine::register_self_federation_key(plane.services, plane.set_node_key_id, registration);
    });
    base::log::info(kComposeTarget,
                    "registered Node A's own node key via register_federation_key (fail-secure "
                    "admission gate; hybrid, PQC-complete)",
                    {{"key_id", key_id}});
  } catch (const records::FederationError& e) {
    // A conflict says nothing about the roles in the row already present; boot_node_key finds
    // those out by classifying the key afterwards.
    if (e.kind() != records::FederationError::Kind::Conflict) {
      throw NodeError::context("self-register Node A federation key", e);
    }
    base::log::debug(
        kComposeTarget,
        "self-registration is a benign conflict (key already present) \u2014 continuing",
        {{"key_id", key_id}, {"conflict", std::string(e.what())}});
  } catch (const std::exception& e) {
    throw NodeError::context("self-register Node A federation key", e);
  }
}

// Chooses the node key, sets the pins and reports the choice. The result's separate flag is true
// only when a key other than the configured one was taken, and actor_key_id is filled only when
// the configured key has an actor role.
BootNodeKey boot_node_key(const engine::EngineHandle& engine, const config::ServerConfig& config,
                          std::shared_ptr<const keyring::HardwareSigner> ed25519,
                          const std::string& configured_key_id) {
  const node::config_plane::ConfigPlane plane = node::config_plane::config_plane_of(engine, std::move(ed25519));
  register_configured_key(engine, plane, configured_key_id);
  const federation::FederationDirectory& directory = *plane.services.directory;
  KeyClass configured;
  try {
    // The class is read from the directory, not assumed from the registration: a key already on
    // record as "user" conflicts above and comes out as Actor here.
    configured = engine.run([&] { return classify_key(directory, configured_key_id); });
  } catch (const std::exception& e) {
    throw NodeError::context("classify the configured key " + configured_key_id, e);
  }

  BootNodeKey out;
  out.node_key_id = configured_key_id;
  // Every class but SubstrateOnly leads here, so a Fused or OtherInfrastructure key also gets a
  // separate node key beside it.
  if (configured.kind != KeyClass::Kind::SubstrateOnly) {
    const NodeKey key = provision_node_key(config.key_id, config.identity_dir);
    const RegisteredNodeKey registered =
        engine.run([&] { return register_node_key(directory, *key.identity); });
    pin_signer(*key.signer);
    base::log::warn(
        kNodeKeyTarget,
        "the configured key is an ACTOR, so it is not this node's identity. Minted and "
        "registered a separate node key (VR 3.4.7.3 Clause A: `node` is non-cohabitable with "
        "`agent`/`user`). The actor key is UNCHANGED and keeps everything it authored. The "
        "node's owner-binding must be re-issued onto the node key \u2014 see "
        "`plan_owner_binding_move`.",
        {{"configured_key_id", configured_key_id},
         {"configured_roles", roles_text(configured)},
         {"node_key_id", registered.key_id}});
    out.node_key_id = registered.key_id;
    // When the engine has no local signer, no signer is pinned, but the wire identity below still
    // is.
    out.separate = true;
  } else if (const auto& local = engine.parts().local_signer) {
    pin_signer(*local);
  }
  node::pin_wire_identity(out.node_key_id);
  // An OtherInfrastructure key got a separate node key above but has no actor role, so it is not
  // pinned as an actor.
  if (configured.kind == KeyClass::Kind::Actor || configured.kind == KeyClass::Kind::Fused) {
    node::pin_actor_identity(configured_key_id);
    out.actor_key_id = configured_key_id;
  }
  try {
    // Looks up the final node key id, so with a separate key the type reported is that key's and
    // not the configured one's. A missing record leaves it unset.
    if (const std::optional<records::KeyRecord> record =
            engine.run([&] { return directory.lookup_public_key(out.node_key_id); })) {
      out.identity_type = record->identity_type;
    }
  } catch (const std::exception&) {
    // An unreadable record only leaves the identity type unknown.
  }
  if (out.separate) {
    // The owner's pen where the serve registers the user seed folder, so that what the move
    // signs with is the signer every later owner step of this run resolves.
    const auto owner_signer =
        routes::setup::owner_pen_on_host(config.identity_dir / "user", configured_key_id + "-user");
    (void)engine.run([&] {
      return move_owner_binding(plane.services, configured_key_id, out.node_key_id, owner_signer);
    });
  }
  return out;
}

}  // namespace fenra::server::boot

namespace fenra::server {

// Finds the engine already open in this process and hands its directory to the provisioning
// sequence in the boot namespace. An engine must therefore be open first; without one it throws
// before any key is touched.
std::string provision_node_identity(const std::string& keystore_alias,
                                    const std::string& identity_dir,
                                    const std::optional<std::string>& actor_key_id) {
  std::optional<engine::EngineHandle> engine = engine::EngineHandle::current();
  if (!engine) throw NodeError("provision_node_identity: no Engine is open in this process");
  const node::config_plane::ConfigPlane plane = node::config_plane::config_plane_of(*engine);
  return boot::provision_node_identity(*plane.services.directory, keystore_alias, identity_dir,
                                       actor_key_id);
}

}  // namespace fenra::server
