/*
 * Tests the in-memory Ed25519 signer and the loader that keeps one seed file per user. The signer
 * tests check keys and signatures against fixed vectors, and check log events through a Capture
 * that must be open before the call it observes. The loader tests work in temporary directories
 * and look at the files left behind as well as at the returned signer. Raw seed bytes link the two
 * halves: a seed read back from disk is given to the software signer, and the public keys must
 * agree.
 */
#include "fenra/keyring/ed25519_software_signer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/user_seed.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

using base::log::Capture;
using base::log::EventField;
using base::log::Level;
using test::expect_throws;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// RFC 8032 section 7.1, test 1 (empty message); checked against python3-nacl.
constexpr const char* kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kRfcPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";

// Copies the decoded bytes into the fixed array that new_with_seed takes; the hex constant must
// decode to no more than 32 bytes for the copy to fit.
std::array<std::uint8_t, 32> rfc_seed() {
  const auto bytes = base::hex_decode(kRfcSeed);
  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

// Covers the full description of a signer built from a seed. The capture opens before
// construction, because the import event is logged there.
TEST(Ed25519SoftwareSigner, SignsAndDescribesItselfAsAnInMemorySoftwareKey) {
  Capture capture;
  const auto signer = Ed25519SoftwareSigner::new_with_seed(rfc_seed(), "node-a");

  EXPECT_EQ(base::hex_encode(signer.public_key()), kRfcPublic);
  EXPECT_EQ(base::hex_encode(signer.sign({})), kRfcSignature);
  EXPECT_EQ(signer.algorithm(), ClassicalAlgorithm::Ed25519);
  EXPECT_EQ(signer.hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_EQ(signer.key_id(), "node-a");
  EXPECT_EQ(signer.storage_descriptor(), StorageDescriptor{StorageDescriptor::InMemory{}});

  const auto attestation = std::get<SoftwareAttestation>(signer.attestation());
  EXPECT_FALSE(attestation.key_derivation.empty());
  EXPECT_EQ(attestation.storage, "memory");
  EXPECT_THAT(attestation.security_warning,
              StartsWith("SOFTWARE_ONLY: No hardware binding available."));
  EXPECT_THAT(attestation.security_warning, ::testing::HasSubstr("extracted"));
  // The challenge makes no difference to a software attestation: both calls give equal results.
  EXPECT_EQ(signer.attestation_with_challenge(std::vector<std::uint8_t>{1, 2, 3}),
            signer.attestation());

  const auto events = capture.events();
  // Exactly one event for the whole test: signing and attesting add none. Its single field is the
  // alias, so the seed does not appear in the log.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::kInfo);
  EXPECT_EQ(events[0].target, "fenra_keyring::software");
  EXPECT_EQ(events[0].message, "Ed25519SoftwareSigner: key imported from bytes");
  EXPECT_THAT(events[0].fields, ElementsAre(EventField{"alias", "node-a"}));
}

// Two signers share a seed under different aliases, so equal keys and signatures show that the
// alias takes no part in the derivation. Signing twice with equal results also relies on Ed25519
// being deterministic.
TEST(Ed25519SoftwareSigner, TheKeyDependsOnTheSeedAloneNotTheAlias) {
  const auto seed = test::pattern(32, 7);
  const auto a = Ed25519SoftwareSigner::from_bytes(seed, "alpha");
  const auto b = Ed25519SoftwareSigner::from_bytes(seed, "beta");
  const auto message = test::pattern(100, 3);

  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(a.sign(message), b.sign(message));
  EXPECT_TRUE(crypto::ed25519_verify(a.public_key(), message, a.sign(message)));
  EXPECT_EQ(a.sign(message).size(), 64u);

  // Every 32-byte string is a seed, all zeros included.
  const auto zeros = Ed25519SoftwareSigner::from_bytes(std::vector<std::uint8_t>(32, 0), "z");
  EXPECT_EQ(base::hex_encode(zeros.public_key()),
            "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
}

TEST(Ed25519SoftwareSigner, FromBytesRefusesEveryOtherLengthAndLogsIt) {
  // Includes the empty input and both neighbours of 32, where an off-by-one check would slip.
  for (std::size_t length : {0u, 1u, 31u, 33u, 64u}) {
    SCOPED_TRACE(length);
    // Opened anew in each round, so the count of one event below applies to a single length.
    Capture capture;
    const auto e = expect_throws<KeyringError>(
        [&] { Ed25519SoftwareSigner::from_bytes(std::vector<std::uint8_t>(length, 1), "bad"); });
    EXPECT_EQ(e.kind(), KeyringError::Kind::InvalidKey);
    EXPECT_EQ(e.what(), "Invalid key: Ed25519 key must be 32 bytes, got " + std::to_string(length) +
                            " bytes");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::kError);
    EXPECT_EQ(events[0].message, "Ed25519SoftwareSigner: invalid key length (expected 32 bytes)");
    EXPECT_THAT(events[0].fields, ElementsAre(EventField{"alias", "bad"},
                                              EventField{"key_len", std::to_string(length)}));
  }
}

TEST(Ed25519SoftwareSigner, HasKeyAndDeleteKeyMatchTheAliasExactly) {
  const auto signer = Ed25519SoftwareSigner::new_with_seed(rfc_seed(), "node-a");
  EXPECT_TRUE(signer.has_key("node-a"));
  // Near misses: a shorter prefix, a trailing space, a longer name, a different case and the empty
  // string. Prefix matching, trimming or case folding would let one of them through.
  for (const char* other : {"node-", "node-a ", "node-ab", "Node-a", ""}) {
    EXPECT_FALSE(signer.has_key(other)) << other;
  }

  // Opened after construction, so the import event is not among those counted.
  Capture capture;
  signer.delete_key("node-a");
  // Deletion is only recorded: the key stays and keeps signing.
  EXPECT_EQ(base::hex_encode(signer.sign({})), kRfcSignature);
  EXPECT_TRUE(signer.has_key("node-a"));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Ed25519 key deletion requested");
  EXPECT_THAT(events[0].fields, ElementsAre(EventField{"alias", "node-a"}));

  const auto e = expect_throws<KeyringError>([&] { signer.delete_key("node-b"); });
  EXPECT_EQ(e.kind(), KeyringError::Kind::KeyNotFound);
  EXPECT_EQ(e.field(), "node-b");
  // Wrapping one side in std::string makes the comparison one of text; two C strings would be
  // compared by address.
  EXPECT_EQ(e.what(), std::string("Key not found: node-b"));
}

// With hardware required the call throws; without it the call logs a warning and returns. The
// signer's key stays the same in the second case, although the request names another alias.
TEST(Ed25519SoftwareSigner, GenerateKeyCreatesNothing) {
  const auto signer = Ed25519SoftwareSigner::new_with_seed(rfc_seed(), "node-a");

  const auto e = expect_throws<KeyringError>([&] {
    signer.generate_key(KeyGenOptions{"node-a", /*require_hardware=*/true});
  });
  EXPECT_EQ(e.kind(), KeyringError::Kind::HardwareError);
  EXPECT_EQ(e.what(), std::string("Hardware security error: Hardware required but "
                                  "Ed25519SoftwareSigner has no hardware support"));

  // Starts after the refused call, so the one event seen belongs to the call that returned.
  Capture capture;
  signer.generate_key(KeyGenOptions{"wanted-alias", false});
  EXPECT_EQ(base::hex_encode(signer.public_key()), kRfcPublic);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::kWarn);
  EXPECT_THAT(events[0].message, ::testing::HasSubstr("import_key"));
  EXPECT_THAT(events[0].fields, ElementsAre(EventField{"alias", "wanted-alias"}));
}

// --- Per-user seed files ---

TEST(UserSeed, MintsAnOwnerOnlySeedOnceAndReusesIt) {
  test::TempDir dir;
  const auto seed_dir = dir / "a" / "b" / "users";  // parents missing

  const auto first = load_user_ed25519_signer("alice", seed_dir);
  const auto path = seed_dir / "alice.ed25519.seed";
  const auto seed = test::read_bytes(path);
  ASSERT_EQ(seed.size(), 32u);
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_EQ(first->key_id(), "alice");
  // The alias "x" is arbitrary, since the key depends on the seed alone. A match proves that the
  // file holds the raw seed of the returned signer.
  EXPECT_EQ(first->public_key(), Ed25519SoftwareSigner::from_bytes(seed, "x").public_key());
  // A single name in the directory also shows that no temporary file from publishing is left.
  EXPECT_THAT(test::names_in(seed_dir), ElementsAre("alice.ed25519.seed"));

  // The inode would change if the second call put a new file in place, and the modification time
  // if it rewrote the old one. Both staying equal shows that the seed was only read.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const auto second = load_user_ed25519_signer("alice", seed_dir);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(test::read_bytes(path), seed);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Another user gets a key of their own.
  EXPECT_NE(load_user_ed25519_signer("bob", seed_dir)->public_key(), first->public_key());
}

// The file is written by the test, not minted, and holds 32 raw bytes rather than hex. The known
// public key proves that these bytes were used as they stand.
TEST(UserSeed, AnExistingSeedFileIsTheUsersKey) {
  test::TempDir dir;
  const auto seed = rfc_seed();
  test::write_bytes(dir / "carol.ed25519.seed", seed);
  const auto signer = load_user_ed25519_signer("carol", dir.path());
  EXPECT_EQ(base::hex_encode(signer->public_key()), kRfcPublic);
  EXPECT_EQ(signer->algorithm(), ClassicalAlgorithm::Ed25519);
}

TEST(UserSeed, AWrongLengthFileIsAnErrorUntilRepairedAndIsNeverReplaced) {
  // Zero matters most: an empty file counts as existing with the wrong length, not as missing, so
  // no new seed is minted over it.
  for (std::size_t length : {0u, 31u, 33u}) {
    SCOPED_TRACE(length);
    test::TempDir dir;
    const auto path = dir / "dave.ed25519.seed";
    const auto content = test::pattern(length, 9);
    test::write_bytes(path, content);
    // The second attempt shows that the first refusal did not quietly turn the file into one that
    // loads.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto e =
          expect_throws<UserSeedError>([&] { load_user_ed25519_signer("dave", dir.path()); });
      EXPECT_EQ(e.kind(), UserSeedError::Kind::WrongLength);
      EXPECT_EQ(e.what(), path.string() + " must be a 32-byte ed25519 seed");
      // The read itself succeeded, so there is no system error to give as a cause.
      EXPECT_FALSE(e.cause().has_value());
    }
    EXPECT_EQ(test::read_bytes(path), content);
    EXPECT_THAT(test::names_in(dir.path()), ElementsAre("dave.ed25519.seed"));
  }
}

