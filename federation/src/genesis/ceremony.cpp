/*
 * Runs the signing ceremony that produces a genesis bundle. open_ceremony checks the inputs,
 * record_partial collects holder signatures item by item, and finish_ceremony assembles the signed
 * bundle once nothing is owed. The state keeps only the inputs and the signatures:
 * compile_ceremony rebuilds the records, rows and messages from them on each call, so it must give
 * the same bytes for the same state. The charter row has to be signed first, because the family,
 * the community and the bundle authorization depend on its digest.
 */
#include "fenra/federation/genesis/ceremony.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/federation/genesis/family_record_check.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/federation/rules/attestation_binding.hpp"
#include "fenra/federation/rules/registration_subject.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/signing_value.hpp"

namespace fenra::federation::genesis {

namespace {

namespace json = base::json;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// RFC 8785 bytes; a failure is "canonicalize {label}: {error}".
std::string canonical(const json::Value& value, std::string_view label) {
  try {
    return json::jcs_canonical_bytes(value);
  } catch (const std::exception& error) {
    throw CeremonyError::inputs_invalid("canonicalize " + std::string(label) + ": " + error.what());
  }
}

// Runs `step`, turning any other error into ceremony_inputs_invalid with `prefix` and its text.
template <typename Fn>
auto as_inputs_invalid(std::string_view prefix, Fn&& step) {
  // A CeremonyError from the step passes unchanged, so a nested failure keeps its own kind and
  // text instead of gaining a second prefix.
  try {
    return step();
  } catch (const CeremonyError&) {
    throw;
  } catch (const std::exception& error) {
    throw CeremonyError::inputs_invalid(std::string(prefix) + error.what());
  }
}

// One millisecond is 1,000,000 nanoseconds. The narrowing to 64 bits relies on the range check in
// open_ceremony.
base::Instant plus_millis(base::Instant at, std::int64_t millis) {
  return base::Instant::from_unix_nanos(static_cast<std::int64_t>(at.unix_nanos()) +
                                        millis * 1'000'000);
}

// Must match the "row:" names that compile_ceremony gives its row items, since signatures are
// looked up by item name.
std::string charter_item() { return "row:" + std::string(kCharterRowId); }

// Builds the unsigned record of a serve node and returns through message the canonical envelope
// bytes. Those same bytes are what the holders sign and what original_content_hash covers, so the
// envelope must not change after they are made.
records::KeyRecord serve_node_record(const ServeNodeInput& node, const std::string& attester,
                                     base::Instant at, std::string& message) {
  json::Value envelope = node.registration_envelope;
  // Works on a copy of the envelope and ties it to the node's id, type and keys before it is
  // serialized, so a signature over the envelope also covers that subject.
  as_inputs_invalid("serve node " + node.key_id + ": ", [&] {
    rules::bind_registration_subject(envelope, node.key_id, node.identity_type,
                                     node.pubkey_ed25519_base64, node.pubkey_ml_dsa_65_base64,
                                     std::nullopt);
  });
  message = canonical(envelope, "serve node envelope");
  records::KeyRecord record;
  record.key_id = node.key_id;
  record.pubkey_ed25519_base64 = node.pubkey_ed25519_base64;
  record.pubkey_ml_dsa_65_base64 = node.pubkey_ml_dsa_65_base64;
  record.identity_type = node.identity_type;
  record.algorithm = "hybrid";
  record.identity_ref = node.key_id;
  record.registration_envelope = std::move(envelope);
  record.original_content_hash = base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}));
  record.roles = node.capability_roles;
  record.attestation_evidence = node.attestation_evidence;
  // The times come from the ceremony, not from the clock; reading the clock would make each
  // compile yield a different record and so a different authorization digest.
  record.valid_from = at;
  record.scrub_timestamp = at;
  record.pqc_completed_at = at;
  record.scrub_key_id = attester;
  return record;
}

