#pragma once

// The state of a genesis ceremony as it travels between the holders' signing steps: the inputs
// the holders agreed on and the partial signatures collected so far. Which items exist and which
// are ready is never stored; it is recomputed from these two. Here: the state, its one JSON form,
// and the pure reads that turn the holders' partials into the signatures of the records the
// genesis bundle carries. Every read is pure and leaves the state untouched; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/genesis/ceremony_error.hpp"
#include "fenra/federation/trust_root/root_charter.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::federation::genesis {

struct ServeNodeInput {
  std::string key_id;
  std::string identity_type;
  std::string pubkey_ed25519_base64;
  std::string pubkey_ml_dsa_65_base64;
  std::vector<std::string> capability_roles;
  base::json::Value registration_envelope;  // a JSON object
  std::optional<base::json::Value> attestation_evidence;

  bool operator==(const ServeNodeInput&) const = default;
};

struct CommunityInput {
  std::string community_key_id;
  std::string community_name;
  std::string consensus_protocol;
  base::json::Value policy_blob;

  bool operator==(const CommunityInput&) const = default;
};

struct CeremonyInputs {
  std::string family_key_id;
  std::string consensus_protocol;
  std::vector<records::SignedKeyRecord> holders;  // ceremony order; the first attests every row
  std::vector<ServeNodeInput> serve_nodes;
  std::vector<trust_root::CommittedKey> successor_keys;
  std::map<std::string, trust_root::CommittedKey> recovery_keys;  // by holder key id
  std::string scope;
  CommunityInput community;
  base::Instant produced_at;  // whole microseconds

  bool operator==(const CeremonyInputs&) const = default;
};

// One holder's signature over one item.
struct Partial {
  std::string item;
  std::string holder_key_id;
  std::string signature_classical;  // Ed25519, base64
  std::string signature_pqc;        // ML-DSA-65, base64

  bool operator==(const Partial&) const = default;
};

struct CeremonyState {
  std::uint32_t version = static_cast<std::uint32_t>(kCeremonyStateVersion);
  CeremonyInputs inputs;
  // Item name -> holder key id -> that holder's partial; at most one per holder per item.
  std::map<std::string, std::map<std::string, Partial>> partials;

  bool operator==(const CeremonyState&) const = default;
};

// Reads the JSON form: a fault is ceremony_inputs_invalid "ceremony state: {reader's error}", a
// version other than 1 ceremony_state_version. Throws CeremonyError.
CeremonyState load_ceremony_state(std::string_view text);
// The JSON form, compact, members in declaration order, map keys ascending.
std::string ceremony_state_json(const CeremonyState& state);

// Holder order everywhere below is the order of the input holders, never that of the maps.
// {item: the key ids of the holders without a partial for it}.
ceremony_error::Owed owed_for_item(const CeremonyState& state, std::string_view item);
bool item_complete(const CeremonyState& state, std::string_view item);
std::vector<Partial> item_partials(const CeremonyState& state, std::string_view item);
// Throws CeremonyError incomplete with owed_for_item when nobody signed the item.
Partial first_partial(const CeremonyState& state, std::string_view item);
// The partials after the first, as co-signatures.
std::vector<records::ScrubSig> cosigner_signatures(const CeremonyState& state,
                                                   std::string_view item);

// The row with the partials of item "row:{attestation_id}" placed: its content hash over the
// envelope's RFC 8785 bytes, the first partial as its own signatures, the others as co-scrubs.
// Throws CeremonyError.
records::Attestation signed_row(const CeremonyState& state, records::Attestation row);
// Each record with the partials of item "record:{key_id}" placed the same way.
std::vector<records::SignedKeyRecord> signed_serve_node_records(
    const CeremonyState& state, std::vector<records::SignedKeyRecord> records);

// The bundle of version 3: the input holders, the given serve nodes, the rows followed by the
// family and community records (authority the first holder, scrub signatures empty), the given
// authorizations, stamped with the inputs' instant.
records::GenesisBundle assemble_genesis_bundle(
    const CeremonyState& state, std::vector<records::SignedKeyRecord> serve_nodes,
    std::vector<records::Attestation> rows, records::Family family, records::Community community,
    std::vector<records::GenesisAuthorization> authorizations);

// The bundle's `produced_at` text: UTC, "+00:00", no fraction on a whole second, 3 digits on a
// whole millisecond, 6 otherwise.
std::string ceremony_instant_text(base::Instant at);

}  // namespace fenra::federation::genesis
