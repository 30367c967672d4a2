/*
 * Signs a short message through sign_hybrid with software keys made from fixed seeds, then checks
 * both signatures with the plain verify functions. The helpers build an EngineServices whose local
 * signer is complete, lacks its PQC half, or is null, and the tests run over those three states. A
 * complete signer must give a classical signature over the message and a post-quantum one over the
 * message followed by the classical signature. The other two states must throw, each with its own
 * error kind.
 */
#include "fenra/engine/hybrid_signing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {
namespace {

constexpr std::array<std::uint8_t, 32> kSeed = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
constexpr std::array<std::uint8_t, 32> kPqcSeed = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                                   9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

std::shared_ptr<const keyring::HardwareSigner> classical() {
  return std::make_shared<keyring::Ed25519SoftwareSigner>(
      keyring::Ed25519SoftwareSigner::new_with_seed(kSeed, "fenra-node"));
}

// With with_pqc false the pointer stays null while the PQC key id is still passed, which is the
// state behind the "PQC local not configured" text.
std::shared_ptr<const records::LocalSigner> local_signer(bool with_pqc) {
  std::shared_ptr<const keyring::PqcSigner> pqc;
  if (with_pqc) {
    pqc = std::make_shared<keyring::MlDsa65SoftwareSigner>(
        keyring::MlDsa65SoftwareSigner::from_bytes(kPqcSeed, "fenra-node-pqc"));
  }
  return records::LocalSigner::from_hardware("fenra-node", "fenra-node-pqc", classical(), pqc);
}

// Returns the error text after checking its kind. If sign_hybrid returns normally, the empty
// string makes the caller's comparison fail as well.
std::string sign_error(const EngineServices& services, records::EngineSignError::Kind kind) {
  const std::vector<std::uint8_t> message = {1, 2, 3};
  try {
    sign_hybrid(services, message);
  } catch (const records::EngineSignError& e) {
    EXPECT_EQ(e.kind(), kind);
    return e.what();
  }
  ADD_FAILURE() << "sign_hybrid did not fail";
  return "";
}

TEST(EngineHybridSigning, SignsBothHalvesThePqcHalfBoundOverTheClassicalSignature) {
  const EngineServices services{nullptr, local_signer(true), classical()};
  const std::vector<std::uint8_t> message = {'r', 'o', 'w'};
  const records::HybridSignature signature = sign_hybrid(services, message);

  // The alias differs from the one the signer under test uses; the keys still match because the
  // seed is the same.
  const auto key = keyring::Ed25519SoftwareSigner::new_with_seed(kSeed, "x").public_key();
  ASSERT_EQ(signature.classical.signature.size(), crypto::kEd25519SignatureBytes);
  EXPECT_EQ(signature.classical.public_key, key);
  EXPECT_TRUE(crypto::ed25519_verify(key, message, signature.classical.signature));

  std::vector<std::uint8_t> bound = message;
  bound.insert(bound.end(), signature.classical.signature.begin(),
               signature.classical.signature.end());
  // This has to be an ASSERT: the fixed-extent span below requires exactly this many bytes, and a
  // shorter key would be read past its end.
  ASSERT_EQ(signature.pqc.public_key.size(), crypto::kMlDsa65VerifyingKeyBytes);
  const std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes> pqc_key(
      signature.pqc.public_key.data(), crypto::kMlDsa65VerifyingKeyBytes);
  EXPECT_TRUE(crypto::mldsa65_verify(pqc_key, bound, signature.pqc.signature));
  // Failing over the bare message shows that the classical signature is part of what the
  // post-quantum key signed.
  EXPECT_FALSE(crypto::mldsa65_verify(pqc_key, message, signature.pqc.signature));
}

TEST(EngineHybridSigning, NeverFallsBackToOneSignature) {
  // An engine built from shared parts still has its classical signer, but cannot sign hybrid.
  const EngineServices shared{nullptr, nullptr, classical()};
  EXPECT_EQ(sign_error(shared, records::EngineSignError::Kind::LocalSignerUnavailable),
            "Engine has no LocalSigner \u2014 sign_hybrid requires construction via with_signer / "
            "with_signer_arcs, not from_shared. Cohabitation consumers can rebuild a LocalSigner "
            "from DeRevuvo::keyring_signer().");

  const EngineServices classical_only{nullptr, local_signer(false), classical()};
  // The local signer exists here, so the kind is LocalSigner and not LocalSignerUnavailable.
  EXPECT_EQ(sign_error(classical_only, records::EngineSignError::Kind::LocalSigner),
            "PQC local not configured (set pqc_key_id + pqc_key_path)");
}

}  // namespace
}  // namespace fenra::engine
