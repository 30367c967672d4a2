/*
 * Builds the refusals of a storage-contention record and renders each as a stable code and a
 * readable message. The factories fill just the fields their kind uses and leave the rest empty or
 * zero; token() and text() then switch on the kind, so a new kind needs a case in both.
 */
#include "storage_contention_refusal.hpp"

#include <utility>

namespace fenra::engine {

StorageContentionRefusal StorageContentionRefusal::malformed_json(std::string detail) {
  return {Kind::MalformedJson, std::move(detail), {}, 0, 0};
}
StorageContentionRefusal StorageContentionRefusal::invalid(std::string detail) {
  return {Kind::Invalid, std::move(detail), {}, 0, 0};
}
StorageContentionRefusal StorageContentionRefusal::malformed_base64(std::string detail) {
  return {Kind::MalformedBase64, std::move(detail), {}, 0, 0};
}
StorageContentionRefusal StorageContentionRefusal::signature_failed() {
  return {Kind::SignatureFailed, {}, {}, 0, 0};
}
StorageContentionRefusal StorageContentionRefusal::revision_rollback(
    std::string node_id, std::uint64_t installed_revision, std::uint64_t candidate_revision) {
  // Both numbers are 64-bit integers, so the order here matters: installed first, candidate
  // second.
  return {Kind::RevisionRollback, {}, std::move(node_id), installed_revision, candidate_revision};
}

// Returns views of string literals, so the result stays valid after the refusal is gone.
std::string_view StorageContentionRefusal::token() const noexcept {
  switch (kind) {
    case Kind::MalformedJson:
      return "storage_contention_malformed_json";
    case Kind::Invalid:
      return "storage_contention_invalid";
    case Kind::MalformedBase64:
      return "storage_contention_malformed_base64";
    case Kind::SignatureFailed:
      return "storage_contention_signature_failed";
    case Kind::RevisionRollback:
      return "storage_contention_revision_rollback";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "storage_contention_invalid";
}

std::string StorageContentionRefusal::text() const {
  switch (kind) {
    case Kind::MalformedJson:
      return "storage-contention: malformed JSON (" + detail + ")";
    case Kind::Invalid:
      return "storage-contention: structural validation failed (" + detail + ")";
    case Kind::MalformedBase64:
      return "storage-contention: malformed base64 (" + detail + ")";
    case Kind::SignatureFailed:
      return "storage-contention: bound-hybrid signature did not verify (PQC-mandatory)";
    case Kind::RevisionRollback:
      // With candidate 4 and installed 5 it reads "candidate revision 4 does not supersede
      // installed revision 5".
      return "storage-contention: anti-rollback \u2014 candidate revision " +
             std::to_string(candidate_revision) + " does not supersede installed revision " +
             std::to_string(installed_revision) + " for node " + node_id + " (\u00a7Q B3)";
  }
  return {};
}

}  // namespace fenra::engine
