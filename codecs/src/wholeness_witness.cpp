/*
 * Reads witness input and writes a verdict as JSON. A consistent or divergent verdict is a quoted
 * word, while an equivocation is an object with a list of proofs, each first copied into a
 * ProofView whose field table drives the output.
 */
#include "fenra/codecs/wholeness_witness.hpp"

#include <span>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace {

// One proof as written: the roots as text, the members in the order the host reads them.
struct ProofView {
  std::vector<std::string> claim_namespaces;
  std::uint64_t epoch_id = 0;
  std::string peer_id;
  std::string root_a;
  std::string root_b;
};

std::string root_hex(const records::MerkleRoot& root) {
  return base::hex_encode(std::span<const std::uint8_t>(root.data(), root.size()));
}

}  // namespace

// Stands outside the unnamed namespace because a specialization must be declared in a namespace
// that encloses its template.
template <>
inline constexpr auto fields<ProofView> = table<ProofView>(
    "EquivocationProof", required("claim_namespaces", &ProofView::claim_namespaces),
    required("epoch_id", &ProofView::epoch_id), required("peer_id", &ProofView::peer_id),
    required("root_a", &ProofView::root_a), required("root_b", &ProofView::root_b));

WitnessWire read_witness_wire_text(std::string_view text) {
  return detail::read_document(text, fields<WitnessWire>, false);
}

std::vector<std::string> read_string_array_text(std::string_view text) {
  base::json::Reader reader(text);
  std::vector<std::string> out;
  reader.begin_array();
  while (reader.next_element()) out.push_back(reader.read_string());
  reader.finish();
  return out;
}

std::string write_witness_verdict(const records::WitnessVerdict& verdict) {
  using Kind = records::WitnessVerdict::Kind;
  if (verdict.kind == Kind::Consistent) return "\"consistent\"";
  if (verdict.kind == Kind::Divergent) return "\"divergent\"";
  // Any kind other than the two above is written as an equivocation, so a new kind needs its own
  // test before this point.
  std::vector<ProofView> proofs;
  proofs.reserve(verdict.equivocations.size());
  for (const records::WitnessEquivocation& proof : verdict.equivocations) {
    // The values are matched to ProofView by position. root_a and root_b have the same type, so
    // reordering them in the struct would compile and swap them.
    proofs.push_back({proof.claim_namespaces, proof.epoch_id, proof.peer_id,
                      root_hex(proof.root_a), root_hex(proof.root_b)});
  }
  std::string out = "{\"equivocation\":";
  detail::write_kind(out, list_of(record(fields<ProofView>)), proofs);
  out += '}';
  return out;
}

}  // namespace fenra::codecs
