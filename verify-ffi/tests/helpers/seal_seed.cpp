// Seals a fixed 32-byte Ed25519 seed as "ed25519.seed" in the secure blob storage of alias
// "federation-user" in the given directory, as the step before identity creation does.
// Usage: verify_ffi_seal_seed DIR

#include <array>
#include <cstdio>
#include <filesystem>

#include "fenra/keyring/secure_blob_storage.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::remove_all(argv[1]);
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 7);
  fenra::keyring::create_secure_blob_storage("federation-user", argv[1])
      ->store_blob("ed25519.seed", seed);
  return 0;
}
