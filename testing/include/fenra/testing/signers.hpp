#pragma once

// Software signers from fixed seeds, for tests that sign as a node, an owner or a stranger. The
// signer loads its seeds from files, as the node's does: they pass through a folder of the test's
// own that is removed once the signer has read them. Include it from tests that link the records
// library.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fenra/records/local_signer.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::test_support {

using Seed = std::array<std::uint8_t, 32>;

// Thirty-two bytes of `fill`.
inline Seed filled_seed(std::uint8_t fill) {
  Seed seed{};
  seed.fill(fill);
  return seed;
}

// The LocalSigner `alias` over the Ed25519 seed `ed25519` and, when given, the ML-DSA-65 seed
// `ml_dsa_65` under the alias "<alias>-pqc"; classical only without it.
inline std::shared_ptr<const records::LocalSigner> local_signer(
    const std::string& alias, const Seed& ed25519, const std::optional<Seed>& ml_dsa_65) {
  const TempDir seeds("fenra-test-signer-");
  const std::filesystem::path ed_path = seeds.write("ed25519.seed", ed25519);
  std::optional<std::string> pqc_alias;
  std::optional<std::filesystem::path> pqc_path;
  if (ml_dsa_65) {
    pqc_alias = alias + "-pqc";
    pqc_path = seeds.write("mldsa.seed", *ml_dsa_65);
  }
  return records::LocalSigner::load(alias, ed_path, pqc_alias, pqc_path);
}

// The same from one seed byte: the Ed25519 seed all `seed_byte`, the ML-DSA-65 seed (none when
// `with_pqc` is false) all `seed_byte + 1`.
inline std::shared_ptr<const records::LocalSigner> local_signer(const std::string& alias,
                                                                std::uint8_t seed_byte,
                                                                bool with_pqc = true) {
  return local_signer(alias, filled_seed(seed_byte),
                      with_pqc ? std::optional<Seed>(filled_seed(seed_byte + 1)) : std::nullopt);
}

}  // namespace fenra::test_support
