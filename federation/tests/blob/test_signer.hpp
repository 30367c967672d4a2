#pragma once

// A software LocalSigner for blob tests: an Ed25519 seed of `seed_byte` repeated and, when
// asked, an ML-DSA-65 seed of `seed_byte + 1`. The seeds pass through a temporary directory that
// is removed once the signer has read them, so a test run leaves nothing behind.

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::federation::blob_test {

inline std::shared_ptr<const records::LocalSigner> make_signer(const std::string& label,
                                                               std::uint8_t seed_byte,
                                                               bool with_pqc = true) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("fenra-blob-signer-" + label + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [](const std::filesystem::path& path, std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 32);
  };
  write(dir / "ed25519.seed", seed_byte);
  write(dir / "mldsa.seed", static_cast<std::uint8_t>(seed_byte + 1));
  auto signer = records::LocalSigner::load(
      label, dir / "ed25519.seed",
      with_pqc ? std::optional<std::string>(label + "-pqc") : std::nullopt,
      with_pqc ? std::optional<std::filesystem::path>(dir / "mldsa.seed") : std::nullopt);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return signer;
}

inline std::string key_id_of(const records::LocalSigner& signer) {
  return records::format_key_id(signer.key_id(), std::span(signer.public_key()));
}

}  // namespace fenra::federation::blob_test
