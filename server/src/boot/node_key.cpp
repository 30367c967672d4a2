/*
 * Obtains the node's hybrid key, registers its self-signed record and refuses to go on unless the
 * directory's record gives it the node role without an actor role. provision_node_identity drives
 * the sequence: provision_node_key yields signer and identity, register_node_key stores the
 * record, classify_key reads it back, and then the process-wide pins are set. Reading back matters
 * because an earlier registration counts as success, so the stored roles decide and not the ones
 * requested now. Registration has to precede classification, since a key without a record
 * classifies as Unregistered.
 */
#include "boot/node_key.hpp"

#include <algorithm>

#include "node/identity_pins.hpp"
#include "boot/hybrid_key.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/error.hpp"
#include "fenra/verify/federation_identity.hpp"
#include "fenra/verify/self_at_login.hpp"

namespace fenra::server::boot {

namespace fs = std::filesystem;

// Probes the older alias first, then opens or mints both halves under the alias chosen. With
// keystore alias "alpha" the probe looks for "alpha-node": found keeps that alias, KeyNotFound
// selects the base alias, and any other failure keeps "alpha-node" too, so that an unreadable key
// is not silently replaced by a new identity.
NodeKey provision_node_key(const std::string& keystore_alias, const fs::path& identity_dir) {
  // 1-2. Only choose the alias: a node first set up under the older alias keeps that key.
  const std::string legacy_alias = keystore_alias + "-node";
  std::string alias(kNodeKeyBaseAlias);
  // The load serves only as an existence test, as it never mints; its signer is dropped and the
  // seed is opened again in step 3.
  try {
    (void)load_sealed_ed25519_seed(legacy_alias, identity_dir);
    base::log::info(
        kNodeKeyTarget,
        "adopting the existing node key rather than rotating to the base alias \u2014 "
        "rotating would strand this node's ownership and consent",
        {{"legacy_alias", legacy_alias}, {"base_alias", std::string(kNodeKeyBaseAlias)}});
    alias = legacy_alias;
  } catch (const keyring::KeyringError& e) {
    // KeyNotFound is the one error that proves there is no older key, so it alone leaves the base
    // alias in place.
    if (e.kind() != keyring::KeyringError::Kind::KeyNotFound) {
      base::log::error(
          kNodeKeyTarget,
          "the legacy node key exists or may exist and could not be opened \u2014 KEEPING the "
          "legacy alias. Rotating to the base alias here would strand this node's ownership and "
          "peer consent on a key it cannot currently read.",
          {{"legacy_alias", legacy_alias}, {"error", std::string(e.what())}});
      alias = legacy_alias;
    }
  } catch (const std::exception& e) {
    base::log::error(
        kNodeKeyTarget,
        "the legacy node key exists or may exist and could not be opened \u2014 KEEPING the "
        "legacy alias. Rotating to the base alias here would strand this node's ownership and "
        "peer consent on a key it cannot currently read.",
        {{"legacy_alias", legacy_alias}, {"error", failure_text(e)}});
    alias = legacy_alias;
  }

  // 3. The Ed25519 half, opened or minted under the chosen alias.
  std::shared_ptr<const keyring::HardwareSigner> ed25519;
  try {
    // If the older key was kept because it could not be opened, the same failure here stops
    // provisioning with a NodeError.
    ed25519 = store_ed25519_seed(alias, identity_dir);
  } catch (const std::exception& e) {
    throw NodeError::context("open-or-mint node Ed25519 signer", e);
  }

  // 4-7. The ML-DSA-65 half, in its own file whatever the alias.
  const std::string pqc_alias = alias + "-pqc";
  // Left outside a try because the errors of this call already name the step and the word "node".
  const std::shared_ptr<const keyring::MlDsa65SoftwareSigner> ml_dsa =
      open_or_mint_ml_dsa_seed(identity_dir / kNodeMlDsaSeedName, pqc_alias, "node");

  // 8-9. The LocalSigner and the key id under its label.
  NodeKey key;
  try {
    key.signer = records::LocalSigner::from_hardware(alias, pqc_alias, ed25519, ml_dsa);
  } catch (const std::exception& e) {
    throw NodeError::context("compose node LocalSigner", e);
  }
  // The id is derived from the composed signer, so this has to follow step 8 and come before the
  // identity, which is built under that id.
  key.key_id = engine::derive_key_id(*key.signer);

  // 10. The self-signer identity, which refuses a classical half that is not Ed25519.
  try {
    // The identity shares the two halves held by the LocalSigner, so records signed through either
    // come from the same key pair.
    key.identity = verify::require_ed25519_hardware_key(key.key_id, ed25519, ml_dsa);
  } catch (const std::exception& e) {
    throw NodeError::context("build node self-signer identity", e);
  }
  return key;
}

RegisteredNodeKey register_node_key(const federation::FederationDirectory& directory,
                                    const verify::FederationSigner& identity) {
  // The first "node" is the identity type written into the record, the second only the word used
  // in error texts.
  const RegisteredKey registered = register_self_key_record(directory, identity, "node", "node");
  if (registered.outcome == Registration::kRegistered) {
    base::log::info(kNodeKeyTarget, "node key registered (identity_type=node)",
                    {{"node_key_id", registered.key_id}});
  } else {
    base::log::debug(kNodeKeyTarget, "node key already registered \u2014 idempotent",
                     {{"node_key_id", registered.key_id}});
  }
  return {registered.key_id, registered.record_json};
}

// Sorts a role list by whether it holds the node role, an actor role ("user" or "agent"), both or
// neither. "node" gives SubstrateOnly, "node,agent" Fused, "user" Actor. An empty string gives
// OtherInfrastructure, not Unregistered, which is reserved for a key without a record.
KeyClass classify_identity_types(std::string_view identity_type) {
  KeyClass out;
  for (const std::string_view item : records::identity_type_items(identity_type))
    out.roles.emplace_back(item);
  // The match is exact and case-sensitive, so "Node" does not count as the node role.
  auto has = [&](std::string_view role) {
    return std::find(out.roles.begin(), out.roles.end(), role) != out.roles.end();
  };
  const bool node = has("node");
  const bool actor = has("user") || has("agent");
  out.kind = node && actor ? KeyClass::Kind::Fused
             : node        ? KeyClass::Kind::SubstrateOnly
             : actor       ? KeyClass::Kind::Actor
                           : KeyClass::Kind::OtherInfrastructure;
  return out;
}

KeyClass classify_key(const federation::FederationDirectory& directory, std::string_view key_id) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  // The default value is Unregistered with no roles, which lets callers tell an absent record from
  // one with unfamiliar roles.
  if (!record) return {};
  return classify_identity_types(record->identity_type);
}

