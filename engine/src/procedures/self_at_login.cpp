/*
 * Records one login of an owner on two devices, an app and an agent, in a fixed sequence of
 * directory writes. Both occurrences are written first, then the owner's at-rest keys are extended
 * to them, then the partnership pair and the delegation to the agent are recorded, and the
 * transport destinations come last. An owner signer, when given, is checked against the owner's
 * key before the first write. With it, records can be signed for others to see; without it they
 * mostly stay local. Nothing here undoes earlier steps when a later one throws.
 */
#include "fenra/engine/self_at_login.hpp"

#include <exception>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/content_occurrence.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/at_rest/self_newcomers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/namespaces/delegation_envelopes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::engine {

namespace json = base::json;
namespace namespaces = federation::namespaces;

namespace {

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid. It applies only when the request carries no scope list at all.
const std::vector<std::string>& default_scope() {
  static const std::vector<std::string> scope{"act_on_behalf", "message_io", "network_presence",
                                              "sub_delegation"};
  return scope;
}

records::EnvelopeCore envelope_of(json::Object object) {
  return codecs::read_envelope_core(json::Value(std::move(object)));
}

// Writes a row through the directory's local path, with no signature among its inputs, and returns
// the id the directory gives it. The parties are passed as attesting first, attested second;
// swapping them reverses the meaning of the record.
std::string upsert_local(const federation::FederationDirectory& directory, std::string attesting,
                         std::string attested, std::string type, json::Object envelope,
                         std::string scope) {
  records::LocalAttestationInput input;
  input.attesting_key_id = std::move(attesting);
  input.attested_key_id = std::move(attested);
  input.attestation_type = std::move(type);
  input.attestation_envelope = envelope_of(std::move(envelope));
  input.cohort_scope = std::move(scope);
  return directory.attestation_upsert_local(input);
}

// The owner's signer must hold the owner's key: a signer of another key would sign records the
// owner never made.
void check_owner_signer(const records::LocalSigner& signer, const std::string& owner) {
  // The id is derived from the signer itself and not taken from the request, so the comparison
  // covers the key that will really sign.
  std::string offered = derive_key_id(signer);
  if (offered != owner) {
    throw records::FederationError(
        records::federation_error::CustodyIsNotTheActor{"", owner, std::move(offered)});
  }
}

// Registers the device's destinations; a destination that did not move keeps its epoch, a
// moved one of the same kind takes the listed epoch plus one, a new kind starts at 0.
std::uint64_t register_destinations(const federation::FederationDirectory& directory,
                                    const LoginOccurrence& device, const base::Instant& now) {
  if (device.transport_destinations.empty()) return 0;
  // Read once before any write, so the epochs are worked out from the state before this login and
  // not from rows the loop has just put.
  const std::vector<records::TransportDestination> listed =
      directory.list_transport_destinations_for(device.occurrence_key_id);
  std::uint64_t written = 0;
  for (const auto& [kind, destination] : device.transport_destinations) {
    std::uint64_t epoch = 0;
    for (const records::TransportDestination& row : listed) {
      if (row.transport_kind != kind) continue;
      // With a listed epoch of 4, the same destination keeps 4 and a changed one gets 5. The first
      // listed row of a kind decides; if none matches, the epoch stays 0.
      epoch = row.destination == destination ? row.epoch : row.epoch + 1;
      break;
    }
    records::TransportDestination row;
    row.occurrence_key_id = device.occurrence_key_id;
    row.transport_kind = kind;
    row.destination = destination;
    row.asserted_at = now;
    row.epoch = epoch;
    // An unchanged destination is written again too, with the new asserted_at, and it counts
    // toward the returned number.
    directory.put_transport_destination(row);
    ++written;
  }
  return written;
}

}  // namespace

// Returns how many grants were made and which newcomers were left out. The caller supplies the
// instant, so the grants can share the time of the occurrences they belong to.
std::pair<std::uint64_t, std::vector<std::string>> self_dek_cascade(
    const EngineServices& services, const federation::BlobStorage& storage,
    const records::LocalSigner* grant_signer, const std::string& identity_key_id,
    const std::vector<std::string>& occurrence_key_ids, base::Instant now) {
  // The callback below captures this local by reference, which holds because the rekey finishes
  // before the function returns.
  const KeyGrantEmitter emitter{services, storage, {}, {}, grant_signer};
  const federation::at_rest::RekeyOutcome outcome = federation::at_rest::rekey_self_newcomers(
      *services.directory, storage, identity_key_id, occurrence_key_ids,
      [&](const federation::key_grants::KeyGrantAxis& axis) { emit_key_grant_set(emitter, axis); },
      now);
  return {outcome.granted.size(), outcome.excluded};
}

