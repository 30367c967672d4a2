/*
 * Builds the context the household handlers share and opens the owner's signer from the seeds in
 * the user folder. The context holds closures in place of resolved values, so the node's key id
 * and its owner are looked up at each call. Opening the signer goes from alias to presence check
 * to loading, and ends by comparing the derived key id with the owner the caller names.
 */
#include "node/identity/household_context.hpp"

#include <stdexcept>
#include <utility>

#include "node/context.hpp"
#include "node/identity/owner_signer.hpp"
#include "node/identity/user_identity.hpp"
#include "node/identity_pins.hpp"
#include "node/sign_in/gate.hpp"
#include "node/sign_in/store.hpp"
#include "node/signer.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/config.hpp"

namespace fenra::server::routes::families {

HouseholdContext HouseholdContext::of(const node::NodeRouterParts& parts) {
  HouseholdContext context;
  context.cert_store = parts.cert_store;
  if (parts.node.engine != nullptr)
    context.directory = parts.node.engine->parts().services.directory;
  // The engine's directory is preferred; the sign-in store's serves a process without an engine or
  // whose engine has none.
  if (!context.directory && parts.cert_store) context.directory = parts.cert_store->directory();
  const engine::EngineHandle* engine = parts.node.engine;
  context.engine = engine;
  // The node signer's key id is its Ed25519 half's; the engine's own classical signer is only
  // asked where this process holds no node signer.
  std::string signer_key_id = parts.node.signer != nullptr ? parts.node.signer->key_id : "";
  // Captures the pointer and a copy of the id, not the context, so the closure survives moves of
  // it. A pinned identity is asked for first on each call and overrides both other sources.
  context.node_key_id = [engine, signer_key_id]() -> std::string {
    if (auto pinned = node::pinned_wire_identity()) return *pinned;
    if (!signer_key_id.empty()) return signer_key_id;
    if (engine == nullptr) throw std::runtime_error("this server has no Engine");
    return engine::federation_key_id_of(engine->parts().services);
  };
  auto directory = context.directory;
  context.node_owner = [directory](std::string_view node_key_id) {
    return node::sign_in::resolve_node_owner(directory, node_key_id);
  };
  // Without a config both fields stay empty, and an empty folder counts as having no identity.
  // With node key id "n1" the default alias is "n1-user".
  if (parts.node.config != nullptr) {
    context.keys_dir = parts.node.config->identity_dir / "user";
    context.default_alias = parts.node.config->node_key_id + "-user";
  }
  return context;
}

// The string alternative carries the reason for a refusal.
std::variant<AuthorSigner, std::string> folder_owner_signer(const HouseholdContext& context,
                                                            std::string_view owner_key_id) {
  const std::string alias = routes::auth::read_active_user_alias(context.keys_dir, context.default_alias);
  if (!routes::setup::user_identity_present(context.keys_dir, alias)) {
    return std::string(
        "no responsible-user identity minted yet \u2014 create the federation ID first");
  }
  std::shared_ptr<const records::LocalSigner> signer;
  try {
    signer = routes::setup::load_user_identity(context.keys_dir, alias).signer;
  } catch (const std::exception& e) {
    return std::string("identity store unavailable: ") + e.what();
  }
  // Derived from the loaded keys, so a renamed alias or seed file cannot pass for the owner.
  std::string key_id = engine::derive_key_id(*signer);
  // The seeds in the user folder must be the owner's own key: anything else would sign
  // records as someone the owner binding does not name.
  if (key_id != owner_key_id) return std::string(kFolderNotOwner);
  return AuthorSigner{std::move(signer), std::move(key_id)};
}

}  // namespace fenra::server::routes::families