// The successor keys are committed as one digest over the whole set, with their ids listed in
// clear beside it. Each recovery key gets a digest of its own under its holder's id, so one can be
// shown without the others.
json::Value charter_envelope(const CeremonyInputs& inputs) {
  const std::string pre_rotation = as_inputs_invalid(
      "", [&] { return trust_root::key_commitment_digest(inputs.successor_keys); });
  json::Object recovery;
  for (const auto& [holder, key] : inputs.recovery_keys) {
    recovery.push_back(
        holder, as_inputs_invalid("", [&] { return trust_root::key_commitment_digest({key}); }));
  }
  json::Array successors;
  for (const trust_root::CommittedKey& key : inputs.successor_keys)
    successors.push_back(key.key_id);
  return json::Object{{"dimension", "trust:charter:v1"},
                      {"references_attestation_id", std::string(kCharterRowId)},
                      {"pre_rotation_commitment", pre_rotation},
                      {"scope", inputs.scope},
                      {"successor_key_ids", std::move(successors)},
                      {"witness_quorum", 0},
                      {"recovery_commitments", std::move(recovery)}};
}

// Holders enter as founders, then serve nodes as members, in input order and with the ceremony
// time. The charter digest ties the community to the signed charter, which is why this record
// cannot be built earlier.
records::Community community_record(const CeremonyInputs& inputs, const std::string& charter) {
  records::Community community;
  community.community_key_id = inputs.community.community_key_id;
  community.community_name = inputs.community.community_name;
  community.consensus_protocol = inputs.community.consensus_protocol;
  community.policy_blob = inputs.community.policy_blob;
  for (const records::SignedKeyRecord& holder : inputs.holders) {
    community.members.push_back({holder.record.key_id, inputs.produced_at, "founder"});
  }
  for (const ServeNodeInput& node : inputs.serve_nodes) {
    community.members.push_back({node.key_id, inputs.produced_at, "member"});
  }
  community.founded_at = inputs.produced_at;
  community.charter_digest = charter;
  return community;
}

// Returns a pointer into state.inputs, valid only while the holder list is unchanged, or nullptr
// when the id is not a holder of this ceremony.
const records::KeyRecord* holder_record(const CeremonyState& state, std::string_view key_id) {
  for (const records::SignedKeyRecord& holder : state.inputs.holders) {
    if (holder.record.key_id == key_id) return &holder.record;
  }
  return nullptr;
}

}  // namespace

