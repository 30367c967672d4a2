#pragma once

// A software LocalSigner for blob tests: an Ed25519 seed of `seed_byte` repeated and, when
// asked, an ML-DSA-65 seed of `seed_byte + 1` (the shared test signer).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/testing/signers.hpp"

namespace fenra::federation::blob_test {

inline std::shared_ptr<const records::LocalSigner> make_signer(const std::string& label,
                                                               std::uint8_t seed_byte,
                                                               bool with_pqc = true) {
  return test_support::local_signer(label, seed_byte, with_pqc);
}

inline std::string key_id_of(const records::LocalSigner& signer) {
  return records::format_key_id(signer.key_id(), std::span(signer.public_key()));
}

}  // namespace fenra::federation::blob_test
