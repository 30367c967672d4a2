#include "node/owner/agent_anchor.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

#include "node/identity/owner_signer.hpp"
#include "node/content_occurrence.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/consent/consent_author.hpp"
#include "node/content_sides.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/local_signer_adapter.hpp"
#include "node/identity/user_identity.hpp"

namespace fenra::server::boot {

namespace {

// Whether the login ceremony already ran for this agent: the owner holds the agent as an
// occurrence of its own (a row the ceremony writes, kept even once revoked so a revocation is
// never undone here), and no occurrence under the node key carries another class than this
// node's (one that does is re-issued by running the ceremony again). Stewardship alone does not
// show it: the first-run claim's owner binding of the engine's key also makes the owner the
// agent's steward, and no occurrence is written by it. An unreadable listing counts as anchored
// without drift.
bool ceremony_on_record(const AgentAnchorSides& sides, const std::string& owner,
                        const std::string& node, const std::string& agent) {
  std::vector<records::IdentityOccurrence> rows;
  try {
    rows = sides.directory->list_identity_occurrences_for(owner);
  } catch (const std::exception&) {
    return true;
  }
  const bool agent_held = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
    return row.occurrence_key_id == agent;
  });
  const bool drifted = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
    return row.occurrence_key_id == node && row.device_class != sides.device_class;
  });
  return agent_held && !drifted;
}

}  // namespace

std::string node_signer_key_id(const node::NodeSignerPin& pin) {
  const std::span<const std::uint8_t, 32> key(pin.ed25519_public_key);
  if (records::key_id_matches_pubkey(pin.label, key)) return pin.label;
  return records::format_key_id(pin.label, key);
}

AnchorOutcome anchor_agent_occurrence(const AgentAnchorSides& sides) {
  std::string agent;
  try {
    agent = sides.agent_key_id();
  } catch (const std::exception& e) {
    return AnchorFailed{std::string("resolve the engine's derived key_id: ") + e.what()};
  }
  if (!sides.node_signer) return NothingToAnchor{};
  const std::string node = node_signer_key_id(*sides.node_signer);
  if (node == agent) return NothingToAnchor{};

  std::optional<std::string> owner;
  try {
    owner = federation::admission::owner_of(*sides.directory, node);
  } catch (const std::exception& e) {
    return AnchorFailed{"owner_of(" + node + "): " + e.what()};
  }
  if (!owner) return NothingToAnchor{};
  std::vector<std::string> stewards;
  try {
    stewards = sides.stewards_of(agent);
  } catch (const std::exception& e) {
    return AnchorFailed{"steward_bindings_of(" + agent + "): " + e.what()};
  }
  const bool stewarded = std::find(stewards.begin(), stewards.end(), *owner) != stewards.end();
  if (stewarded && ceremony_on_record(sides, *owner, node, agent)) return NothingToAnchor{};

  if (!sides.user_seeds) {
    base::log::warn(kNodeKeyTarget,
                    "split home is owned but no user seed dir is registered \u2014 the agent "
                    "stays un-anchored to its human (consent reads for the agent find no steward)",
                    {{"agent_key_id", agent}, {"owner_key_id", *owner}});
    return NothingToAnchor{};
  }
  const auto& [seed_dir, base_alias] = *sides.user_seeds;
  const std::string alias = routes::auth::read_active_user_alias(seed_dir, base_alias);
  routes::setup::UserIdentity pen;
  try {
    pen = routes::setup::load_user_identity(seed_dir, alias);
  } catch (const std::exception& e) {
    return AnchorFailed{e.what()};
  }
  // The two guards: only the identity the mint named, and only the owner, runs the ceremony.
  const std::string derived =
      records::format_key_id(pen.signer->key_id(), std::span(pen.signer->public_key()));
  if (derived != pen.minted_key_id) {
    return AnchorFailed{"alias-named user signer derives " + derived + ", the mint recorded " +
                        pen.minted_key_id +
                        " \u2014 refusing to run a login ceremony as an identity the directory "
                        "does not know"};
  }
  const std::string steward = engine::derive_key_id(*pen.signer);
  if (steward != *owner) {
    return AnchorFailed{"the user seed at alias " + alias + " derives " + steward +
                        ", not the steward " + *owner + " of " + node +
                        " \u2014 not running a login ceremony as anyone but the owner"};
  }

  federation::ContentKemPublicKeys kem;
  try {
    kem = sides.content_kem();
  } catch (const std::exception& e) {
    return AnchorFailed{std::string("load the content-KEM identity: ") + e.what()};
  }
  engine::SelfAtLoginRequest request;
  request.identity_key_id = *owner;
  request.app.occurrence_key_id = node;
  request.app.device_class = sides.device_class;
  request.app.encryption_pubkeys =
      records::EncryptionPubkeys{kem.content_x25519_pubkey_b64, kem.content_ml_kem_768_pubkey_b64};
  request.agent.occurrence_key_id = agent;
  request.agent.device_class = "agent";
  request.bilateral_pair_id = "fold:" + *owner + ":" + agent;
  LoginCeremonyReport report;
  try {
    report = sides.ceremony(pen.signer, request);
  } catch (const std::exception& e) {
    return AnchorFailed{"self_at_login(owner=" + *owner + ", agent=" + agent + "): " + e.what()};
  }
  base::log::info(kNodeKeyTarget,
                  "split home: the agent is now an OCCURRENCE of its human \u2014 the login "
                  "ceremony anchors it, so consent for this agent resolves to the person "
                  "(FENRAServer#601)",
                  {{"owner_key_id", *owner},
                   {"agent_key_id", agent},
                   {"node_key_id", node},
                   {"delegation_promoted", report.delegation_promoted},
                   {"occurrences_published", report.occurrences_published},
                   {"occurrences_local_only", report.occurrences_local_only}});
  return AgentAnchored{request.bilateral_pair_id};
}

