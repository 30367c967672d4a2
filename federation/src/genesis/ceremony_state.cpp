/*
 * Reads and writes the saved state of a genesis ceremony and turns its collected partial
 * signatures into signed records. Partials are stored per item and then per holder; item_partials
 * puts them in holder order, the first becomes a record's main signature and the rest its
 * co-signatures. Item names tie the pieces together: "row:" plus an attestation id, "record:" plus
 * a key id. assemble_genesis_bundle neither signs nor checks signatures, so rows and node records
 * must have theirs filled in beforehand.
 */
#include "fenra/federation/genesis/ceremony_state.hpp"

#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::codecs {

// The quoted names in these tables are the JSON keys of a saved state, so changing one stops it
// matching states saved earlier, even when the C++ member keeps its name.
template <>
inline constexpr auto fields<federation::trust_root::CommittedKey> =
    table<federation::trust_root::CommittedKey>(
        "CommittedKey", required("key_id", &federation::trust_root::CommittedKey::key_id),
        required("pubkey_ed25519_base64",
                 &federation::trust_root::CommittedKey::pubkey_ed25519_base64),
        required("pubkey_ml_dsa_65_base64",
                 &federation::trust_root::CommittedKey::pubkey_ml_dsa_65_base64));

template <>
inline constexpr auto fields<federation::genesis::ServeNodeInput> =
    table<federation::genesis::ServeNodeInput>(
        "ServeNodeInput", required("key_id", &federation::genesis::ServeNodeInput::key_id),
        required("identity_type", &federation::genesis::ServeNodeInput::identity_type),
        required("pubkey_ed25519_base64",
                 &federation::genesis::ServeNodeInput::pubkey_ed25519_base64),
        required("pubkey_ml_dsa_65_base64",
                 &federation::genesis::ServeNodeInput::pubkey_ml_dsa_65_base64),
        required("capability_roles", &federation::genesis::ServeNodeInput::capability_roles),
        required("registration_envelope",
                 &federation::genesis::ServeNodeInput::registration_envelope),
        optional_omitted("attestation_evidence",
                         &federation::genesis::ServeNodeInput::attestation_evidence));

template <>
inline constexpr auto fields<federation::genesis::CommunityInput> =
    table<federation::genesis::CommunityInput>(
        "CommunityInput",
        required("community_key_id", &federation::genesis::CommunityInput::community_key_id),
        required("community_name", &federation::genesis::CommunityInput::community_name),
        required("consensus_protocol", &federation::genesis::CommunityInput::consensus_protocol),
        required("policy_blob", &federation::genesis::CommunityInput::policy_blob));

template <>
inline constexpr auto fields<federation::genesis::CeremonyInputs> =
    table<federation::genesis::CeremonyInputs>(
        "CeremonyInputs",
        required("family_key_id", &federation::genesis::CeremonyInputs::family_key_id),
        required("consensus_protocol", &federation::genesis::CeremonyInputs::consensus_protocol),
        required("holders", &federation::genesis::CeremonyInputs::holders),
        required("serve_nodes", &federation::genesis::CeremonyInputs::serve_nodes),
        required("successor_keys", &federation::genesis::CeremonyInputs::successor_keys),
        required("recovery_keys", &federation::genesis::CeremonyInputs::recovery_keys),
        required("scope", &federation::genesis::CeremonyInputs::scope),
        required("community", &federation::genesis::CeremonyInputs::community),
        required("produced_at", &federation::genesis::CeremonyInputs::produced_at));

template <>
inline constexpr auto fields<federation::genesis::Partial> = table<federation::genesis::Partial>(
    "Partial", required("item", &federation::genesis::Partial::item),
    required("holder_key_id", &federation::genesis::Partial::holder_key_id),
    required("signature_classical", &federation::genesis::Partial::signature_classical),
    required("signature_pqc", &federation::genesis::Partial::signature_pqc));

// partials is a nested map, from item name to holder key id to Partial, and the lookups below
// search it in that order.
template <>
inline constexpr auto fields<federation::genesis::CeremonyState> =
    table<federation::genesis::CeremonyState>(
        "CeremonyState", required("version", &federation::genesis::CeremonyState::version),
        required("inputs", &federation::genesis::CeremonyState::inputs),
        required("partials", &federation::genesis::CeremonyState::partials));

}  // namespace fenra::codecs

