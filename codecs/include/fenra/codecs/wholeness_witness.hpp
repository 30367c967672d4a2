#pragma once

// The JSON forms of the wholeness witness corpus as the host reads and writes them: the witness
// a peer offers (`WitnessWire`), a stored row, a hard-case event and a classification verdict.
// Every writer is compact with members in table order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/codecs/codec.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/wholeness_witness.hpp"

namespace fenra::codecs {

// A witness as offered for admission: the root still as text (its decoding is the admission's
// first refusal), the version 1 and the ML-DSA-65 key id empty when not given. Members not
// listed are skipped; a member given twice is refused.
struct WitnessWire {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::vector<std::string> claim_namespaces;
  std::string merkle_root_hex;
  std::uint32_t leaf_count = 0;
  std::uint64_t observed_at_unix_ms = 0;
  std::uint16_t witness_version = 1;
  std::string pqc_key_id;
};

template <>
inline constexpr auto fields<WitnessWire> = table<WitnessWire>(
    "WitnessWire", required("peer_id", &WitnessWire::peer_id),
    required("epoch_id", &WitnessWire::epoch_id),
    required("claim_namespaces", &WitnessWire::claim_namespaces),
    required("merkle_root_hex", &WitnessWire::merkle_root_hex),
    required("leaf_count", &WitnessWire::leaf_count),
    required("observed_at_unix_ms", &WitnessWire::observed_at_unix_ms),
    defaulted("witness_version", &WitnessWire::witness_version),
    defaulted("pqc_key_id", &WitnessWire::pqc_key_id));

// A stored row as the host sees it: the root under `merkle_root_hex`, the namespaces as given at
// admission.
template <>
inline constexpr auto fields<records::StoredWitness> = table<records::StoredWitness>(
    "StoredWitness", required("peer_id", &records::StoredWitness::peer_id),
    required("epoch_id", &records::StoredWitness::epoch_id),
    required("claim_namespaces", &records::StoredWitness::claim_namespaces),
    required("merkle_root_hex", &records::StoredWitness::merkle_root),
    required("leaf_count", &records::StoredWitness::leaf_count),
    required("observed_at_unix_ms", &records::StoredWitness::observed_at_unix_ms),
    required("witness_version", &records::StoredWitness::witness_version),
    required("signature", &records::StoredWitness::signature),
    required("signature_ml_dsa_65", &records::StoredWitness::signature_ml_dsa_65),
    required("pqc_key_id", &records::StoredWitness::pqc_key_id));

// A hard-case event; the two key ids left out when the event has none.
template <>
inline constexpr auto fields<records::HardCaseEvent> = table<records::HardCaseEvent>(
    "HardCaseEvent", required("event_id", &records::HardCaseEvent::event_id),
    required("kind", &records::HardCaseEvent::kind),
    optional_omitted("target_key_id", &records::HardCaseEvent::target_key_id),
    optional_omitted("subject_key_id", &records::HardCaseEvent::subject_key_id),
    required("detail", &records::HardCaseEvent::detail),
    required("emitted_at", &records::HardCaseEvent::emitted_at));

// Throws json::ParseError.
WitnessWire read_witness_wire_text(std::string_view text);
// A JSON array of strings, as the witness doors take leaves and peer lists. Throws
// json::ParseError.
std::vector<std::string> read_string_array_text(std::string_view text);

// "consistent" and "divergent" as JSON strings (quotes included); an equivocation as
// {"equivocation":[...]} with each proof's claim_namespaces, epoch_id, peer_id, root_a and
// root_b, the roots as 64 lower-case hexadecimal digits.
std::string write_witness_verdict(const records::WitnessVerdict& verdict);

}  // namespace fenra::codecs
