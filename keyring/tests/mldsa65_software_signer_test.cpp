/*
 * Checks that a 32-byte seed, handed over in memory or read from a file, gives an ML-DSA-65 signer
 * with the expected key and reproducible signatures. from_bytes and from_file share the key
 * derivation and the length rule; they differ in the storage the signer reports and in the read
 * errors a file can add. The base64 helper is checked against a signer built from the same seed,
 * so all three ways to a public key have to agree. Failures are told apart by kind: InvalidKey for
 * wrong contents, OperationFailed for a file that cannot be read.
 */
#include "fenra/keyring/mldsa65_software_signer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/keyring/error.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

using base::log::Capture;
using base::log::EventField;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using test::expect_throws;

// The digests below hold for this seed alone; any change to the pattern invalidates both.
std::vector<std::uint8_t> counting_seed() {
  std::vector<std::uint8_t> seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return seed;
}

// From @noble/post-quantum 0.8.0 (the crypto library's committed vectors): the verifying key of
// seed 00 01 .. 1f, and its deterministic signature of "fenra ml-dsa-65 vector", as SHA-256.
constexpr const char* kVerifyingKeySha256 =
    "d666806e11cee19a7c989f7445f90dd419cf4d2d51db8c0fdb4c0f0a542238c9";
// A fixed digest is possible because signing is deterministic; a randomised signature would differ
// on every run.
constexpr const char* kSignatureSha256 =
    "ef86049793b671cccaad0f9a1d88c513c30ea0e895356cc549df855f83f7bf51";

// Makes a view, not a copy, so the text must outlive the span. The string literals passed here
// last for the whole program.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(MlDsa65SoftwareSigner, MatchesTheIndependentVectorsAndSignsDeterministically) {
  Capture capture;
  const auto signer = MlDsa65SoftwareSigner::from_bytes(counting_seed(), "node-a-pqc");
  const Bytes public_key = signer.public_key();
  // Fatal on a mismatch, since first<1952>() further down requires at least that many bytes.
  ASSERT_EQ(public_key.size(), 1952u);
  EXPECT_EQ(base::hex_encode(crypto::sha256(public_key)), kVerifyingKeySha256);

  const Bytes signature = signer.sign(bytes_of("fenra ml-dsa-65 vector"));
  ASSERT_EQ(signature.size(), 3309u);
  EXPECT_EQ(base::hex_encode(crypto::sha256(signature)), kSignatureSha256);
  EXPECT_EQ(signer.sign(bytes_of("fenra ml-dsa-65 vector")), signature);
  EXPECT_TRUE(crypto::mldsa65_verify(std::span<const std::uint8_t>(public_key).first<1952>(),
                                     bytes_of("fenra ml-dsa-65 vector"), signature));

  EXPECT_EQ(signer.algorithm(), PqcAlgorithm::MlDsa65);
  EXPECT_EQ(signer.hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_EQ(signer.key_id(), "node-a-pqc");
  // A signer built from bytes knows no path, so its descriptor is InMemory and its attestation
  // says "memory"; one built by from_file names the file in both places.
  EXPECT_EQ(signer.storage_descriptor(), StorageDescriptor{StorageDescriptor::InMemory{}});
  const auto attestation = std::get<SoftwareAttestation>(signer.attestation());
  EXPECT_EQ(attestation.key_derivation, "seed-bytes-or-file");
  EXPECT_EQ(attestation.storage, "memory");
  EXPECT_THAT(attestation.security_warning, StartsWith("SOFTWARE_ONLY:"));

  const auto events = capture.events();
  // The capture spans the import, two signatures and the getters, yet holds one event: the import
  // is what gets logged.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kInfo);
  EXPECT_EQ(events[0].target, "fenra_keyring::pqc");
  EXPECT_EQ(events[0].message, "MlDsa65SoftwareSigner: key imported from bytes");
  EXPECT_THAT(events[0].fields, ElementsAre(EventField{"alias", "node-a-pqc"}));
}

