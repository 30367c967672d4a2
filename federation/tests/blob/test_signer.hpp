#pragma once

// A software LocalSigner for blob tests: an Ed25519 seed of `seed_byte` repeated and, when
// asked, an ML-DSA-65 seed of `seed_byte + 1` (the shared test signer).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/attestation.hpp"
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

// `row` carries the content hash of `canonical` and both halves of `signer`'s hybrid signature
// over it: Ed25519 over the bytes, ML-DSA-65 over the bytes followed by the Ed25519 signature.
inline void expect_hybrid_signed(const records::LocalSigner& signer, std::string_view canonical,
                                 const records::Attestation& row) {
  const std::span<const std::uint8_t> message(
      reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size());
  EXPECT_EQ(row.original_content_hash, base::hex_encode(crypto::sha256(message)));
  const auto classical = base::base64_decode(row.scrub_signature_classical);
  EXPECT_TRUE(crypto::ed25519_verify(signer.public_key(), message, classical));
  ASSERT_TRUE(row.scrub_signature_pqc);
  const auto pqc = base::base64_decode(*row.scrub_signature_pqc);
  const auto pqc_key = base::base64_decode(*signer.local_pqc_public_key_b64());
  std::vector<std::uint8_t> bound(message.begin(), message.end());
  bound.insert(bound.end(), classical.begin(), classical.end());
  EXPECT_TRUE(crypto::mldsa65_verify(
      std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(pqc_key.data(),
                                                                        pqc_key.size()),
      bound, pqc));
}

}  // namespace fenra::federation::blob_test