LoginCeremonyReport login_ceremony_as_owner(const engine::EngineServices& services,
                                            const federation::BlobStorage& storage,
                                            const records::LocalSigner* grant_signer,
                                            std::shared_ptr<const records::LocalSigner> pen,
                                            const engine::SelfAtLoginRequest& request) {
  engine::EngineServices as_owner = services;
  as_owner.classical_signer = std::make_shared<records::LocalSignerHardwareAdapter>(pen);
  as_owner.local_signer = std::move(pen);
  const engine::SelfAtLoginOutcome outcome =
      engine::self_at_login(as_owner, storage, grant_signer, request);
  LoginCeremonyReport report;
  report.delegation_promoted = outcome.delegation_promoted;
  report.occurrences_local_only = outcome.occurrences_local_only.size();
  // The ceremony names two occurrences, the node's and the agent's.
  report.occurrences_published = 2 - report.occurrences_local_only;
  return report;
}

AgentAnchorSides engine_anchor_sides(const engine::EngineHandle& engine) {
  const engine::EngineParts& parts = engine.parts();
  // The engine's own services may carry no directory: the node's is built over its backend.
  const engine::EngineServices services = node::config_plane::config_plane_of(engine).services;
  AgentAnchorSides sides;
  sides.agent_key_id = [services, local = parts.local_signer] {
    return local ? engine::derive_key_id(*local) : engine::federation_key_id_of(services);
  };
  sides.node_signer = node::pinned_node_signer();
  sides.directory = services.directory;
  sides.stewards_of = [directory = services.directory](const std::string& key_id) {
    return federation::admission::steward_bindings_of(*directory, key_id);
  };
  // The class the content occurrence carries: the two procedures keep one row and must agree on
  // it, or each would re-class what the other wrote at every boot.
  sides.device_class = std::string(node::kOwnOccurrenceClass);
  sides.user_seeds = node::consent::registered_user_seed_location();
  const engine::EngineHandle* handle = &engine;
  sides.content_kem = [handle] {
    return node::engine_occurrence_sides(*handle).storage->load_or_init_content_kem_identity();
  };
  sides.ceremony = [handle, services](std::shared_ptr<const records::LocalSigner> pen,
                                      const engine::SelfAtLoginRequest& request) {
    return login_ceremony_as_owner(services, *node::engine_blob_storage(*handle),
                                   handle->parts().local_signer.get(), std::move(pen), request);
  };
  return sides;
}

AnchorOutcome anchor_agent_occurrence(const engine::EngineHandle& engine) {
  try {
    return anchor_agent_occurrence(engine_anchor_sides(engine));
  } catch (const std::exception& e) {
    return AnchorFailed{e.what()};
  }
}

}  // namespace fenra::server::boot
