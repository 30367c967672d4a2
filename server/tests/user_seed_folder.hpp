#pragma once

// A user seed folder as the node keeps one ("user" inside a scratch home): software identities
// written as their seed files, each half filled with one byte.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fenra::server::test {

inline void write_seed(const std::filesystem::path& path, std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 32);
}

// A fresh "user" folder under a scratch home named after `name`; remove its parent when done.
inline std::filesystem::path fresh_user_seed_folder(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    (name + "_" + std::to_string(::getpid())) / "user";
  std::filesystem::remove_all(dir.parent_path());
  std::filesystem::create_directories(dir);
  return dir;
}

// The software identity at `alias`: its Ed25519 seed filled with `fill`, its ML-DSA-65 seed with
// the next byte.
inline void put_software_identity(const std::filesystem::path& dir, const std::string& alias,
                                  std::uint8_t fill) {
  write_seed(dir / (alias + ".ed25519.seed"), fill);
  write_seed(dir / (alias + ".mldsa65.seed"), static_cast<std::uint8_t>(fill + 1));
}

}  // namespace fenra::server::test