// The id becomes part of a file name, so separators, dot names and NUL are refused. The check runs
// before the directory is created, which is why the parent must still be empty afterwards.
TEST(UserSeed, RefusesUserIdsThatWouldLeaveTheDirectory) {
  test::TempDir dir;
  const auto seed_dir = dir / "users";
  // The explicit length of 6 keeps the embedded NUL. Built from the pointer alone, the string
  // would end at "ali", which is a valid id.
  const std::string ids[] = {"",    ".",    "..",   "../evil",
                             "a/b", "/abs", "a\\b", std::string("ali\0ce", 6)};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const auto e = expect_throws<UserSeedError>([&] { load_user_ed25519_signer(id, seed_dir); });
    EXPECT_EQ(e.kind(), UserSeedError::Kind::InvalidUserId);
  }
  // Nothing was created anywhere, the seed directory included.
  EXPECT_TRUE(test::names_in(dir.path()).empty());
  // Dots inside a name are fine.
  EXPECT_NO_THROW(load_user_ed25519_signer("a..b", seed_dir));
  // A leading dot is accepted too; just the complete names "." and ".." are refused.
  EXPECT_NO_THROW(load_user_ed25519_signer(".hidden", seed_dir));
}

TEST(UserSeed, ReportsDirectoryAndReadFailuresWithTheirCause) {
  test::TempDir dir;
  test::write_bytes(dir / "plain-file", test::pattern(4, 1));

  // A regular file stands where a parent directory is needed, so creating the path must fail.
  const auto blocked = dir / "plain-file" / "users";
  const auto create = expect_throws<UserSeedError>([&] { load_user_ed25519_signer("u", blocked); });
  EXPECT_EQ(create.kind(), UserSeedError::Kind::CreateDir);
  // context() is the message without the system's reason; what() joins the two with ": ", as the
  // last check here confirms.
  EXPECT_EQ(create.context(), "create user seed dir " + blocked.string());
  ASSERT_TRUE(create.cause().has_value());
  EXPECT_EQ(create.what(), create.context() + ": " + *create.cause());

  // A directory where the seed file should be cannot be read as one.
  std::filesystem::create_directory(dir / "erin.ed25519.seed");
  // The name exists, so this is a read error and not a missing file, and no seed is minted in its
  // place.
  const auto read =
      expect_throws<UserSeedError>([&] { load_user_ed25519_signer("erin", dir.path()); });
  EXPECT_EQ(read.kind(), UserSeedError::Kind::Read);
  const auto path = (dir / "erin.ed25519.seed").string();
  EXPECT_EQ(read.what(), "read user ed25519 seed " + path + ": Is a directory");
}

// Threads race to create the same seed file. One claims the name; a thread that loses the claim
// drops its own seed and reads the winner's in the next round, so all must return one key.
TEST(UserSeed, ConcurrentFirstCallsAgreeOnOneKey) {
  test::TempDir dir;
  constexpr int kThreads = 16;
  // Sized in advance so that each thread writes its own element and the vector is not resized
  // while they run.
  std::vector<Bytes> keys(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { keys[i] = load_user_ed25519_signer("frank", dir.path())->public_key(); });
  }
  // Joining first makes the writes of all threads visible before the keys are compared.
  for (auto& t : threads) t.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  // No temporary file of a losing writer is left behind.
  EXPECT_THAT(test::names_in(dir.path()), ElementsAre("frank.ed25519.seed"));
  // Agreement among the threads is not enough: the shared key must also be the one on disk, or the
  // next load would give a different signer.
  EXPECT_EQ(Ed25519SoftwareSigner::from_bytes(test::read_bytes(dir / "frank.ed25519.seed"), "f")
                .public_key(),
            keys[0]);
}

}  // namespace
}  // namespace fenra::keyring
