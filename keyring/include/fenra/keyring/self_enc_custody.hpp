#pragma once

// The node's self-encryption keys where its Ed25519 seed is held: the seed is loaded from the
// secure blob storage ("ed25519.seed"), the keys are derived (fenra/crypto/self_enc.hpp), and
// only public keys or a session key leave; every copy of the seed and every private half is
// wiped before return, on the error paths too. No state; any thread (the storage answers for
// its own locking).

#include <string_view>

#include "fenra/crypto/kex.hpp"
#include "fenra/crypto/self_enc.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"

namespace fenra::keyring {

inline constexpr std::string_view kSealedEd25519SeedBlob = "ed25519.seed";

// Both public halves in base64. The storage's errors unchanged; InvalidKey "sealed Ed25519
// seed is {n} bytes, expected 32"; InvalidKey "ML-KEM-768 derive: {CryptoError}".
crypto::SelfEncPublicKeysB64 custody_self_enc_pubkeys(const SecureBlobStorage& storage);

// Answers a handshake (JSON text) addressed to the published keys with the session key.
// Accepts the hybrid and the classical algorithm. Throws KeyringError InvalidKey, checked in
// this order: "handshake JSON: {parser}", "handshake missing `algorithm`" (before the storage
// is touched); then the seed as custody_self_enc_pubkeys; then "classical handshake: {decoder}"
// / "hybrid handshake: {decoder}" / "ML-KEM-768 derive: {}" / "unsupported KEX algorithm
// `{text}`"; "KEX respond: {KexError}".
crypto::SessionKey kex_respond(const SecureBlobStorage& storage, std::string_view handshake_json);

}  // namespace fenra::keyring
