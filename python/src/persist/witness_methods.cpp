/*
 * Carries wholeness witnesses between the Python caller's JSON and base64 texts and the federation
 * directory held by the engine handle. Admission decodes the witness, its root and the optional
 * leaves first, so input that does not decode is refused before the directory is reached. It then
 * stores the witness and classifies the peer's stored ones. Comparison and listing share the same
 * directory and answer JSON text. No state is kept here between calls.
 */
#include "persist/witness_methods.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/wholeness_witness.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/wholeness_witnesses.hpp"
#include "fenra/federation/witness_equivocations.hpp"
#include "persist/engine_store.hpp"
#include "persist/group_methods.hpp"

namespace fenra::codecs {

// The specialization has to stand before list_witness_equivocations_json names fields<> for this
// record, since a template may not be specialized after a use that would instantiate it. The
// strings are the JSON keys and each is paired with its member pointer, so renaming a member
// leaves the wire text alone while editing a string changes it.
template <>
inline constexpr auto fields<federation::WitnessEquivocationRecord> =
    table<federation::WitnessEquivocationRecord>(
        "WitnessEquivocationRecord",
        required("peer_id", &federation::WitnessEquivocationRecord::peer_id),
        required("epoch_id", &federation::WitnessEquivocationRecord::epoch_id),
        required("claim_namespaces", &federation::WitnessEquivocationRecord::claim_namespaces),
        required("root_a", &federation::WitnessEquivocationRecord::root_a),
        required("root_b", &federation::WitnessEquivocationRecord::root_b),
        required("witnesses", &federation::WitnessEquivocationRecord::witnesses),
        optional_null("hard_case", &federation::WitnessEquivocationRecord::hard_case));

}  // namespace fenra::codecs

namespace fenra::py::persist_engine {

namespace {

// The caller's own input that does not decode is a ValueError "{prefix}{reader's text}"
// (or_invalid): nothing has touched the store yet.
std::shared_ptr<const federation::FederationDirectory> directory_of(engine::EngineHandle& h) {
  return engine_store(h).services.directory;
}

}  // namespace

std::string put_wholeness_witness_json(engine::EngineHandle& h, const std::string& witness_json,
                                       const std::string& sig_ed25519_b64,
                                       const std::string& sig_mldsa65_b64,
                                       const std::string& ed25519_pubkey_b64,
                                       const std::string& mldsa65_pubkey_b64,
                                       const std::optional<std::string>& leaves_b64_json) {
  const codecs::WitnessWire wire = or_invalid(
      "witness_json deserialize: ", [&] { return codecs::read_witness_wire_text(witness_json); });
  records::WholenessWitness witness;
  // The root decodes before anything else is looked at: a malformed one outranks every other
  // refusal of the gate.
  witness.merkle_root = federation::rules::parse_witness_root(wire.merkle_root_hex);
  witness.peer_id = wire.peer_id;
  witness.claim_namespaces = wire.claim_namespaces;
  witness.epoch_id = wire.epoch_id;
  witness.observed_at_unix_ms = wire.observed_at_unix_ms;
  witness.leaf_count = wire.leaf_count;
  witness.witness_version = wire.witness_version;

  // Stays unset when the caller passes no leaves. A JSON text of [] instead gives an engaged but
  // empty list, so the directory can tell "not supplied" from "supplied, none".
  std::optional<std::vector<std::vector<std::uint8_t>>> leaves;
  if (leaves_b64_json) {
    const std::vector<std::string> texts =
        or_invalid("leaf_bytes_b64_json deserialize: ",
                   [&] { return codecs::read_string_array_text(*leaves_b64_json); });
    leaves.emplace();
    leaves->reserve(texts.size());
    for (const std::string& text : texts) {
      // Each leaf is decoded on its own and in order, and the first that fails ends the call
      // before anything is stored.
      leaves->push_back(or_invalid("leaf base64 decode: ", [&] { return base::base64_decode(text); }));
    }
  }

  // One pointer serves both calls below, so the check reads the same directory that the put wrote
  // to. If the put throws, no check is made.
  const auto directory = directory_of(h);
  directory->put_wholeness_witness(witness, sig_ed25519_b64, sig_mldsa65_b64, wire.pqc_key_id,
                                   ed25519_pubkey_b64, mldsa65_pubkey_b64, leaves);
  // After the commit, outside its transaction: one emitted_at for every marker of this call.
  const records::WitnessVerdict verdict =
      directory->check_witness_equivocation(witness.peer_id, base::Instant::now());
  // The verdict is already JSON text and goes in without quotes, as a nested object rather than a
  // string.
  return "{\"admitted\":true,\"verdict\":" + codecs::write_witness_verdict(verdict) + "}";
}

std::string compare_wholeness_witnesses_json(engine::EngineHandle& h,
                                             const std::optional<std::string>& peer_ids_json) {
  std::optional<std::vector<std::string>> peer_ids;
  if (peer_ids_json) {
    // An absent argument leaves the list unset, which asks for every peer; a JSON [] arrives as an
    // engaged empty list and is passed on as such.
    peer_ids = or_invalid("peer_ids_json deserialize: ",
                          [&] { return codecs::read_string_array_text(*peer_ids_json); });
  }
  return codecs::write_witness_verdict(directory_of(h)->compare_wholeness_witnesses(peer_ids));
}

std::string list_witness_equivocations_json(engine::EngineHandle& h, const std::string& peer_id) {
  const std::vector<federation::WitnessEquivocationRecord> records =
      directory_of(h)->list_witness_equivocations(peer_id);
  std::string out;
  codecs::detail::write_kind(
      out, codecs::list_of(codecs::record(codecs::fields<federation::WitnessEquivocationRecord>)),
      records);
  return out;
}

}  // namespace fenra::py::persist_engine