// Derives what there is to sign from the state without changing it. Before the charter is
// complete, the last three items carry a name and what they wait on but no message, and genesis
// stays empty; afterwards they have messages and genesis is filled.
CompiledCeremony compile_ceremony(const CeremonyState& state) {
  const CeremonyInputs& inputs = state.inputs;
  // The first listed holder is named as attester on the records and rows, so reordering the
  // holders changes the output. The empty fallback avoids calling front() on an empty list;
  // open_ceremony refuses such inputs.
  const std::string attester =
      inputs.holders.empty() ? std::string() : inputs.holders.front().record.key_id;
  const base::Instant at = inputs.produced_at;
  CompiledCeremony compiled;
  for (const ServeNodeInput& node : inputs.serve_nodes) {
    std::string message;
    compiled.records.push_back(serve_node_record(node, attester, at, message));
    compiled.items.push_back({"record:" + node.key_id, {}, bytes_of(message)});
  }
  json::Value charter = charter_envelope(inputs);
  const auto row = [&](std::string id, std::string attested, std::string type, json::Value envelope,
                       base::Instant asserted) {
    compiled.rows.push_back(as_inputs_invalid("", [&] {
      return rules::ceremony_attestation_row(attester, std::move(id), std::move(attested),
                                             std::move(type), std::move(envelope), asserted);
    }));
  };
  // The charter must be the first row: the code below takes compiled.rows.front() as the charter.
  row(std::string(kCharterRowId), inputs.family_key_id, "delegates_to", std::move(charter), at);
  // Each row gets its own time, one millisecond apart in node order. With two nodes the charter is
  // at +0 ms, the grants at +1 and +2, and the lifecycle row at size + 1 = +3.
  for (std::size_t i = 0; i < inputs.serve_nodes.size(); ++i) {
    const std::string& node = inputs.serve_nodes[i].key_id;
    const std::string id = genesis_grant_id(node);
    row(id, node, "delegates_to",
        json::Object{{"dimension", "trust:confers:v1"},
                     {"references_attestation_id", id},
                     {"scope", inputs.scope}},
        plus_millis(at, static_cast<std::int64_t>(i) + 1));
  }
  row(std::string(kLifecycleRowId), inputs.family_key_id, "scores",
      json::Object{{"references_attestation_id", std::string(kLifecycleRowId)},
                   {"dimension", "accord:lifecycle:v1"}},
      plus_millis(at, static_cast<std::int64_t>(inputs.serve_nodes.size()) + 1));
  // For a row, holders sign the canonical envelope bytes, not the whole row.
  for (const records::Attestation& r : compiled.rows) {
    compiled.items.push_back({"row:" + r.attestation_id,
                              {},
                              bytes_of(canonical(r.attestation_envelope, "row envelope"))});
  }

  const std::string family_item = "family:" + inputs.family_key_id;
  const std::string community_item = "community:" + inputs.community.community_key_id;
  // Listing the waiting items keeps them visible in the status and makes record_partial answer
  // "not ready" rather than "unknown item".
  if (!item_complete(state, charter_item())) {
    for (const std::string& name : {family_item, community_item, std::string(kAuthzItem)}) {
      compiled.items.push_back({name, {charter_item()}, std::nullopt});
    }
    return compiled;
  }
  // The digest is taken from the charter with its signatures placed, so it cannot be known until
  // they have been collected.
  const records::Attestation signed_charter = signed_row(state, compiled.rows.front());
  const std::string digest =
      as_inputs_invalid("charter digest: ", [&] { return recompute_row_hash(signed_charter); });
  CeremonyGenesis genesis{
      accord_family_genesis_head(inputs.family_key_id, inputs.consensus_protocol, inputs.holders,
                                 digest),
      community_record(inputs, digest), digest};
  // The item name includes the key id, and finish_ceremony rebuilds the same name to find these
  // signatures; both spellings must change together.
  compiled.items.push_back(
      {family_item,
       {},
       bytes_of(canonical(records::signing_value(codecs::family_value(genesis.family)),
                          "family record"))});
  compiled.items.push_back(
      {community_item,
       {},
       bytes_of(canonical(records::signing_value(codecs::community_value(genesis.community)),
                          "community record"))});
  std::vector<records::SignedKeyRecord> records;
  for (const records::KeyRecord& record : compiled.records) records.push_back({record});
  // The bundle is assembled without authorizations and with unsigned records. The authorization
  // digest leaves signatures out, so holders can sign it before the other items are signed, and it
  // still fits the finished bundle.
  const records::GenesisBundle unsigned_bundle = assemble_genesis_bundle(
      state, std::move(records), compiled.rows, genesis.family, genesis.community, {});
  const auto authz = as_inputs_invalid("authorization digest: ",
                                       [&] { return authorization_digest(unsigned_bundle); });
  // Here the message is the 32 raw digest bytes, not JSON text as for the other items.
  compiled.items.push_back({std::string(kAuthzItem), {}, Bytes(authz.begin(), authz.end())});
  compiled.genesis = std::move(genesis);
  return compiled;
}