TEST(MlDsa65SoftwareSigner, TheKeyDependsOnTheSeedAloneNotTheKeyId) {
  std::array<std::uint8_t, 32> fixed{};
  fixed.fill(0xa5);
  const auto a = MlDsa65SoftwareSigner::from_bytes(fixed, "first");
  // The same 32 bytes as above, this time from a vector and under another key id. The third signer
  // reverses the comparison: the first id again with a different seed.
  const auto b = MlDsa65SoftwareSigner::from_bytes(std::vector<std::uint8_t>(32, 0xa5), "second");
  const auto other = MlDsa65SoftwareSigner::from_bytes(counting_seed(), "first");
  const auto message = test::pattern(1000, 5);

  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(a.sign(message), b.sign(message));
  EXPECT_NE(a.public_key(), other.public_key());
  // An empty message is valid, and the signature length does not depend on the message.
  EXPECT_EQ(a.sign({}).size(), 3309u);
}

TEST(MlDsa65SoftwareSigner, RefusesSeedsOfAnyOtherLength) {
  test::TempDir dir;
  // Covers empty input, the two neighbours of 32, and half and double the length.
  for (std::size_t length : {0u, 16u, 31u, 33u, 64u}) {
    SCOPED_TRACE(length);
    const std::string expected =
        "Invalid key: ML-DSA-65 seed must be 32 bytes, got " + std::to_string(length);
    const auto bytes = expect_throws<KeyringError>(
        [&] { MlDsa65SoftwareSigner::from_bytes(std::vector<std::uint8_t>(length, 7), "k"); });
    EXPECT_EQ(bytes.kind(), KeyringError::Kind::InvalidKey);
    EXPECT_EQ(bytes.what(), expected);

    const auto path = dir / ("seed-" + std::to_string(length));
    test::write_bytes(path, std::vector<std::uint8_t>(length, 7));
    // A file of the wrong length gives the same text as the bytes do, without the path, because
    // reading it succeeded and its contents are at fault.
    const auto file =
        expect_throws<KeyringError>([&] { MlDsa65SoftwareSigner::from_file(path, "k"); });
    EXPECT_EQ(file.kind(), KeyringError::Kind::InvalidKey);
    EXPECT_EQ(file.what(), expected);
  }
}

TEST(MlDsa65SoftwareSigner, FromFileRecordsTheSeedPathOrReportsTheReadError) {
  test::TempDir dir;
  const auto path = dir / "ml_dsa_65.seed";
  test::write_bytes(path, counting_seed());

  const auto signer = MlDsa65SoftwareSigner::from_file(path, "node-a-pqc");
  EXPECT_EQ(base::hex_encode(crypto::sha256(signer.public_key())), kVerifyingKeySha256);
  EXPECT_EQ(signer.seed_path(), path);
  EXPECT_EQ(signer.storage_descriptor(), StorageDescriptor{StorageDescriptor::SoftwareFile{path}});
  EXPECT_EQ(std::get<SoftwareAttestation>(signer.attestation()).storage,
            "software-file:" + path.string());

  const auto missing = dir / "absent.seed";
  // Here the read itself fails, so the kind changes to OperationFailed and the message carries the
  // path and the system's reason.
  const auto e =
      expect_throws<KeyringError>([&] { MlDsa65SoftwareSigner::from_file(missing, "k"); });
  EXPECT_EQ(e.kind(), KeyringError::Kind::OperationFailed);
  EXPECT_EQ(e.what(), "Operation failed: reading ML-DSA-65 seed from " + missing.string() +
                          ": No such file or directory");
}

TEST(MlDsa65SoftwareSigner, DerivedPublicKeyBase64IsTheSignersKey) {
  Capture capture;
  const std::string encoded = derive_ml_dsa_65_pubkey_base64(counting_seed());
  // Base64 turns 3 bytes into 4 characters: 1952 bytes make 650 full groups and 2 bytes over, so
  // 651 groups and 2604 characters, padding included.
  EXPECT_EQ(encoded.size(), 2604u);
  ASSERT_FALSE(capture.events().empty());
  // The helper imports the seed under an alias of its own, which therefore shows up in the log.
  // The assertion before this guards the index.
  EXPECT_THAT(capture.events()[0].fields, ElementsAre(EventField{"alias", "derive-pqc"}));
  EXPECT_EQ(encoded, base::base64_encode(
                         MlDsa65SoftwareSigner::from_bytes(counting_seed(), "any").public_key()));
  // The helper applies the signer's length rule, with the same message.
  const auto e = expect_throws<KeyringError>(
      [&] { derive_ml_dsa_65_pubkey_base64(std::vector<std::uint8_t>(16, 0)); });
  EXPECT_EQ(e.what(), std::string("Invalid key: ML-DSA-65 seed must be 32 bytes, got 16"));
}

}  // namespace
}  // namespace fenra::keyring
