/*
 * Carries out the owner's boot repairs and turns their results into log lines. The record heal
 * first resolves the node key, the owner and the pen, then puts the pen into a copy of the engine
 * services and asks the engine to rebind the owner's row. Each pass catches standard exceptions
 * itself, so a failure in one does not keep the next from running. The closing consent pass works
 * on the directory as the heal and the anchoring left it.
 */
#include "node/owner/owner_repairs.hpp"

#include <exception>
#include <type_traits>
#include <utility>

#include "node/identity_pins.hpp"
#include "node/owner/consent_migration.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/consent/consent_author.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/local_signer_adapter.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::boot {

namespace {

constexpr std::string_view kBootTarget = "fenra_server::boot";

// The reason word of a refused rebind, as its outcome form names it.
std::string refusal_word(const engine::RebindOutcome& outcome) {
  // The word is read back from the outcome's JSON form, so it matches what that form shows
  // elsewhere. A missing or non-string reason falls back to "refused".
  const base::json::Value form = base::json::parse(engine::rebind_outcome_json(outcome));
  const base::json::Value* reason = form.find("reason");
  return reason != nullptr && reason->is_string() ? reason->as_string() : "refused";
}

void consent_pass(const engine::EngineServices& services) {
  try {
    const std::vector<std::string> peers = migrate_consent_grants(services);
    // Empty covers an unowned node, an absent pen and peers already covered, so the repeat pass
    // stays silent when the first left nothing to do.
    if (peers.empty()) return;
    base::log::info(kBootTarget, "boot: machine-authored consent re-signed by the owner",
                    {{"peers", static_cast<std::uint64_t>(peers.size())}});
  } catch (const std::exception& e) {
    // A throw loses the list of peers, so grants re-signed before the failure stay written but are
    // not counted in the log.
    base::log::warn(kBootTarget,
                    "boot: consent re-sign as owner failed \u2014 machine-authored grants stay as "
                    "legacy grantors until the owner's pen is reachable",
                    {{"error", e.what()}});
  }
}

void heal_pass(const engine::EngineServices& services) {
  HealOutcome outcome;
  try {
    outcome = heal_owner_record(services);
  } catch (const std::exception& e) {
    base::log::warn(kBootTarget, "boot: owner key record heal failed (non-fatal)",
                    {{"error", e.what()}});
    // The return matters: after a throw, outcome still holds its default, the first alternative
    // NoOwnerPen, and going on would log the failure as a skipped heal too.
    return;
  }
  if (std::holds_alternative<NoOwnerPen>(outcome)) {
    base::log::info(kBootTarget,
                    "boot: no owner pen on this node (unowned, or no user seed registered) \u2014 "
                    "owner record heal skipped (#606)");
  } else if (std::holds_alternative<AlreadyBound>(outcome)) {
    base::log::info(kBootTarget,
                    "boot: the owner's registration record already binds its subject (#606)");
  } else if (std::holds_alternative<Rebound>(outcome)) {
    base::log::info(kBootTarget, "boot: the owner's registration record was rebound (#606)");
  } else if (const auto* refused = std::get_if<RebindRefused>(&outcome)) {
    base::log::warn(kBootTarget,
                    "boot: the owner's registration record is UNBOUND and could not be rebound "
                    "(#606)",
                    {{"refusal", refused->refusal}});
  } else {
    // NoOwnerRecord is reached by elimination, so a new alternative in HealOutcome needs its own
    // branch above or it will be logged with this message.
    base::log::warn(kBootTarget,
                    "boot: the owner resolved but this node holds no registration record for "
                    "them \u2014 nothing to heal (#606)");
  }
}

void anchor_pass(const std::function<AnchorOutcome()>& anchor) {
  AnchorOutcome outcome;
  try {
    outcome = anchor();
  } catch (const std::exception& e) {
    // A thrown error is folded into the failure outcome, so thrown and returned failures share the
    // one warning below. Outcomes other than anchored or failed pass without a log line.
    outcome = AnchorFailed{e.what()};
  }
  if (const auto* anchored = std::get_if<AgentAnchored>(&outcome)) {
    base::log::info(kBootTarget, "boot: agent anchored to owner",
                    {{"bilateral_pair_id", anchored->bilateral_pair_id}});
  } else if (const auto* failed = std::get_if<AnchorFailed>(&outcome)) {
    base::log::warn(kBootTarget, "boot: agent login ceremony failed (non-fatal)",
                    {{"error", failed->error}});
  }
}

}  // namespace