// Takes the inputs by value because it adjusts the time before storing them. The checks that
// follow are rules later steps lean on without testing them again.
CeremonyState open_ceremony(CeremonyInputs inputs) {
  const auto nanos = inputs.produced_at.unix_nanos();
  // Compared in 128 bits, since the value may not fit the 64-bit range that plus_millis narrows
  // to.
  if (nanos > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) ||
      nanos < static_cast<__int128>(std::numeric_limits<std::int64_t>::min())) {
    throw CeremonyError::inputs_invalid("produced_at out of range");
  }
  // Drops what lies below a microsecond: a nanos of 123456789 loses 789 and becomes 123456000.
  // This happens before the first compile, so the signed bytes carry the shortened time.
  inputs.produced_at.nanos -= inputs.produced_at.nanos % 1000;
  if (inputs.holders.empty()) {
    throw CeremonyError::inputs_invalid("a ceremony needs its accord holders");
  }
  std::set<std::string> holders;
  for (const records::SignedKeyRecord& holder : inputs.holders) {
    if (!holders.insert(holder.record.key_id).second) {
      throw CeremonyError::inputs_invalid("holder " + holder.record.key_id + " is listed twice");
    }
    // The result is not needed; the call is made for its error, so a holder record that yields no
    // committed key is rejected at the start.
    as_inputs_invalid("", [&] { return trust_root::committed_key_of(holder.record); });
  }
  if (inputs.serve_nodes.empty()) {
    throw CeremonyError::inputs_invalid("a ceremony seats at least one serve node");
  }
  if (inputs.successor_keys.empty()) {
    throw CeremonyError::inputs_invalid(
        "the charter commits to a non-empty successor set (VR 3.2 T3)");
  }
  std::set<std::string> recovered;
  for (const auto& entry : inputs.recovery_keys) recovered.insert(entry.first);
  // The two sets must be equal, so a holder without a recovery key fails, and so does a recovery
  // key for someone who is not a holder. With holders a and b, recovery for only a is refused, as
  // is recovery for a, b and c.
  if (recovered != holders) {
    const auto set_text = [](const std::set<std::string>& keys) {
      std::string list = debug_key_id_list({keys.begin(), keys.end()});
      // Swaps the outer characters of the list text for braces, since the error shows sets.
      return "{" + list.substr(1, list.size() - 2) + "}";
    };
    throw CeremonyError::inputs_invalid(
        "every holder carries exactly one recovery key (VR 4.2.6): holders " + set_text(holders) +
        ", recovery keys for " + set_text(recovered));
  }
  // A recovery key must differ from the signing key ids of all holders, not just its own holder's,
  // and from the other recovery keys.
  std::set<std::string> recovery_ids;
  for (const auto& [holder, key] : inputs.recovery_keys) {
    if (holders.contains(key.key_id)) {
      throw CeremonyError::inputs_invalid(holder + "'s recovery key " + key.key_id +
                                          " is a holder signing key; a recovery key is held apart");
    }
    if (!recovery_ids.insert(key.key_id).second) {
      throw CeremonyError::inputs_invalid("recovery key " + key.key_id +
                                          " is shared by two holders");
    }
  }
  CeremonyState state;
  state.inputs = std::move(inputs);
  // A trial run whose result is dropped. It throws if an envelope cannot be bound, serialized or
  // committed, so such inputs fail before anyone has signed.
  compile_ceremony(state);
  return state;
}

// Adds one holder's signature to one item. The item, its readiness, the holder and the signature
// are checked in that order, and the state is touched only after all four pass, so a rejected
// partial leaves no trace.
void record_partial(CeremonyState& state, const Partial& partial) {
  const CompiledCeremony compiled = compile_ceremony(state);
  const auto item = std::find_if(compiled.items.begin(), compiled.items.end(),
                                 [&](const CeremonyItem& i) { return i.name == partial.item; });
  if (item == compiled.items.end()) throw CeremonyError::item_unknown(partial.item);
  if (!item->message) throw CeremonyError::item_not_ready(item->name, item->waits_on);
  const records::KeyRecord* holder = holder_record(state, partial.holder_key_id);
  if (holder == nullptr) throw CeremonyError::signer_not_a_holder(partial.holder_key_id);
  try {
    std::optional<std::string_view> pq_key;
    if (holder->pubkey_ml_dsa_65_base64) pq_key = *holder->pubkey_ml_dsa_65_base64;
    // Verifies against the message just compiled and the key in the ceremony's own holder record,
    // not against data supplied with the partial. The handler turns any standard exception into a
    // signature error naming holder and item.
    records::verify_hybrid_signature(
        *item->message, partial.signature_classical, std::string_view(partial.signature_pqc),
        holder->pubkey_ed25519_base64, pq_key, records::HybridPolicy::strict(), std::nullopt);
  } catch (const std::exception& error) {
    throw CeremonyError::signature_invalid(partial.holder_key_id, partial.item, error.what());
  }
  std::map<std::string, Partial>& signed_item = state.partials[partial.item];
  const auto held = signed_item.find(partial.holder_key_id);
  // Sending the same partial again changes nothing, so a retry is harmless. A different one from
  // the same holder is a conflict even if it verifies, and the first stays in place.
  if (held != signed_item.end()) {
    if (held->second == partial) return;
    throw CeremonyError::partial_conflicts(partial.holder_key_id, partial.item);
  }
  signed_item.emplace(partial.holder_key_id, partial);
}