SelfAtLoginOutcome self_at_login(const EngineServices& services,
                                 const federation::BlobStorage& storage,
                                 const records::LocalSigner* grant_signer,
                                 const SelfAtLoginRequest& request,
                                 const records::LocalSigner* owner_signer) {
  // Must come first, since the directory is dereferenced right after it.
  if (!services.directory) {
    throw records::FederationError::backend(
        "self_at_login: the engine has no federation directory");
  }
  const federation::FederationDirectory& directory = *services.directory;
  // One instant for the whole login: both occurrences, the key cascade and the destinations carry
  // the same time.
  const base::Instant now = base::Instant::now();
  const std::string& owner = request.identity_key_id;
  SelfAtLoginOutcome outcome;

  // Done before any write, so a signer for another key leaves the directory untouched.
  if (owner_signer != nullptr) check_owner_signer(*owner_signer, owner);

  for (const LoginOccurrence* device : {&request.app, &request.agent}) {
    // A signed occurrence needs both the owner's signer and the device's encryption keys. If
    // either is absent the device falls through to the local row, so one login can publish one
    // device and keep the other local.
    if (owner_signer != nullptr && device->encryption_pubkeys) {
      directory.put_identity_occurrence(sign_content_only_occurrence(
          *owner_signer,
          ContentOnlyOccurrence{owner, device->occurrence_key_id, device->device_class,
                                device->encryption_pubkeys->x25519_base64,
                                device->encryption_pubkeys->ml_kem_768_base64, std::nullopt,
                                device->valid_until},
          now));
      outcome.occurrences_published.push_back(device->occurrence_key_id);
      continue;
    }
    records::IdentityOccurrence row;
    row.identity_key_id = owner;
    row.occurrence_key_id = device->occurrence_key_id;
    row.device_class = device->device_class;
    row.asserted_at = now;
    row.valid_until = device->valid_until;
    row.encryption_pubkeys = device->encryption_pubkeys;
    directory.put_identity_occurrence_local(row);
    outcome.occurrences_local_only.push_back(device->occurrence_key_id);
  }

  // Runs after the loop above has stored both occurrences, whose key ids it is given. A failure is
  // renamed to show the step it came from, and the occurrence rows already written stay in place.
  try {
    auto [granted, excluded] =
        self_dek_cascade(services, storage, grant_signer, owner,
                         {request.app.occurrence_key_id, request.agent.occurrence_key_id}, now);
    outcome.self_dek_granted = granted;
    outcome.self_dek_excluded = std::move(excluded);
  } catch (const std::exception& e) {
    throw records::FederationError::backend(std::string("self_at_login self-DEK cascade: ") +
                                            e.what());
  }

  const std::string& agent = request.agent.occurrence_key_id;
  // The pair is recorded from both sides: the owner grants to the agent here, and below the agent
  // accepts with the parties swapped. The same bilateral_pair_id links the two rows, and both stay
  // at "self" scope.
  outcome.partnership_grant_id =
      upsert_local(directory, owner, agent, "scores",
                   namespaces::partnership_grant_envelope(agent, request.bilateral_pair_id),
                   "self");
  outcome.partnership_accept_id =
      upsert_local(directory, agent, owner, "scores",
                   namespaces::partnership_accept_envelope(owner, request.bilateral_pair_id),
                   "self");

  // value_or returns a temporary, and binding it to a const reference keeps it alive for the
  // lambda below. A list that is present but empty is used as it is and not replaced by the
  // default.
  const std::vector<std::string>& scope = request.delegation_scope.value_or(default_scope());
  // A lambda because three branches need the same envelope; only the branch taken builds it.
  const auto delegation_envelope = [&] {
    return namespaces::agent_occurrence_delegation_envelope(agent, request.bilateral_pair_id,
                                                            scope);
  };
  // The node names itself as it signs: by its hybrid identity when the engine holds one (an
  // engine opened on its key store composes a classical signer that is no Ed25519 key, which
  // names no node).
  std::optional<std::string> node_key_id;
  try {
    node_key_id = emitting_node_key_id(services);
  } catch (const std::exception&) {
    // A node that cannot name itself records the delegation local-only.
  }
  // The delegation has three routes. The owner's signer comes first, then the node's own signature
  // when the node is the owner, and otherwise an unsigned local row.
  if (owner_signer != nullptr) {
    check_owner_signer(*owner_signer, owner);
    // Unlike the partnership rows this is emitted at "federation" scope, and the agent is set as
    // the attested key separately because emit_input isn't given it.
    EmitAttestationInput input =
        emit_input("delegates_to", envelope_of(delegation_envelope()), "federation");
    input.attested_key_id = agent;
    outcome.delegation_id = emit_attestation(services, *owner_signer, std::move(input), {});
    outcome.delegation_promoted = true;
  } else if (node_key_id && *node_key_id == owner) {
    // The node's key id equals the owner's here, so a signature by the node is the owner's own and
    // no separate signer is needed.
    EmitAttestationInput input =
        emit_input("delegates_to", envelope_of(delegation_envelope()), "federation");
    input.attested_key_id = agent;
    outcome.delegation_id = emit_attestation_as_node(services, std::move(input), {});
    outcome.delegation_promoted = true;
  } else {
    // Nobody present can sign for the owner, so the delegation stays on this node and
    // delegation_promoted is not set.
    outcome.delegation_id =
        upsert_local(directory, owner, agent, "delegates_to", delegation_envelope(), "self");
  }

  // Adds up the rows written for both devices; a device that lists no destinations adds 0 without
  // a directory read.
  for (const LoginOccurrence* device : {&request.app, &request.agent}) {
    outcome.transport_destinations_registered += register_destinations(directory, *device, now);
  }
  return outcome;
}

}  // namespace fenra::engine
