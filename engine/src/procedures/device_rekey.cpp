// rekey_community_member_device_add and rewrap_own_epochs_to_member_devices (see
// device_rekey.hpp).

#include "fenra/engine/device_rekey.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/minter_sentinel.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/federation/at_rest/member_holders.hpp"
#include "fenra/federation/governance/standard_governance.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::engine {

namespace {

using records::FederationError;
namespace at_rest = federation::at_rest;
namespace kg = federation::key_grants;

// Runs the sentinel resolver if one is set, and does nothing otherwise. A std::exception from it
// becomes a backend FederationError. Both entry points call this before they touch any wrap, so a
// failure here leaves the stored epochs as they were.
void resolve_sentinel(const DeviceRekeyEngine& engine) {
  if (!engine.resolve_minter_sentinel) return;
  try {
    engine.resolve_minter_sentinel();
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string("V145 minter sentinel (#848): ") + error.what());
  }
}

// This node's key id as the emission signs under it: the hybrid identity's derived id when the
// engine holds one, else the classical signer's.
std::string derived_node_key_id(const DeviceRekeyEngine& engine) {
  return engine.signer != nullptr ? derive_key_id(*engine.signer)
                                  : federation_key_id_of(engine.services);
}

// Same derivation as derived_node_key_id, but a failure comes out as a backend error. The step
// that fills the cached node key calls the plain version instead, because it swallows the failure.
std::string local_derived_key_id(const DeviceRekeyEngine& engine) {
  try {
    return derived_node_key_id(engine);
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string("local derived key id: ") + error.what());
  }
}

// Emits the epoch axis's set; the first failure ends the caller's run (sets already emitted
// and wraps already written stay).
void emit_epoch_set(const DeviceRekeyEngine& engine, std::string_view community_key_id,
                    std::string_view minter_key_id, std::int64_t epoch) {
  // The sentinel was resolved at the start of the call; the emission need not ask again.
  const KeyGrantEmitter emitter{engine.services, engine.storage, {}, {}, engine.signer};
  // The axis takes an unsigned epoch, so callers must pass a non-negative one: -1 would wrap to
  // 18446744073709551615.
  const kg::KeyGrantAxis axis = kg::key_grant_axis::Epoch{
      std::string(community_key_id), std::string(minter_key_id), static_cast<std::uint64_t>(epoch)};
  try {
    (void)emit_key_grant_set(emitter, axis);
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string("key_grant emission: ") + error.what());
  }
}

// Holds views only, so it must not outlive the arguments of the call. refuse and
// record_keyless_device copy the text into owned strings before it leaves.
struct RekeyRequest {
  std::string_view community_key_id;
  std::string_view member_key_id;
  std::string_view occurrence_key_id;
};

// Ends the call with a DeviceRekeyRefused carrying the three keys and the rule that failed. Since
// it does not return, the code after a check such as "if (!owner) refuse(...)" may dereference the
// optional.
[[noreturn]] void refuse(const RekeyRequest& request, const char* rule) {
  throw FederationError(records::federation_error::DeviceRekeyRefused{
      std::string(request.community_key_id), std::string(request.member_key_id),
      std::string(request.occurrence_key_id), rule});
}

// The hard case a keyless device leaves: the community could not reach it.
void record_keyless_device(const federation::FederationDirectory& directory,
                           const RekeyRequest& request, const base::Instant& now) {
  namespace json = base::json;
  // A new member belongs at its sorted place, not at the end: "device", for example, would go
  // between cohort_scope and member_key_id.
  json::Object detail;  // members in ascending byte order of their names
  detail.push_back("cohort_scope", json::Value("community"));
  detail.push_back("member_key_id", json::Value(std::string(request.member_key_id)));
  detail.push_back("reason", json::Value("no_valid_encryption_pubkeys"));
  records::HardCaseEvent event;
  // The id combines the device and the whole second, so device "d1" at second 1700000000 gives
  // "recipient_excluded:community:d1:1700000000". A repeat within that second yields the same id,
  // a later one a new id.
  event.event_id = "recipient_excluded:community:" + std::string(request.occurrence_key_id) + ":" +
                   std::to_string(now.seconds);
  event.kind = "recipient_excluded";
  event.target_key_id = std::string(request.community_key_id);
  event.subject_key_id = std::string(request.occurrence_key_id);
  event.detail = json::Value(std::move(detail));
  event.emitted_at = now;
  directory.record_hard_case(event);
}

}  // namespace

DeviceRekeyEngine device_rekey_engine(const EngineParts& parts,
                                      const federation::BlobStorage& storage) {
  // The resolver captures parts by reference and the signer is a raw, non-owning pointer, so parts
  // must outlive the returned engine. The two empty slots are the node-key callbacks filled in
  // just below.
  DeviceRekeyEngine engine{
      parts.services,          storage, [&parts] { resolve_minter_sentinel(parts); }, {}, {},
      parts.local_signer.get()};
  // These callbacks hold their own copy of the backend pointer and do not reach through parts.
  engine.cached_node_key_id = [backend = parts.backend] { return backend->node_key_id(); };
  engine.cache_node_key_id = [backend = parts.backend](const std::string& key) {
    backend->set_node_key_id(key);
  };
  return engine;
}