std::vector<ItemStatus> item_status(const CeremonyState& state) {
  std::vector<ItemStatus> out;
  // The loop may move out of the items: they belong to a temporary that lives until the loop ends,
  // and the next call compiles afresh.
  for (CeremonyItem& item : compile_ceremony(state).items) {
    // Takes the first entry of the returned map, so owed_for_item must give at least one for this
    // name. An item without a message is reported with empty bytes and its waits_on list.
    ceremony_error::Owed owed = owed_for_item(state, item.name);
    out.push_back({item.name, item.message.value_or(Bytes{}), std::move(owed.begin()->second),
                   std::move(item.waits_on)});
  }
  return out;
}

// Keeps only items that still lack signatures. An empty result is the condition finish_ceremony
// needs.
ceremony_error::Owed owed_items(const CeremonyState& state) {
  ceremony_error::Owed out;
  for (ItemStatus& status : item_status(state)) {
    if (!status.owed.empty()) out.emplace(std::move(status.name), std::move(status.owed));
  }
  return out;
}

// Recompiles the material, puts the collected signatures on it and assembles the bundle. It leaves
// the state as it is, so it can be called again after an incomplete error once more partials are
// recorded.
records::GenesisBundle finish_ceremony(const CeremonyState& state) {
  ceremony_error::Owed owed = owed_items(state);
  if (!owed.empty()) throw CeremonyError::incomplete(std::move(owed));
  CompiledCeremony compiled = compile_ceremony(state);
  // genesis is filled only after the charter is complete; the test guards the dereferences below.
  if (!compiled.genesis) {
    throw CeremonyError::incomplete(owed_for_item(state, kAuthzItem));
  }
  std::vector<records::SignedKeyRecord> records;
  for (records::KeyRecord& record : compiled.records) records.push_back({std::move(record)});
  records = signed_serve_node_records(state, std::move(records));
  std::vector<records::Attestation> rows;
  for (records::Attestation& row : compiled.rows) rows.push_back(signed_row(state, std::move(row)));
  std::vector<records::GenesisAuthorization> authorizations;
  // The signatures on the authorization item become the bundle's authorizations, one per holder
  // since partials are keyed by holder id. These are what verify_genesis_quorum later counts.
  for (const Partial& partial : item_partials(state, kAuthzItem)) {
    authorizations.push_back(
        {partial.holder_key_id, partial.signature_classical, partial.signature_pqc});
  }
  records::GenesisBundle bundle =
      assemble_genesis_bundle(state, std::move(records), std::move(rows), compiled.genesis->family,
                              compiled.genesis->community, std::move(authorizations));
  // Places the signatures on a roster record: the first partial supplies the authority and the
  // main signature, the rest become cosignatures. Clearing the list first keeps entries already
  // there from mixing with those of the ceremony.
  const auto place = [&](const std::string& item, auto& signed_record) {
    const Partial first = first_partial(state, item);
    signed_record.authority_key_id = first.holder_key_id;
    signed_record.scrub_signature_classical = first.signature_classical;
    signed_record.scrub_signature_pqc = first.signature_pqc;
    signed_record.cosignatures.clear();
    for (const records::ScrubSig& co : cosigner_signatures(state, item)) {
      signed_record.cosignatures.push_back(
          {co.scrub_key_id, co.scrub_signature_classical, co.scrub_signature_pqc});
    }
  };
  // Done on the assembled bundle because the roster records are first wrapped there; their family
  // and community content is left as signed.
  for (records::GenesisRosterRecord& entry : bundle.roster_records) {
    if (auto* family = std::get_if<records::SignedFamily>(&entry)) {
      place("family:" + family->family.family_key_id, *family);
    } else if (auto* community = std::get_if<records::SignedCommunity>(&entry)) {
      place("community:" + community->community.community_key_id, *community);
    }
  }
  return bundle;
}

// Returns a copy of the first community with this id, so the result does not depend on the
// bundle's lifetime, or nullopt when the roster has none.
std::optional<records::SignedCommunity> bundle_community(const records::GenesisBundle& bundle,
                                                         std::string_view community_key_id) {
  for (const records::GenesisRosterRecord& entry : bundle.roster_records) {
    const auto* community = std::get_if<records::SignedCommunity>(&entry);
    if (community != nullptr && community->community.community_key_id == community_key_id) {
      return *community;
    }
  }
  return std::nullopt;
}

}  // namespace fenra::federation::genesis
