// Prepares the stores the C surface program reads, from another process:
//   SEED_DIR  a fixed Ed25519 seed sealed as "ed25519.seed" for alias "federation-user", as the
//             step before identity creation leaves it;
//   DATA_DIR  the RFC 8032 test-1 seed as the named key "from-another-process" (the blob
//             "named.from-another-process" of the "named_keys" storage).
// Usage: verify_ffi_seal_seed SEED_DIR DATA_DIR

#include <array>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::filesystem::remove_all(argv[1]);
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 7);
  fenra::keyring::create_secure_blob_storage("federation-user", argv[1])
      ->store_blob("ed25519.seed", seed);
  const std::vector<std::uint8_t> named =
      fenra::base::hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  fenra::keyring::create_secure_blob_storage("named_keys", argv[2])
      ->store_blob("named.from-another-process", named);
  return 0;
}
