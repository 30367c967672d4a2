/*
 * Reads and writes GroupSupersedeProof in the forms a caller may hold: a JSON reader, whole text,
 * raw bytes or a parsed value. One field table serves them, so they agree on the members. The
 * optional readers take null to mean no proof and otherwise defer to the plain ones.
 */
#include "fenra/codecs/supersede_proof.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::GroupSupersedeProof;

GroupSupersedeProof read_supersede_proof(json::Reader& reader) {
  return detail::read_record(reader, fields<GroupSupersedeProof>);
}

GroupSupersedeProof read_supersede_proof_text(std::string_view text) {
  return detail::read_document(text, fields<GroupSupersedeProof>, false);
}

// Views the same memory as characters, without a copy, and calls the string_view overload that
// follows.
GroupSupersedeProof read_supersede_proof_bytes(std::span<const std::uint8_t> bytes) {
  return read_supersede_proof_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

GroupSupersedeProof read_supersede_proof_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<GroupSupersedeProof>, true);
}

GroupSupersedeProof read_supersede_proof(const json::Value& value) {
  return detail::read_tree(value, fields<GroupSupersedeProof>);
}

std::optional<GroupSupersedeProof> read_optional_supersede_proof_text(std::string_view text) {
  // The null test comes before the record read, which would otherwise meet null where it expects a
  // proof. finish closes the document on both paths, after a null as after a record.
  json::Reader reader(text);
  std::optional<GroupSupersedeProof> proof;
  if (!reader.take_null()) proof = read_supersede_proof(reader);
  reader.finish();
  return proof;
}

std::optional<GroupSupersedeProof> read_optional_supersede_proof(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  return read_supersede_proof(value);
}

void write_supersede_proof(const GroupSupersedeProof& proof, std::string& out) {
  detail::write_record(fields<GroupSupersedeProof>, proof, out);
}

std::string write_supersede_proof(const GroupSupersedeProof& proof) {
  std::string out;
  write_supersede_proof(proof, out);
  return out;
}

json::Value supersede_proof_value(const GroupSupersedeProof& proof) {
  return detail::record_value(fields<GroupSupersedeProof>, proof);
}

}  // namespace fenra::codecs