std::string key_class_text(const KeyClass& key_class) {
  std::string name;
  switch (key_class.kind) {
    case KeyClass::Kind::SubstrateOnly:
      return "SubstrateOnly";
    case KeyClass::Kind::Unregistered:
      return "Unregistered";
    case KeyClass::Kind::Actor:
      name = "Actor";
      break;
    case KeyClass::Kind::Fused:
      name = "Fused";
      break;
    case KeyClass::Kind::OtherInfrastructure:
      name = "OtherInfrastructure";
      break;
  }
  std::string roles;
  // The separator goes before every role but the first, so user and agent give "user", "agent" and
  // an empty list leaves the brackets empty.
  for (const std::string& role : key_class.roles)
    roles += (roles.empty() ? "\"" : ", \"") + role + "\"";
  return name + " { roles: [" + roles + "] }";
}

// Runs every check that can refuse before the first pin is set, so a refusal leaves the
// process-wide identity pins untouched. Keep new checks above the pins for the same reason.
std::string provision_node_identity(const federation::FederationDirectory& directory,
                                    const std::string& keystore_alias, const fs::path& identity_dir,
                                    const std::optional<std::string>& actor_key_id) {
  const NodeKey key = provision_node_key(keystore_alias, identity_dir);
  const RegisteredNodeKey registered = register_node_key(directory, *key.identity);
  const KeyClass node_class = classify_key(directory, registered.key_id);
  if (node_class.kind != KeyClass::Kind::SubstrateOnly) {
    throw NodeError(
        "node identity NOT provisioned: " + registered.key_id + " classifies as " +
        key_class_text(node_class) +
        ", not a pure `node`. Edge must not start on this \u2014 the transport identity is the key "
        "that walks the lightnet door (bootstrap kinds are exempt from `Rooted \u2227 owns_key` "
        "and "
        "attributed by the link's identity), and VR 3.4.7.3 Clause A exists because a key "
        "carrying both roles makes persist's agency gate stop firing.");
  }
  // Without an actor key id the node counts as not agent-carrying: nothing is checked and no actor
  // identity is pinned.
  if (actor_key_id) {
    const KeyClass actor = classify_key(directory, *actor_key_id);
    // Tested apart from the next check, which would also refuse it, to give the operator the real
    // cause.
    if (actor.kind == KeyClass::Kind::Unregistered) {
      throw NodeError("node identity NOT provisioned: the actor key " + *actor_key_id +
                      " is not registered, and this node cannot register it on the agent's "
                      "behalf");
    }
    if (actor.kind != KeyClass::Kind::Actor) {
      throw NodeError("node identity NOT provisioned: the actor key " + *actor_key_id +
                      " classifies as " + key_class_text(actor) +
                      ". An agent-carrying node needs a key that IS an actor \u2014 a "
                      "`node`-typed or fused key here is the fusion this split removes.");
    }
    node::pin_actor_identity(*actor_key_id);
  }
  node::NodeSignerPin pin;
  // The signer pin is labelled with the signer's own key_id(), while the wire identity below is
  // the id the record was registered under.
  pin.label = key.signer->key_id();
  const auto& public_key = key.signer->public_key();
  // std::copy does no bounds check, so the pin's array must be at least as long as the signer's
  // public key.
  std::copy(public_key.begin(), public_key.end(), pin.ed25519_public_key.begin());
  node::pin_node_signer(std::move(pin));
  node::pin_wire_identity(registered.key_id);
  base::log::info(
      kNodeKeyTarget,
      "node identity provisioned and VERIFIED (VR 3.4.7.3) \u2014 minted, registered and read "
      "back ahead of edge init, so `use_node_identity` resolves it by open_existing "
      "(FENRAEdge#541). Ownership is deliberately not gated here.",
      {{"node_key_id", registered.key_id},
       {"alias", std::string(kNodeKeyBaseAlias)},
       {"actor_key_id", actor_key_id.value_or("<none \u2014 not agent-carrying>")}});
  return registered.key_id;
}

}  // namespace fenra::server::boot
