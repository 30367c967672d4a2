#pragma once

// The named-key derivation: a key read by name from a key store, stretched by HKDF-SHA256
// (RFC 5869) under a context label. The same key bytes and context always give the same key.
//
// Threads: a pure function over a store that is safe to read from any thread.

#include <cstddef>
#include <span>
#include <string_view>

#include "fenra/keyring/types.hpp"

namespace fenra::keyring {

class SecureBlobStorage;

// The key stored under `name` in `source` (through load_blob) as HKDF input keying material,
// with the named-key salt and `context` as info, expanded to `length` bytes. A failure of the
// source passes as its KeyringError; the copy of the stored key is wiped before returning.
Bytes derive_symmetric_key(const SecureBlobStorage& source, std::string_view name,
                           std::span<const std::uint8_t> context, std::size_t length = 32);

}  // namespace fenra::keyring
