/*
 * Registers one public key in the trace store and reports the outcome as compact JSON text. What
 * the store returns picks the status: nothing means the key was registered, text equal to the
 * submitted key means a repeat, and different text means a collision. A store failure is thrown as
 * base::Error, while a collision comes back as an ordinary result, so callers must read the
 * status.
 */
#include "fenra/engine/trace/public_key_registration.hpp"

#include <span>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/engine/trace/trace_store.hpp"

namespace fenra::engine::trace {

std::string register_public_key(const EngineParts& parts, const PublicKeyRegistration& key) {
  const std::optional<std::string> stored = [&] {
    try {
      return trace_records_of(parts)->register_accord_public_key(
          key.signature_key_id, key.public_key_b64, key.algorithm, key.description,
          key.expires_at, key.added_by);
    } catch (const store::StoreError& error) {
      // StoreError alone is translated; other exceptions pass through unchanged.
      throw base::Error(std::string("register: ") + error.what());
    }
  }();
  base::json::Object out;
  if (!stored) {
    out.push_back("status", base::json::Value("registered"));
    out.push_back("key_id", base::json::Value(key.signature_key_id));
  } else if (*stored == key.public_key_b64) {
    out.push_back("status", base::json::Value("already_registered"));
    out.push_back("key_id", base::json::Value(key.signature_key_id));
  } else {
    // Texts are compared, not keys: the same key written with and without padding collides.
    const auto digest = crypto::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(stored->data()), stored->size()));
    out.push_back("status", base::json::Value("rotation_collision"));
    out.push_back("key_id", base::json::Value(key.signature_key_id));
    // The digest covers the stored base64 characters, not the decoded key bytes, so a caller must
    // hash the same text to compare.
    out.push_back("existing_key_sha256_of_pubkey_base64_text",
                  base::json::Value(base::hex_encode(digest)));
  }
  return base::json::write_compact(base::json::Value(std::move(out)));
}

}  // namespace fenra::engine::trace
