/*
 * Writes tree heads, consistency proofs and inclusion bundles as JSON text. The writers append to
 * one string in a fixed member order, and take the signature parts ready-made from the tree head
 * record encoders. The inclusion bundle alone is parsed again and written with sorted members.
 */
#include "fenra/engine/audit/tree_head_json.hpp"

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/audit/tree_head_records.hpp"

namespace fenra::engine::audit {

namespace {

// Bytes become an array of decimal numbers, not a string: 0 and 255 give [0,255], and an empty
// span gives [].
void write_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
}

// The last character decides on the comma, so the opening brace must already be in `out`; on an
// empty string back() is undefined. Values end in a quote, a digit or a closing bracket, so none
// is taken for an opening brace.
void write_key(std::string& out, std::string_view key) {
  if (out.back() != '{') out.push_back(',');
  base::json::write_string(key, out);
  out.push_back(':');
}

}  // namespace

// Appends to `out` and leaves its earlier text alone, which lets the inclusion bundle embed a head
// directly after its key.
void write_signed_tree_head(const SignedTreeHead& head, std::string& out) {
  out.push_back('{');
  write_key(out, "log_id");
  base::json::write_string(head.log_id, out);
  write_key(out, "tree_size");
  out += std::to_string(head.tree_size);
  write_key(out, "root_hash");
  write_bytes(out, head.root_hash);
  write_key(out, "timestamp");
  base::json::write_string(base::format_rfc3339(head.timestamp), out);
  write_key(out, "signature");
  out += encode_hybrid_signature(head.signature);
  write_key(out, "witness_signatures");
  out += encode_witness_signatures(head.witness_signatures);
  out.push_back('}');
}

std::string write_signed_tree_head(const SignedTreeHead& head) {
  std::string out;
  write_signed_tree_head(head, out);
  return out;
}

std::string write_consistency_proof(const ConsistencyProof& proof) {
  std::string out = "{";
  write_key(out, "old_tree_size");
  out += std::to_string(proof.old_tree_size);
  write_key(out, "new_tree_size");
  out += std::to_string(proof.new_tree_size);
  write_key(out, "proof_hashes");
  out.push_back('[');
  // Equal tree sizes come with no hashes, and the loop then leaves an empty array instead of
  // dropping the member.
  for (std::size_t i = 0; i < proof.proof_hashes.size(); ++i) {
    if (i) out.push_back(',');
    write_bytes(out, proof.proof_hashes[i]);
  }
  out += "]}";
  return out;
}

std::string write_inclusion_bundle(const SignedTreeHead& head, const MerkleProof& proof,
                                   std::span<const std::uint8_t> leaf_canonical_bytes) {
  // Written in declared order first, then re-read as a generic value so that one sorted writer
  // orders every level the same way.
  std::string text = "{";
  write_key(text, "sth");
  write_signed_tree_head(head, text);
  write_key(text, "merkle_proof");
  text.push_back('{');
  write_key(text, "entry_index");
  text += std::to_string(proof.entry_index);
  write_key(text, "leaf_hash");
  write_bytes(text, proof.leaf_hash);
  write_key(text, "siblings");
  text.push_back('[');
  for (std::size_t i = 0; i < proof.siblings.size(); ++i) {
    if (i) text.push_back(',');
    // Each sibling is a pair of a boolean and its hash, for example [true,[1,2,...]]. Array order
    // survives the later sorting, which concerns object members only.
    text += proof.siblings[i].first ? "[true," : "[false,";
    write_bytes(text, proof.siblings[i].second);
    text.push_back(']');
  }
  text.push_back(']');
  write_key(text, "root");
  write_bytes(text, proof.root);
  text.push_back('}');
  write_key(text, "leaf_canonical_bytes");
  // The leaf bytes go out as base64 text, unlike the hashes, which are number arrays.
  base::json::write_string(base::base64_encode(leaf_canonical_bytes), text);
  text.push_back('}');
  return base::json::write_compact_sorted(base::json::parse(text));
}

}  // namespace fenra::engine::audit
