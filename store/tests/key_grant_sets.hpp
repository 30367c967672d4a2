#pragma once

// The admitted key grant sets the killed-writer tests write and count: set k is the member
// grants of epoch k of the community "c1" minted by "minter", and the at-rest grants of the blob
// key_grant_blob(k), key_grant_wraps v2 wraps each.

#include <cstdint>
#include <string>
#include <vector>

#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::store::test {

inline constexpr int kKeyGrantWraps = 64;

inline federation::BlobHash key_grant_blob(int k) {
  const std::string text = "sealed blob " + std::to_string(k);
  return crypto::sha256(federation::BlobBytes(text.begin(), text.end()));
}

inline std::vector<federation::AtRestGrant> key_grant_wraps(int k) {
  std::vector<federation::AtRestGrant> wraps;
  for (int i = 0; i < kKeyGrantWraps; ++i) {
    // A wrapped key of a realistic size, so a set's transaction takes real time.
    wraps.push_back({"device-" + std::to_string(i), "x25519_mlkem768_aes256_gcm_hkdf_sha256",
                     std::string(1500, static_cast<char>('a' + (k + i) % 26))});
  }
  return wraps;
}

inline void write_key_grant_sets(const federation::BlobStorage& blobs, int k) {
  const std::vector<federation::AtRestGrant> wraps = key_grant_wraps(k);
  blobs.community_dek_put_member_grants("c1", "minter", static_cast<std::uint64_t>(k), wraps);
  blobs.put_at_rest_grants(key_grant_blob(k), wraps, "self");
}

}  // namespace fenra::store::test
