/*
 * Derives the self-encryption public keys and answers key-exchange handshakes from one 32-byte
 * Ed25519 seed held in blob storage. Each call loads the seed afresh, derives what it needs and
 * keeps nothing between calls. Parse, derivation and exchange errors handled here are turned into
 * invalid-key KeyringErrors with a prefix naming the step that failed.
 */
#include "fenra/keyring/self_enc_custody.hpp"

#include <fmt/format.h>

#include <span>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/keyring/error.hpp"
#include "file_util.hpp"

namespace fenra::keyring {
namespace {

// The seed from the storage, checked and copied; the loaded bytes are wiped either way.
crypto::SecretBytes<32> load_seed(const SecureBlobStorage& storage) {
  Bytes loaded = storage.load_blob(kSealedEd25519SeedBlob);
  detail::WipeOnExit wipe(loaded);
  if (loaded.size() != 32) {
    throw KeyringError::invalid_key(
        fmt::format("sealed Ed25519 seed is {} bytes, expected {}", loaded.size(), 32));
  }
  return crypto::SecretBytes<32>(std::span<const std::uint8_t>(loaded).first<32>());
}

// Expands the seed into the X25519 and ML-KEM-768 keys together, and translates the crypto
// library's exception so that both callers deal with KeyringError.
crypto::SelfEncKeys derive_keys(const crypto::SecretBytes<32>& seed) {
  try {
    return crypto::derive_self_enc_keys(seed.bytes());
  } catch (const crypto::CryptoError& e) {
    throw KeyringError::invalid_key(std::string("ML-KEM-768 derive: ") + e.what());
  }
}

}  // namespace

// The result is a function of the stored seed alone, so it changes only when that seed is
// replaced.
crypto::SelfEncPublicKeysB64 custody_self_enc_pubkeys(const SecureBlobStorage& storage) {
  const crypto::SecretBytes<32> seed = load_seed(storage);
  const crypto::SelfEncKeys keys = derive_keys(seed);  // private halves wiped on destruction
  return {base::base64_encode(keys.x25519_public),
          base::base64_encode(keys.ml_kem_encapsulation_key)};
}

// The text is parsed twice: loosely here to read the algorithm, then by the strict decoder of that
// algorithm. The JSON checks come before the seed is loaded, so a malformed message never brings
// the secret into memory.
crypto::SessionKey kex_respond(const SecureBlobStorage& storage, std::string_view handshake_json) {
  base::json::Value message;
  try {
    message = base::json::parse(handshake_json);
  } catch (const base::json::ParseError& e) {
    throw KeyringError::invalid_key(std::string("handshake JSON: ") + e.what());
  }
  // A message that is no object, lacks the field or holds a non-string there, such as
  // {"algorithm": 5}, gets the same error.
  const base::json::Value* algorithm_value =
      message.is_object() ? message.find("algorithm") : nullptr;
  if (algorithm_value == nullptr || !algorithm_value->is_string()) {
    throw KeyringError::invalid_key("handshake missing `algorithm`");
  }
  const std::string algorithm = algorithm_value->as_string();

  // Loaded before the algorithm is compared, so with no usable seed the storage error is reported
  // even for an unsupported algorithm.
  const crypto::SecretBytes<32> seed = load_seed(storage);
  const crypto::X25519PrivateKey x25519_private =
      crypto::derive_self_enc_x25519_private(seed.bytes());
  try {
    // The classical branch needs the X25519 private key alone and skips the ML-KEM derivation.
    if (algorithm == crypto::kClassicalKexAlgorithm) {
      crypto::ClassicalHandshakeMsg classical;
      // The decoder's parse error is caught right here, so its message names the handshake kind;
      // the outer catch deals with KexError from the exchange itself.
      try {
        classical = crypto::decode_classical_handshake_json(handshake_json);
      } catch (const base::json::ParseError& e) {
        throw KeyringError::invalid_key(std::string("classical handshake: ") + e.what());
      }
      return crypto::kex_respond_classical(x25519_private.bytes(), classical);
    }
    if (algorithm == crypto::kHybridKexAlgorithm) {
      crypto::HybridHandshakeMsg hybrid;
      try {
        hybrid = crypto::decode_hybrid_handshake_json(handshake_json);
      } catch (const base::json::ParseError& e) {
        throw KeyringError::invalid_key(std::string("hybrid handshake: ") + e.what());
      }
      // The encapsulation key always comes from the same seed as the decapsulation seed.
      const crypto::SelfEncKeys keys = derive_keys(seed);
      return crypto::kex_respond_hybrid(x25519_private.bytes(), keys.ml_kem_seed.bytes(),
                                        keys.ml_kem_encapsulation_key, hybrid);
    }
  } catch (const crypto::KexError& e) {
    throw KeyringError::invalid_key(std::string("KEX respond: ") + e.what());
  }
  throw KeyringError::invalid_key(fmt::format("unsupported KEX algorithm `{}`", algorithm));
}

}  // namespace fenra::keyring
