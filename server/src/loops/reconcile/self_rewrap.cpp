/*
 * Finds the devices of this node's owner that still need the owner's self files wrapped to their
 * keys, and has the re-wrap done for those this node holds the claim on.
 * rewrap_self_for_new_devices is the pass: it narrows the owner's occurrences to targets, asks
 * whether the signer is here, then claims and rekeys target by target. It reaches the outside only
 * through SelfRewrapSteps, which self_rewrap_steps binds to the engine's services. The attendance
 * register is the one piece of state kept between passes; a key enters it only after its rekey
 * returned, so a failed target comes up again.
 */
#include "loops/reconcile/self_rewrap.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "node/consent/consent_author.hpp"
#include "node/content_sides.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/federation/admission/owned_nodes.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/server/error.hpp"
#include "node/session_claims/claims_node.hpp"
#include "node/session_claims/session_claims.hpp"

namespace fenra::server::loops::reconcile {

namespace {

constexpr std::string_view kTarget = "fenra_server::replication_reconcile";

// Grows by one key per finished re-wrap and shrinks only through clear_attendance_register.
struct AttendanceRegister {
  std::mutex mutex;
  std::set<std::string> done;  // guarded by mutex
};

// The register is allocated once and not deleted, so no static destructor can take it from a
// thread still running at exit.
AttendanceRegister& attendance_register() {
  static AttendanceRegister* const reg = new AttendanceRegister();  // lives until the process ends
  return *reg;
}

bool attended(const std::string& key) {
  auto& reg = attendance_register();
  std::lock_guard lock(reg.mutex);
  return reg.done.contains(key);
}

void attend(std::string key) {
  auto& reg = attendance_register();
  std::lock_guard lock(reg.mutex);
  reg.done.insert(std::move(key));
}

// Builds the register key as "rewrap", owner, occurrence and the two public keys. The NUL bytes
// keep neighbouring fields apart, so owner "ab" with device "c" differs from owner "a" with device
// "bc". The caller must have checked that encryption_pubkeys is set, since it is dereferenced
// here.
std::string rewrap_key(const std::string& owner, const records::IdentityOccurrence& occurrence) {
  std::string key = "rewrap";
  key.push_back('\0');
  key += owner;
  key.push_back('\0');
  key += occurrence.occurrence_key_id;
  key.push_back('\0');
  // Both published keys: a change of either is a new encryption key.
  key += occurrence.encryption_pubkeys->x25519_base64;
  key.push_back('/');
  key += occurrence.encryption_pubkeys->ml_kem_768_base64;
  return key;
}

// The end is exclusive: an occurrence whose valid_until equals now is already out of force. One
// without valid_until stays in force.
bool in_force(const records::IdentityOccurrence& occurrence, base::Instant now) {
  return !occurrence.valid_until || now < *occurrence.valid_until;
}

// Renders the items as one compact JSON array, for example ["a","b"], so a list fits in a single
// log field.
std::string list_text(const std::vector<std::string>& items) {
  base::json::Array out;
  for (const std::string& item : items) out.emplace_back(item);
  return base::json::write_compact(base::json::Value(std::move(out)));
}

}  // namespace

// For device "d1" the subject is "self_rewrap:d1", so each device has a claim of its own and
// different devices can be served by different nodes.
std::string rewrap_claim_subject(std::string_view device) {
  return std::string(kRewrapClaimKind) + ":" + std::string(device);
}

// Turns a failure into a null pointer, which self_rewrap_steps accepts: the re-wrap still runs and
// only the emission of key grants is left out.
std::shared_ptr<const federation::BlobStorage> rewrap_blob_storage(const engine::EngineHandle& engine) {
  try {
    return node::engine_blob_storage(engine);
  } catch (const std::exception& e) {
    base::log::warn(kTarget,
                    "no blob storage for the self re-wrap \u2014 re-wrapped self files reach a new "
                    "device only after the next boot",
                    {{"error", e.what()}});
    return nullptr;
  }
}

// The steps capture services by reference, so services must outlive the returned object; the blob
// storage and the claims node are kept alive by the captured pointers. kick is not bound here, and
// the pass skips it while it is unset.
SelfRewrapSteps self_rewrap_steps(const engine::EngineServices& services,
                                  std::shared_ptr<const federation::BlobStorage> storage) {
  SelfRewrapSteps steps;
  std::shared_ptr<const loops::session_claims::ClaimsNode> claims =
      loops::session_claims::engine_claims_node(services, services.local_signer);
  steps.claimed_here = [claims](const std::string& owner, const std::string& node,
                                const std::string& device) {
    const loops::session_claims::ClaimHandling handling = loops::session_claims::session_claim_tick(
        *claims, loops::session_claims::session_claims_state(), loops::session_claims::Me{owner, node},
        std::string(kRewrapClaimKind), rewrap_claim_subject(device), kRewrapClaimKind);
    // Only the Here outcome lets this node act; with any other outcome the target is left alone
    // for this tick.
    return handling.kind == loops::session_claims::ClaimHandling::Kind::Here;
  };
  steps.node_owner = [&services](const std::string& node_key_id) {
    return federation::admission::owner_of(*services.directory, node_key_id);
  };
  steps.owned_nodes = [&services](const std::string& owner) {
    return federation::admission::nodes_owned_by(*services.directory, owner);
  };
  steps.occurrences = [&services](const std::string& owner) {
    return services.directory->list_identity_occurrences_for(owner);
  };
  // A failed read of the node's key is returned as refusal text instead of thrown, so the pass
  // handles it like an absent signer and stops before any claim.
  steps.owner_signer_refusal = [&services]() -> std::optional<std::string> {
    std::string node;
    try {
      node = services.directory->node_key_id().value_or("");
    } catch (const std::exception& error) {
      return failure_text(error);
    }
    if (node::consent::steward_consent_signer(services, node)) return std::nullopt;
    return "the owner's user seed is not reachable from this process";
  };
  // The re-wrap comes first because the emission sends out what it left pending. If the emission
  // throws, the whole rekey counts as failed, the device is not recorded as done, and both parts
  // run again on a later tick.
  steps.rekey = [&services, storage](const std::string& owner, const std::string& device) {
    services.directory->rewrap_to_new_recipient(owner, device);
    if (!storage) return;
    // The re-wrap left the axes it touched owing a set; the pending pass carries them out.
    const engine::KeyGrantEmitter emitter{services, *storage, {}, {}, services.local_signer.get()};
    engine::emit_pending_key_grants(emitter);
  };
  return steps;
}

// Reads the owner, the owned nodes and the occurrences in turn, and gives up for this tick at the
// first read that fails. No target is touched until all three reads have succeeded.
void rewrap_self_for_new_devices(const std::vector<std::string>& node_key_ids,
                                 const SelfRewrapSteps& steps) {
  // The first key stands for this node below, both when looking up the owner and when claiming, so
  // the list must not be empty.
  if (node_key_ids.empty()) return;
  std::optional<std::string> owner;
  try {
    owner = steps.node_owner(node_key_ids.front());
  } catch (const std::exception&) {
    return;
  }
  if (!owner) return;
  std::vector<std::string> owned;
  try {
    owned = steps.owned_nodes(*owner);
  } catch (const std::exception& error) {
    base::log::debug(kTarget, "self re-wrap: nodes_owned_by failed this tick",
                     {{"owner", *owner}, {"error", failure_text(error)}});
    return;
  }
  std::vector<records::IdentityOccurrence> occurrences;
  try {
    occurrences = steps.occurrences(*owner);
  } catch (const std::exception& error) {
    base::log::debug(kTarget, "self re-wrap: occurrence read failed this tick",
                     {{"owner", *owner}, {"error", failure_text(error)}});
    return;
  }
  // One instant serves the whole scan, so all occurrences are judged against the same moment.
  const base::Instant now = base::Instant::now();
  struct Target {
    std::string occurrence;
    std::string key;
  };
  std::vector<Target> targets;
  for (const records::IdentityOccurrence& occurrence : occurrences) {
    // Without published encryption keys there is nothing to wrap to. Such an occurrence is looked
    // at again on each tick and becomes a target once it carries keys.
    if (!in_force(occurrence, now) || !occurrence.encryption_pubkeys) continue;
    const std::string& id = occurrence.occurrence_key_id;
    if (std::find(node_key_ids.begin(), node_key_ids.end(), id) != node_key_ids.end()) continue;
    // An occurrence alone is not enough: its id must also be among the nodes the owner holds now.
    if (std::find(owned.begin(), owned.end(), id) == owned.end()) continue;
    // One target per device and pass. If a device has two occurrences with different keys, the
    // first is taken now; once it is recorded as done it no longer enters targets, and the second
    // gets its turn on a later tick.
    if (std::any_of(targets.begin(), targets.end(),
                    [&](const Target& t) { return t.occurrence == id; })) {
      continue;
    }
    std::string key = rewrap_key(*owner, occurrence);
    if (attended(key)) continue;
    targets.push_back({id, std::move(key)});
  }
  if (targets.empty()) return;
  // Asked only when there is a target, so an idle tick does not look for the signer. It also
  // precedes the claims, so a node without the signer does not ask for a claim it could not use.
  if (const std::optional<std::string> refusal = steps.owner_signer_refusal()) {
    std::vector<std::string> pending;
    for (const Target& target : targets) pending.push_back(target.occurrence);
    base::log::debug(kTarget,
                     "self re-wrap: another device of this owner is a new wrap target, and the "
                     "owner's pen is not on this node \u2014 the device holding it re-wraps "
                     "(FenraServer#678)",
                     {{"owner", *owner}, {"pending", list_text(pending)}, {"refusal", *refusal}});
    return;
  }
  for (Target& target : targets) {
    // Of the owner's devices only the claim's holder re-wraps; the others leave the target to
    // it, and it comes back here next tick while it is not done.
    if (!steps.claimed_here || !steps.claimed_here(*owner, node_key_ids.front(), target.occurrence)) {
      continue;
    }
    // Caught per target, so one device that fails does not keep the remaining ones from their
    // re-wrap.
    try {
      steps.rekey(*owner, target.occurrence);
    } catch (const std::exception& error) {
      base::log::warn(kTarget,
                      "self re-wrap for a new device FAILED this tick \u2014 retried next tick; "
                      "until it runs, self files written before that device was claimed do not "
                      "open there",
                      {{"owner", *owner},
                       {"occurrence", target.occurrence},
                       {"error", failure_text(error)}});
      continue;
    }
    base::log::info(kTarget,
                    "self files RE-WRAPPED for a new device of this owner \u2014 every self file "
                    "written before it was claimed now opens there (FenraServer#678)",
                    {{"owner", *owner}, {"occurrence", target.occurrence}});
    // Recorded only after rekey returned; recording it earlier would turn a failure into a device
    // that is skipped until the register is cleared.
    attend(std::move(target.key));
    if (steps.kick) steps.kick("self files re-wrapped for a new device");
  }
}

// After this, each device still in force counts as new again, and the next pass re-wraps to it
// once more.
void clear_attendance_register() {
  auto& reg = attendance_register();
  std::lock_guard lock(reg.mutex);
  reg.done.clear();
}

}  // namespace fenra::server::loops::reconcile
