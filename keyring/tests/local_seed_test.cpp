/*
 * Checks how 32-byte seed files on disk become a node identity, both through
 * load_seed_dir_identity, which finds them in a directory by fixed names, and through
 * load_local_seed, which takes explicit paths and key ids. The fixture gives every test a
 * temporary directory of its own, writes the seeds there and turns an expected failure into a
 * value to inspect. Known key vectors pin the derived public keys, and captured log events pin
 * what is reported and in which order. Together the failure tests fix the order of the checks:
 * first the id and path pair, then the Ed25519 seed, then the PQC seed.
 */
#include "fenra/keyring/local_seed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/error.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

using base::log::Capture;
using base::log::EventField;
using base::log::Level;
using ::testing::ElementsAre;

// RFC 8032 test 1 and the ML-DSA-65 key of seed 00 01 .. 1f (@noble/post-quantum, SHA-256).
constexpr const char* kEdSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kEdPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// A digest takes the place of the long public key, so a test hashes the signer's public key before
// it compares.
constexpr const char* kPqcPublicSha256 =
    "d666806e11cee19a7c989f7445f90dd419cf4d2d51db8c0fdb4c0f0a542238c9";

// Byte i holds the value i, so the seed ends in 0x1f. kPqcPublicSha256 belongs to exactly these
// bytes and must change with them.
std::vector<std::uint8_t> pqc_seed() {
  std::vector<std::uint8_t> seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return seed;
}

// GoogleTest builds a new fixture for each test, so seeds do not leak from one test to the next.
// Inside a looping test the directory persists, and each write has to replace the contents left by
// the previous round.
class LocalSeedTest : public ::testing::Test {
 protected:
  // The name has to match the one the directory loader looks for; under another name the seed
  // would count as missing.
  void write_ed25519(std::span<const std::uint8_t> bytes) {
    test::write_bytes(dir_ / "ed25519.seed", bytes);
  }
  // Leaving this file out is legal and gives an identity whose pqc_signer is null.
  void write_pqc(std::span<const std::uint8_t> bytes) {
    test::write_bytes(dir_ / "ml_dsa_65.seed", bytes);
  }

  // The failure of load_seed_dir_identity, which must be one.
  SeedDirIdentityError identity_error() {
    try {
      load_seed_dir_identity("node-a", dir_.path());
    } catch (const SeedDirIdentityError& e) {
      // Returned by value, because the caught exception object does not outlive its handler.
      return e;
    }
    // ADD_FAILURE records the failure and carries on, where FAIL would not compile in a function
    // that returns a value. With no error to hand back, the throw after it ends the test.
    ADD_FAILURE() << "expected a SeedDirIdentityError";
    throw std::logic_error("no exception");
  }

  test::TempDir dir_;
};