// Checks the device, the authority, the member and the encryption keys in turn, then wraps the
// member's epochs to the device and emits grant sets for the epochs this node minted. The first
// failing check decides the rule reported, and no wrap is written until all of them have passed.
at_rest::DeviceRewrapReport rekey_community_member_device_add(
    const DeviceRekeyEngine& engine, std::string_view community_key_id,
    std::string_view member_key_id, std::string_view new_occurrence_key_id,
    std::string_view authority_key_id) {
  const RekeyRequest request{community_key_id, member_key_id, new_occurrence_key_id};
  const federation::FederationDirectory& directory = *engine.services.directory;
  resolve_sentinel(engine);
  // Derives the id only when none is cached. The value used below is read back from the cache, so
  // a failed derivation shows up there as a missing id.
  if (!engine.cached_node_key_id()) {
    try {
      engine.cache_node_key_id(derived_node_key_id(engine));
    } catch (const std::exception&) {
      // An engine that cannot name itself refuses below; the cause is not this call's answer.
    }
  }
  const base::Instant now = engine.services.clock();
  const std::optional<std::string> node_key_id = engine.cached_node_key_id();
  if (!node_key_id) refuse(request, "device_rekey_node_key_unknown");

  const std::optional<std::string> owner =
      federation::admission::owner_of(directory, new_occurrence_key_id);
  // Owner, member and authority must all be the same key. With owner and member "m1" but authority
  // "m2", the call is refused as device_rekey_authority_not_owner.
  if (!owner) refuse(request, "device_rekey_unbound");
  if (*owner != member_key_id) refuse(request, "device_rekey_owner_mismatch");
  if (authority_key_id != member_key_id) refuse(request, "device_rekey_authority_not_owner");
  if (!at_rest::member_owns_device(directory, member_key_id, new_occurrence_key_id)) {
    refuse(request, "device_rekey_not_an_occurrence");
  }

  const std::optional<records::Community> community = directory.lookup_community(community_key_id);
  // An unknown community is a bad argument, not a refusal. The device checks come first, so an
  // unbound device is reported as unbound even when the community is unknown too.
  if (!community) {
    throw FederationError::invalid_argument(
        "rekey_community_member_device_add names unknown community_key_id " +
        std::string(community_key_id));
  }
  const std::vector<records::CommunityMember> roster = federation::roster::active_community_roster(
      directory, *community, now, federation::governance::standard_roster_governance());
  // none_of is true for an empty range, so a community with no active members refuses as well.
  if (std::none_of(roster.begin(), roster.end(), [&](const records::CommunityMember& member) {
        return member.key_id == member_key_id;
      })) {
    refuse(request, "device_rekey_member_not_active");
  }
  if (!at_rest::device_in_community_audience(directory, member_key_id, new_occurrence_key_id,
                                             community_key_id)) {
    refuse(request, "device_rekey_not_in_audience");
  }
  const std::optional<records::EncryptionPubkeys> keys =
      directory.resolve_encryption_keys(new_occurrence_key_id);
  // Both the X25519 and the ML-KEM-768 key must be present and non-empty. The hard case has to be
  // recorded before refuse, which does not return; no other refusal here leaves a record.
  if (!keys || keys->x25519_base64.empty() || keys->ml_kem_768_base64.empty()) {
    record_keyless_device(directory, request, now);
    refuse(request, "device_rekey_no_encryption_pubkeys");
  }

  // With own_epochs_only false, epochs of other minters are wrapped too, which is why the loop
  // below has to filter by minter.
  const std::vector<std::string> holders = at_rest::member_holder_keys(directory, member_key_id);
  at_rest::DeviceRewrapReport report = at_rest::rewrap_member_epochs_to_device(
      engine.storage, community_key_id, holders, new_occurrence_key_id, *node_key_id,
      /*own_epochs_only=*/false, *keys);

  // Grant sets are emitted only for epochs minted under the id this node signs with. If granted
  // holds (A, 3) and (B, 5) and own is A, only epoch 3 gets a set. The wraps are already written
  // here, so an error from this point on does not undo them.
  const std::string own = local_derived_key_id(engine);
  for (const federation::MinterEpoch& granted : report.granted) {
    if (granted.minter_key_id == own) {
      emit_epoch_set(engine, community_key_id, granted.minter_key_id, granted.epoch);
    }
  }
  return report;
}

at_rest::MinterRewrapReport rewrap_own_epochs_to_member_devices(
    const DeviceRekeyEngine& engine, const std::optional<std::string>& member_key_id,
    const std::optional<std::string>& device_key_id) {
  // True when exactly one of the two is given. An empty string still counts as given, because only
  // presence is compared.
  if (member_key_id.has_value() != device_key_id.has_value()) {
    throw FederationError::invalid_argument(
        "rewrap_own_epochs_to_member_devices narrows to one device with both member_key_id and "
        "device_key_id, or sweeps every room with neither");
  }
  resolve_sentinel(engine);
  const std::string node_key_id = local_derived_key_id(engine);
  const base::Instant now = engine.services.clock();
  std::optional<at_rest::DeviceNarrowing> narrowing;
  // The pairing check above guarantees that device_key_id is present whenever member_key_id is.
  if (member_key_id) narrowing = at_rest::DeviceNarrowing{*member_key_id, *device_key_id};
  at_rest::MinterRewrapReport report = at_rest::rewrap_own_epochs_to_member_devices(
      *engine.services.directory, engine.storage, node_key_id, narrowing, now);
  // No minter filter is needed, since the rewrap covers this node's own epochs. The report reaches
  // the caller only if every emission succeeds.
  for (const auto& [community_key_id, epoch] : report.changed) {
    emit_epoch_set(engine, community_key_id, node_key_id, epoch);
  }
  return report;
}

}  // namespace fenra::engine