namespace fenra::federation::genesis {

CeremonyState load_ceremony_state(std::string_view text) {
  CeremonyState state;
  try {
    state = codecs::detail::read_document(text, codecs::fields<CeremonyState>, true);
  } catch (const std::exception& error) {
    throw CeremonyError::inputs_invalid(std::string("ceremony state: ") + error.what());
  }
  // The version is compared only after the whole document has decoded. A state of another version
  // gets this error if it still fits the current tables; otherwise it has already ended as
  // inputs_invalid above.
  if (state.version != kCeremonyStateVersion) throw CeremonyError::state_version(state.version);
  return state;
}

std::string ceremony_state_json(const CeremonyState& state) {
  std::string out;
  try {
    codecs::detail::write_record(codecs::fields<CeremonyState>, state, out);
  } catch (const std::exception& error) {
    throw CeremonyError::inputs_invalid(std::string("ceremony state: ") + error.what());
  }
  return out;
}

// Walks the holder list and not the map, so the result follows inputs.holders and leaves out
// partials from keys that are not holders. With holders A, B, C and partials from C and B, it
// returns B, C. An item nobody has signed gives an empty list.
std::vector<Partial> item_partials(const CeremonyState& state, std::string_view item) {
  std::vector<Partial> out;
  const auto signed_item = state.partials.find(std::string(item));
  if (signed_item == state.partials.end()) return out;
  for (const records::SignedKeyRecord& holder : state.inputs.holders) {
    const auto partial = signed_item->second.find(holder.record.key_id);
    if (partial != signed_item->second.end()) out.push_back(partial->second);
  }
  return out;
}

// Lists the holders without a partial for the item: with A, B, C and only B signed, the result is
// {item: [A, C]}. The map has one entry even when nothing is owed, which item_complete depends on.
ceremony_error::Owed owed_for_item(const CeremonyState& state, std::string_view item) {
  const auto signed_item = state.partials.find(std::string(item));
  std::vector<std::string> owing;
  for (const records::SignedKeyRecord& holder : state.inputs.holders) {
    // The end() test must come first, since an item without signatures has no inner map to look
    // into; every holder is then owing.
    if (signed_item == state.partials.end() ||
        !signed_item->second.contains(holder.record.key_id)) {
      owing.push_back(holder.record.key_id);
    }
  }
  return {{std::string(item), std::move(owing)}};
}

// With no holders nothing is owed, so the item counts as complete, although first_partial would
// still throw for it.
bool item_complete(const CeremonyState& state, std::string_view item) {
  return owed_for_item(state, item).begin()->second.empty();
}

// Needs one partial, not a full set: if A and B are holders and only B has signed, B's is
// returned. When there is none, the error names the holders still owing.
Partial first_partial(const CeremonyState& state, std::string_view item) {
  std::vector<Partial> partials = item_partials(state, item);
  if (partials.empty()) throw CeremonyError::incomplete(owed_for_item(state, item));
  return std::move(partials.front());
}

std::vector<records::ScrubSig> cosigner_signatures(const CeremonyState& state,
                                                   std::string_view item) {
  std::vector<records::ScrubSig> out;
  const std::vector<Partial> partials = item_partials(state, item);
  // Starts at 1 because entry 0 is the one first_partial returns; including it would put the same
  // signature on the record twice. With zero or one partial the result is empty.
  for (std::size_t i = 1; i < partials.size(); ++i) {
    out.push_back({partials[i].holder_key_id, partials[i].signature_classical,
                   partials[i].signature_pqc, std::nullopt});
  }
  return out;
}

// Works on its own copy of the row and leaves the envelope unchanged. It throws when no holder has
// signed, but a row that lacks only some of the signatures goes through.
records::Attestation signed_row(const CeremonyState& state, records::Attestation row) {
  const std::string item = "row:" + row.attestation_id;
  const Partial first = first_partial(state, item);
  std::string canonical;
  try {
    canonical = base::json::jcs_canonical_bytes(row.attestation_envelope);
  } catch (const std::exception& error) {
    throw CeremonyError::inputs_invalid(std::string("canonicalize row envelope: ") + error.what());
  }
  // The hash covers the canonical JSON of the envelope, so key order and whitespace in the source
  // don't change it, and neither do the signature columns filled in below.
  row.original_content_hash = base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()}));
  row.scrub_key_id = first.holder_key_id;
  row.scrub_signature_classical = first.signature_classical;
  row.scrub_signature_pqc = first.signature_pqc;
  row.additional_scrubs = cosigner_signatures(state, item);
  return row;
}

// Does for key records what signed_row does for rows, except that no content hash is set here. The
// first record without any partial throws, and then no list is returned.
std::vector<records::SignedKeyRecord> signed_serve_node_records(
    const CeremonyState& state, std::vector<records::SignedKeyRecord> records) {
  for (records::SignedKeyRecord& signed_record : records) {
    records::KeyRecord& record = signed_record.record;
    const std::string item = "record:" + record.key_id;
    const Partial first = first_partial(state, item);
    record.scrub_key_id = first.holder_key_id;
    record.scrub_signature_classical = first.signature_classical;
    record.scrub_signature_pqc = first.signature_pqc;
    record.additional_scrubs = cosigner_signatures(state, item);
  }
  return records;
}

std::string ceremony_instant_text(base::Instant at) {
  // Cuts to whole microseconds without rounding: 123456789 nanoseconds become 123456000.
  at.nanos -= at.nanos % 1000;
  return base::format_rfc3339_offset(at);
}

records::GenesisBundle assemble_genesis_bundle(
    const CeremonyState& state, std::vector<records::SignedKeyRecord> serve_nodes,
    std::vector<records::Attestation> rows, records::Family family, records::Community community,
    std::vector<records::GenesisAuthorization> authorizations) {
  const CeremonyInputs& inputs = state.inputs;
  // The first holder is named as authority for both roster records. Calling front() on an empty
  // list is undefined, so having no holders gives an empty key id.
  const std::string authority =
      inputs.holders.empty() ? std::string() : inputs.holders.front().record.key_id;
  records::GenesisBundle bundle;
  bundle.version = 3;
  bundle.family_key_id = inputs.family_key_id;
  bundle.consensus_protocol = inputs.consensus_protocol;
  bundle.holders = inputs.holders;
  bundle.serve_nodes = std::move(serve_nodes);
  for (records::Attestation& row : rows) bundle.attestations.push_back({std::move(row)});
  records::SignedFamily signed_family;
  signed_family.family = std::move(family);
  signed_family.authority_key_id = authority;
  records::SignedCommunity signed_community;
  signed_community.community = std::move(community);
  signed_community.authority_key_id = authority;
  bundle.roster_records.emplace_back(std::move(signed_family));
  bundle.roster_records.emplace_back(std::move(signed_community));
  bundle.authorizations = std::move(authorizations);
  bundle.produced_at = ceremony_instant_text(inputs.produced_at);
  return bundle;
}

}  // namespace fenra::federation::genesis
