#pragma once

// The small description of a sealed blob (a file name, a media format, a codec) sealed under the
// blob's own data key and bound to its address, so that exactly the viewers who may read the
// blob can read what it is, and a description moved onto another blob opens for nobody. Nothing
// is stored: the caller carries the sealed bytes in the pointer it writes.
//
// Blocking: runs on the caller's thread over the engine's backend; no lock of its own.

#include <cstddef>
#include <optional>
#include <string_view>

#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/federation/at_rest/envelope.hpp"

namespace fenra::engine {

inline constexpr std::size_t kDescriptorPlaintextCap = 4060;
// The envelope adds its magic, nonce and tag: 36 bytes.
inline constexpr std::size_t kSealedDescriptorCap = kDescriptorPlaintextCap + 36;

// Seals `plaintext` for the blob at `sha256` under its key as `key_id` resolves it, with a fresh
// nonce; answers the at-rest envelope's bytes. In order: the minter sentinel (backend); a
// plaintext over the cap (invalid argument, before anything is read); the key's resolution
// (at_rest::descriptor_dek_for_blob: not held, not granted, a plaintext-tier row); the seal
// (backend "at-rest cascade crypto: ...").
federation::BlobBytes seal_blob_descriptor(const AdoptEngine& engine,
                                           const federation::BlobHash& sha256,
                                           std::string_view key_id,
                                           federation::at_rest::ByteView plaintext);

// Opens a sealed description of the blob at `sha256` as `viewer`. The viewer is authorized on the
// blob (its key resolved) and the blob itself read under `aad` before the sealed bytes are even
// parsed, so a stranger learns not granted whatever they hold. In order: the minter sentinel;
// sealed bytes over the cap (invalid argument); the key's resolution; the blob's read (a range
// of its first byte, or the whole blob when it has none), its refusals unchanged; bytes that are
// no envelope (invalid argument "sealed descriptor is not an at-rest envelope: ..."); a seal that
// does not open under this blob's address (seal did not open, naming the blob).
federation::BlobBytes open_blob_descriptor(const AdoptEngine& engine,
                                           const federation::BlobHash& sha256,
                                           std::string_view viewer,
                                           federation::at_rest::ByteView sealed,
                                           const std::optional<federation::BlobBytes>& aad);

}  // namespace fenra::engine
