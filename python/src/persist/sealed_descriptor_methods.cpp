// The doors over a sealed blob's description: sealed under the blob's own key for a key id that
// may read it, and opened again by a viewer, the blob authenticated first under the caller's
// associated data. Nothing is stored; the texts travel in the pointers callers write.

#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/engine/sealed_descriptor.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

// Standard base64 with canonical padding; a malformed text is an invalid argument
// "{what}: {cause}".
federation::BlobBytes decode_argument(const std::string& text, std::string_view what) {
  try {
    return base::base64_decode(text);
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(what) + ": " + error.what());
  }
}

}  // namespace

std::string seal_descriptor_for_blob(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                                     const std::string& key_id, const std::string& plaintext_b64) {
  const federation::BlobHash sha = parse_sha256_hex(at_rest_sha256_hex);
  const federation::BlobBytes plaintext = decode_argument(plaintext_b64, "plaintext_b64");
  return base::base64_encode(
      engine::seal_blob_descriptor(*adopt_engine_of(h), sha, key_id, plaintext));
}

std::string open_descriptor_for_blob(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                                     const std::string& viewer_key_id,
                                     const std::string& sealed_b64,
                                     const std::optional<std::string>& caller_aad_b64) {
  const federation::BlobHash sha = parse_sha256_hex(at_rest_sha256_hex);
  const federation::BlobBytes sealed = decode_argument(sealed_b64, "sealed_b64");
  const std::optional<federation::BlobBytes> aad = decode_aad_b64(caller_aad_b64);
  return base::base64_encode(
      engine::open_blob_descriptor(*adopt_engine_of(h), sha, viewer_key_id, sealed, aad));
}

}  // namespace fenra::py::persist_engine