TEST_F(LocalSeedTest, ClassicalOnlyDirectoryGivesAnIdentityWithoutPqcSigner) {
  write_ed25519(base::hex_decode(kEdSeed));
  Capture capture;
  // Together with the later call to now(), this brackets loaded_at from both sides.
  const base::Instant before = base::Instant::now();
  const SeedDirIdentity identity = load_seed_dir_identity("node-a", dir_.path());

  EXPECT_EQ(identity.key_id, "node-a");
  // The shape is a lowercase version 4 UUID: the 4 that opens the third group is the version, and
  // 8, 9, a or b at the start of the fourth is the variant.
  EXPECT_TRUE(std::regex_match(
      identity.instance_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << identity.instance_id;
  // Fatal on null, because the lines below dereference the signer.
  ASSERT_NE(identity.signer, nullptr);
  EXPECT_EQ(identity.signer->key_id(), "node-a");
  EXPECT_EQ(base::hex_encode(identity.signer->public_key()), kEdPublic);
  EXPECT_EQ(identity.pqc_signer, nullptr);
  EXPECT_GE(identity.loaded_at, before);
  EXPECT_LE(identity.loaded_at, base::Instant::now());

  const auto events = capture.events();
  // The signer's import event comes first and the loader's own event second. The exact count also
  // shows that nothing is logged about the absent PQC seed.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Ed25519SoftwareSigner: key imported from bytes");
  EXPECT_EQ(events[1].level, Level::kInfo);
  EXPECT_EQ(events[1].target, "fenra_keyring::local_seed");
  EXPECT_EQ(events[1].message, "load_local_seed: classical Ed25519 local identity loaded");
  EXPECT_THAT(events[1].fields,
              ElementsAre(EventField{"key_id", "node-a"},
                          EventField{"seed_path", (dir_ / "ed25519.seed").string()}));
}

TEST_F(LocalSeedTest, BothSeedsGiveTheHybridIdentityUnderThePqcKeyId) {
  write_ed25519(base::hex_decode(kEdSeed));
  write_pqc(pqc_seed());
  Capture capture;
  const SeedDirIdentity identity = load_seed_dir_identity("node-a", dir_.path());

  ASSERT_NE(identity.pqc_signer, nullptr);
  // The directory loader derives this id by adding "-pqc" to the node's key id.
  EXPECT_EQ(identity.pqc_signer->key_id(), "node-a-pqc");
  EXPECT_EQ(base::hex_encode(crypto::sha256(identity.pqc_signer->public_key())), kPqcPublicSha256);
  const auto pqc_path = dir_ / "ml_dsa_65.seed";
  // std::get throws if the attestation holds another alternative, so this line also checks that
  // the signer reports itself as software.
  EXPECT_EQ(std::get<SoftwareAttestation>(identity.pqc_signer->attestation()).storage,
            "software-file:" + pqc_path.string());
  EXPECT_EQ(base::hex_encode(identity.signer->public_key()), kEdPublic);

  const auto events = capture.events();
  // Two classical events and then two PQC events: the classical half is complete before the PQC
  // import is logged.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].message, "MlDsa65SoftwareSigner: key imported from bytes");
  EXPECT_THAT(events[2].fields, ElementsAre(EventField{"alias", "node-a-pqc"}));
  EXPECT_EQ(events[3].target, "fenra_keyring::local_seed");
  EXPECT_EQ(events[3].message, "load_local_seed: PQC ML-DSA-65 local identity loaded");
  EXPECT_THAT(events[3].fields, ElementsAre(EventField{"pqc_key_id", "node-a-pqc"},
                                            EventField{"pqc_seed_path", pqc_path.string()}));
}

// The keys depend on the seed files alone, while the instance id is drawn anew at every load and
// so tells two loads of the same node apart.
TEST_F(LocalSeedTest, TwoLoadsGiveTheSameKeysAndDifferentInstanceIds) {
  write_ed25519(test::pattern(32, 1));
  write_pqc(test::pattern(32, 2));
  const auto a = load_seed_dir_identity("node-a", dir_.path());
  const auto b = load_seed_dir_identity("node-a", dir_.path());
  EXPECT_EQ(a.signer->public_key(), b.signer->public_key());
  EXPECT_EQ(a.pqc_signer->public_key(), b.pqc_signer->public_key());
  EXPECT_NE(a.instance_id, b.instance_id);
  // Each load builds signers of its own.
  EXPECT_NE(a.signer.get(), b.signer.get());
}

TEST_F(LocalSeedTest, AWrongLengthEd25519SeedIsRefusedAndLogged) {
  // An empty file and the two neighbours of 32. Length 0 shows that an empty file is a length
  // error, not a missing file.
  for (std::size_t length : {0u, 31u, 33u}) {
    SCOPED_TRACE(length);
    write_ed25519(test::pattern(length, 4));
    Capture capture;
    const auto e = identity_error();
    EXPECT_EQ(e.cause().kind(), KeyringError::Kind::InvalidKey);
    EXPECT_EQ(e.what(), "load_local_seed: Invalid key: Ed25519 key must be 32 bytes, got " +
                            std::to_string(length) + " bytes");
    const auto events = capture.events();
    // The refusal is the sole event: no success message from the loader follows it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::kError);
    EXPECT_EQ(events[0].target, "fenra_keyring::local_seed");
    EXPECT_EQ(events[0].message, "Ed25519SoftwareSigner: invalid key length (expected 32 bytes)");
    EXPECT_THAT(events[0].fields, ElementsAre(EventField{"alias", "node-a"},
                                              EventField{"key_len", std::to_string(length)}));
  }
}

// The Ed25519 seed is good in every case, so these failures show that a faulty PQC seed does not
// fall back to a classical-only identity.
TEST_F(LocalSeedTest, AFaultyPqcSeedFailsTheWholeIdentity) {
  write_ed25519(base::hex_decode(kEdSeed));
  struct Case {
    const char* name;
    // A closure, because the cases share one path and have to be set up in turn inside the loop,
    // not when the table is built.
    std::function<void()> prepare;
    KeyringError::Kind kind;
    std::string display;
  };
  const auto pqc_path = dir_ / "ml_dsa_65.seed";
  const Case cases[] = {
      {"31 bytes", [&] { write_pqc(test::pattern(31, 1)); }, KeyringError::Kind::InvalidKey,
       "Invalid key: ML-DSA-65 seed must be 32 bytes, got 31"},
      {"empty", [&] { write_pqc({}); }, KeyringError::Kind::InvalidKey,
       "Invalid key: ML-DSA-65 seed must be 32 bytes, got 0"},
      {"unreadable",
       [&] {
         // The file left by the case before must go first, or the directory could not take its
         // name. A directory exists but cannot be read as a file, which sets a read error apart
         // from an absent seed.
         std::filesystem::remove(pqc_path);
         std::filesystem::create_directory(pqc_path);
       },
       KeyringError::Kind::OperationFailed,
       "Operation failed: reading ML-DSA-65 seed from " + pqc_path.string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto e = identity_error();
    EXPECT_EQ(e.cause().kind(), c.kind);
    EXPECT_EQ(e.what(), "load_local_seed: " + c.display);
  }
}

// The two files are not treated alike: an absent PQC seed is accepted, an absent Ed25519 seed is
// an error even when a PQC file is there.
TEST_F(LocalSeedTest, AMissingEd25519SeedFailsBeforeThePqcSeedIsRead) {
  // A PQC seed that would fail on its own: the Ed25519 error comes first.
  write_pqc(test::pattern(5, 1));
  const auto e = identity_error();
  EXPECT_EQ(e.cause().kind(), KeyringError::Kind::OperationFailed);
  EXPECT_EQ(e.what(), "load_local_seed: Operation failed: reading Ed25519 local seed from " +
                          (dir_ / "ed25519.seed").string() + ": No such file or directory");
}

TEST_F(LocalSeedTest, PqcIdAndPathMustComeTogether) {
  // No seed file exists at all: the pair rule is checked before any read.
  const auto seed = dir_ / "ed25519.seed";
  const auto pqc = dir_ / "ml_dsa_65.seed";
  // True passes an id without a path, false a path without an id.
  for (bool id_only : {true, false}) {
    SCOPED_TRACE(id_only);
    // load_local_seed throws the KeyringError itself, without the "load_local_seed: " prefix and
    // the SeedDirIdentityError around it that the directory loader adds.
    try {
      load_local_seed("node-a", seed,
                      id_only ? std::optional<std::string>("node-a-pqc") : std::nullopt,
                      id_only ? std::nullopt : std::optional<std::filesystem::path>(pqc));
      ADD_FAILURE() << "expected a KeyringError";
    } catch (const KeyringError& e) {
      EXPECT_EQ(e.kind(), KeyringError::Kind::InvalidKey);
      EXPECT_EQ(e.what(), std::string("Invalid key: pqc_key_id and pqc_key_path must both be set "
                                      "or both omitted"));
    }
  }
}

TEST_F(LocalSeedTest, LoadLocalSeedTakesExplicitPathsAndKeyIds) {
  write_ed25519(base::hex_decode(kEdSeed));
  // A name the directory loader does not use, which shows that the path is taken as given. The key
  // id below likewise needs no "-pqc" suffix.
  const auto pqc = dir_ / "elsewhere.seed";
  test::write_bytes(pqc, pqc_seed());
  const auto signers =
      load_local_seed("classical", dir_ / "ed25519.seed", std::string("any-pqc-name"), pqc);
  EXPECT_EQ(signers.classical->key_id(), "classical");
  ASSERT_NE(signers.pqc, nullptr);
  EXPECT_EQ(signers.pqc->key_id(), "any-pqc-name");
  EXPECT_EQ(signers.pqc->storage_descriptor(),
            StorageDescriptor{StorageDescriptor::SoftwareFile{pqc}});

  // Omitting both id and path is the other legal form of the pair; the empty braces become empty
  // optionals. The classical key must not depend on whether a PQC seed was given.
  const auto classical_only = load_local_seed("classical", dir_ / "ed25519.seed", {}, {});
  EXPECT_EQ(classical_only.pqc, nullptr);
  EXPECT_EQ(classical_only.classical->public_key(), signers.classical->public_key());
}

}  // namespace
}  // namespace fenra::keyring
