#pragma once

// The process's one in-memory store of secrets master-key bytes, shared by every engine and
// backend of the process. It holds the bytes of keys this process generated, was given or
// derived from hardware, and nothing else; they are never written to a database or a file, so
// a restart empties it.
//
// Threads: one process-wide mutex guards the map, held only for the map operation itself.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fenra::engine::secrets {

using MasterKeyBytes = std::array<std::uint8_t, 32>;

// A copy of the bytes held under `key_ref`, or none.
std::optional<MasterKeyBytes> lookup_software_key(std::string_view key_ref);
// Puts the bytes under `key_ref`, zeroing any bytes held there before.
void store_software_key(std::string_view key_ref, const MasterKeyBytes& bytes);
// Removes and zeroes the bytes under `key_ref`; nothing when absent.
void forget_software_key(std::string_view key_ref);

}  // namespace fenra::engine::secrets
