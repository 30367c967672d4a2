/*
 * Defines the errors for chunk and key lookups. The named factories build the display message for
 * base::Error and keep the bare value as detail_, from which debug_text renders a structured form.
 */
#include "fenra/records/store_lookup_errors.hpp"

#include <utility>

#include "fenra/records/debug_writer.hpp"

namespace fenra::records {

ChunkStoreError::ChunkStoreError(Kind kind, std::string display, std::string detail)
    : base::Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}

ChunkStoreError ChunkStoreError::mismatch(std::string chunk_sha) {
  // Braced initialisers are evaluated left to right, so the message is built before chunk_sha is
  // moved from. The other factories here rely on the same order; a plain function call would not
  // guarantee it.
  return {Kind::Mismatch, "chunk mismatch: chunk_sha=" + chunk_sha, std::move(chunk_sha)};
}

ChunkStoreError ChunkStoreError::backend(std::string text) {
  return {Kind::Backend, "backend: " + text, std::move(text)};
}

std::string ChunkStoreError::debug_text(bool alternate) const {
  const debug_detail::DebugWriter d(alternate);
  // Mismatch prints with a named field, Backend as a positional tuple.
  if (kind_ == Kind::Mismatch) return d.structure("Mismatch", {{"chunk_sha", d.text(detail_)}});
  return d.tuple("Backend", {d.text(detail_)});
}

KeyLookupError::KeyLookupError(Kind kind, std::string display, std::string detail)
    : base::Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}

KeyLookupError KeyLookupError::key_id_not_found(std::string key_id) {
  return {Kind::KeyIdNotFound, "key_id not found: " + key_id, std::move(key_id)};
}

KeyLookupError KeyLookupError::backend(std::string text) {
  return {Kind::Backend, "backend: " + text, std::move(text)};
}

std::string KeyLookupError::debug_text(bool alternate) const {
  const debug_detail::DebugWriter d(alternate);
  return d.tuple(kind_ == Kind::KeyIdNotFound ? "KeyIdNotFound" : "Backend", {d.text(detail_)});
}

}  // namespace fenra::records