OwnerPenResolution resolve_owner_pen(const engine::EngineServices& services) {
  OwnerPenResolution out;
  try {
    // The key id is derived from the local signer when there is one; otherwise it is looked up
    // from the services. Either failure leaves as the same NodeError.
    out.engine_key_id = services.local_signer ? engine::derive_key_id(*services.local_signer)
                                              : engine::federation_key_id_of(services);
  } catch (const std::exception& e) {
    throw NodeError("resolve the engine's derived key_id: " + std::string(e.what()));
  }
  const std::optional<node::NodeSignerPin> pin = node::pinned_node_signer();
  // A pinned node signer changes only the node key id. The engine's own id stays in its field, so
  // the two can differ, and the owner is looked up under the node's.
  out.node_key_id = pin ? node_signer_key_id(*pin) : out.engine_key_id;
  // Throws its refusals (a seed of someone else, an owner key with no software seed here).
  if (auto owner = node::consent::steward_consent_signer(services, out.node_key_id)) {
    // Owner and pen are taken from one result, so they belong together and no second owner lookup
    // is needed.
    out.owner_key_id = std::move(owner->first);
    out.pen = std::move(owner->second);
    return out;
  }
  // Owned or not: the signer's resolution just read the owner, so a failure here is unowned.
  try {
    // No signer came back, but the node may still be owned. Naming the owner with a null pen lets
    // the heal tell this case from an unowned node.
    out.owner_key_id = federation::admission::owner_of(*services.directory, out.node_key_id);
  } catch (const std::exception&) {
    out.owner_key_id.reset();
  }
  return out;
}

HealOutcome heal_owner_record(const engine::EngineServices& services) {
  // Resolved outside the try below, so its refusals keep their own text and do not get the rebind
  // prefix.
  const OwnerPenResolution resolved = resolve_owner_pen(services);
  if (!resolved.owner_key_id) return NoOwnerPen{};
  const std::string& owner = *resolved.owner_key_id;
  // Gives the same outcome as an unowned node; the warning, which carries the owner's key id, is
  // what sets the two apart.
  if (!resolved.pen) {
    base::log::warn(kNodeKeyTarget,
                    "owner resolved but no pen came with it \u2014 owner record heal skipped (#606)",
                    {{"owner_key_id", owner}});
    return NoOwnerPen{};
  }
  engine::RebindOutcome outcome;
  try {
    const std::optional<records::KeyRecord> stored = services.directory->lookup_public_key(owner);
    if (!stored) return NoOwnerRecord{};
    // The owner's own row re-signed by the owner: the pen is the signing identity, and the
    // rebind replaces only the registration proof, never what the row claims.
    engine::EngineServices as_owner = services;
    // Both signer slots get the same pen, since changing just one would leave the copy with two
    // identities. The caller's services keep the node's signers.
    as_owner.classical_signer = std::make_shared<records::LocalSignerHardwareAdapter>(resolved.pen);
    as_owner.local_signer = resolved.pen;
    // The stored identity type is passed back in, so the re-signed row keeps the type it had.
    outcome = engine::rebind_self_federation_key(as_owner, engine::plan_key_record,
                                                 stored->identity_type);
  } catch (const std::exception& e) {
    throw NodeError("rebind the owner's key record: " + std::string(e.what()));
  }
  // The records:: types are the engine's results; the unqualified names returned are this module's
  // own outcomes.
  if (std::holds_alternative<records::Unchanged>(outcome)) return AlreadyBound{};
  if (std::holds_alternative<records::Rebound>(outcome)) return Rebound{};
  const auto& refused = std::get<records::Refused<records::KeyApplyRefusal>>(outcome);
  // The row was found above, yet the rebind can still report it absent; that counts as a missing
  // record, not as a refusal.
  if (refused.reason == records::KeyApplyRefusal::record_absent) return NoOwnerRecord{};
  return RebindRefused{refusal_word(outcome)};
}

void run_owner_repairs(const engine::EngineServices& services,
                       const std::function<AnchorOutcome()>& anchor) {
  consent_pass(services);
  heal_pass(services);
  anchor_pass(anchor);
  consent_pass(services);
}

// The lambda holds the engine by reference, which is sound because the anchoring runs before this
// call returns and the callable is not kept.
void run_owner_repairs(const engine::EngineHandle& engine) {
  // The engine's own services may carry no directory: the node's is built over its backend.
  run_owner_repairs(node::config_plane::config_plane_of(engine).services,
                    [&engine] { return anchor_agent_occurrence(engine); });
}

}  // namespace fenra::server::boot
