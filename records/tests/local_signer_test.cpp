/*
 * Exercises LocalSigner through both ways of making one: load, which reads seed files, and
 * from_hardware, which wraps signer objects. The fixture writes the test vectors' seeds to a
 * temporary directory, so loaded identities can be compared with known keys and signatures, while
 * fakes force failures and record what they were asked to do. A hybrid signature has a fixed
 * order: the classical half signs the message, then the post-quantum half signs the message
 * followed by that signature. The last tests cover federation_key_id_of and the texts of the error
 * types.
 */
#include "fenra/records/local_signer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/path_rules.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/crypto/self_enc.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace fenra::records {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::expect_throw;
using test::vector_string;
using Kind = LocalSignerError::Kind;

using test_support::TempDir;

// The vectors store binary values as hex text, and a seed file must hold the raw bytes, so the
// value is decoded here first.
std::vector<std::uint8_t> vector_bytes(std::string_view key) {
  return test::unhex(vector_string(test::vectors(), key));
}

// Builds the bytes the post-quantum half signs in a hybrid signature: a message of 10 bytes and a
// 64-byte classical signature give 74 bytes, and an empty message gives the signature alone. The
// order matters, since swapping the parts would make verification fail.
std::vector<std::uint8_t> concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Keeps the events of the signing target in the order they were logged, so that messages from
// other components cannot shift the counts and indexes the tests rely on.
std::vector<base::log::Event> signing_events(const base::log::Capture& capture) {
  std::vector<base::log::Event> out;
  for (auto& e : capture.events()) {
    if (e.target == "fenra_persist::signing") out.push_back(e);
  }
  return out;
}

// Members are initialised in the order they are declared, so dir_ must stay first: the two seed
// paths below come from writing files into it.
class LocalSignerLoad : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path ed_seed_ = dir_.write("ed.seed", vector_bytes("ed25519_seed"));
  fs::path pq_seed_ = dir_.write("pq.seed", vector_bytes("ml_dsa_65_seed"));
};

// The classical path names a file that does not exist. If load opened files before checking its
// arguments, the error would be SeedRead; PqcConfigInconsistent shows that the pair check comes
// first.
TEST_F(LocalSignerLoad, PqcArgumentsMustComeInPairsBeforeAnyFileIsRead) {
  const fs::path missing = dir_ / "absent.seed";
  // True passes an id without a path, false a path without an id, so both halves of a broken pair
  // are covered.
  for (const bool id_only : {true, false}) {
    const auto e = expect_throw<LocalSignerError>([&] {
      LocalSigner::load("node", missing, id_only ? std::optional<std::string>("pq") : std::nullopt,
                        id_only ? std::nullopt : std::optional<fs::path>(pq_seed_));
    });
    EXPECT_EQ(e.kind(), Kind::PqcConfigInconsistent);
    EXPECT_STREQ(e.what(), "pqc_key_id and pqc_key_path must both be provided or both omitted");
  }
}

TEST_F(LocalSignerLoad, SeedFileRefusals) {
  // A seed is exactly 32 bytes. The lengths 33 and 31 lie one to each side of it, so a check that
  // tested only a minimum or only a maximum would let one of them through.
  const fs::path long_seed = dir_.write("long.seed", std::vector<std::uint8_t>(33, 1));
  const fs::path empty_seed = dir_.write("empty.seed", {});
  const fs::path short_pq = dir_.write("short-pq.seed", std::vector<std::uint8_t>(31, 1));
  const fs::path missing = dir_ / "absent.seed";
  // A FIFO would block a reader forever; a sparse 1 GiB file would cost 1 GiB read whole.
  const fs::path fifo = dir_ / "fifo.seed";
  // The test stops if the FIFO cannot be made, because its rows would then fail as a missing file
  // and say nothing about file types.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = dir_.write("huge.seed", {});
  // Growing an empty file this way leaves a hole on file systems that support it, so the test
  // needs little disk space. 1 << 30 is 1073741824, the length both error texts must report.
  fs::resize_file(huge, std::uintmax_t{1} << 30);
  // Rows without pq test the classical seed. Rows with pq pair a bad post-quantum file with the
  // good classical seed, so the fault can only lie in the former. The same fault is reported
  // differently for each: a FIFO is SeedRead for the classical key, but PqcSeedLoad with a nested
  // message for the other.
  const struct {
    fs::path ed;
    std::optional<fs::path> pq;
    Kind kind;
    std::string text;
  } cases[] = {
      {long_seed, std::nullopt, Kind::SeedLength,
       "seed wrong length: got 33 bytes from " + long_seed.string() + ", expected 32"},
      {empty_seed, std::nullopt, Kind::SeedLength,
       "seed wrong length: got 0 bytes from " + empty_seed.string() + ", expected 32"},
      {missing, std::nullopt, Kind::SeedRead,
       "seed read (" + missing.string() + "): No such file or directory (os error 2)"},
      {dir_ / "", std::nullopt, Kind::SeedRead,
       "seed read (" + (dir_ / "").string() + "): Is a directory (os error 21)"},
      {ed_seed_, missing, Kind::PqcSeedLoad,
       "ML-DSA-65 local seed load (" + missing.string() +
           "): Operation failed: reading ML-DSA-65 seed from " + missing.string() +
           ": No such file or directory (os error 2)"},
      {ed_seed_, short_pq, Kind::PqcSeedLoad,
       "ML-DSA-65 local seed load (" + short_pq.string() +
           "): Invalid key: ML-DSA-65 seed must be 32 bytes, got 31"},
      {fifo, std::nullopt, Kind::SeedRead, "seed read (" + fifo.string() + "): not a regular file"},
      {huge, std::nullopt, Kind::SeedLength,
       "seed wrong length: got 1073741824 bytes from " + huge.string() + ", expected 32"},
      {ed_seed_, fifo, Kind::PqcSeedLoad,
       "ML-DSA-65 local seed load (" + fifo.string() +
           "): Operation failed: reading ML-DSA-65 seed from " + fifo.string() +
           ": not a regular file"},
      {ed_seed_, huge, Kind::PqcSeedLoad,
       "ML-DSA-65 local seed load (" + huge.string() +
           "): Invalid key: ML-DSA-65 seed must be 32 bytes, got 1073741824"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto e = expect_throw<LocalSignerError>([&] {
      // The id is passed exactly when the row has a post-quantum path; otherwise the pair check
      // would refuse the call before any seed was looked at.
      LocalSigner::load("node", c.ed, c.pq ? std::optional<std::string>("pq") : std::nullopt, c.pq);
    });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.what(), c.text);
  }
  // The length and path are also held as separate fields, so a caller can use them without taking
  // the message apart.
  const auto e = expect_throw<LocalSignerError>(
      [&] { LocalSigner::load("node", long_seed, std::nullopt, std::nullopt); });
  EXPECT_EQ(e.got(), 33u);
  EXPECT_EQ(e.path(), long_seed.string());
}

TEST_F(LocalSignerLoad, PathsWithNulAreRefusedNotCutShort) {
  // "ed.seed\0x" would reach open() as "ed.seed", a real seed: refused, never read.
  const std::string ed = ed_seed_.string() + std::string("\0x", 2);
  // The explicit length 2 is what keeps the NUL and the x. Built from the literal alone, the
  // string would end at the NUL and nothing would be appended to the path.
  const std::string pq = pq_seed_.string() + std::string("\0x", 2);
  const auto classical = expect_throw<base::PathRuleError>(
      [&] { LocalSigner::load("node", ed, std::nullopt, std::nullopt); });
  // The path appears in the message in escaped form, so the NUL in it cannot cut the text short.
  EXPECT_EQ(classical.what(), "key_path must not hold a NUL byte: \"" +
                                  base::escape_path_text(ed) + "\"");
  const auto pqc =
      expect_throw<base::PathRuleError>([&] { LocalSigner::load("node", ed_seed_, "pq", pq); });
  // The classical path is valid here, and argument() names the parameter at fault, which tells a
  // caller with two paths which one was refused.
  EXPECT_EQ(pqc.argument(), "pqc_key_path");
}

TEST_F(LocalSignerLoad, ClassicalOnlyIdentity) {
  // The capture has to exist before load runs, because the events under test are logged during
  // loading.
  base::log::Capture capture;
  const auto signer = LocalSigner::load("node-key", ed_seed_, std::nullopt, std::nullopt);
  const std::string pubkey_b64 = vector_string(test::vectors(), "ed25519_pubkey_b64");

  const auto events = signing_events(capture);
  // A classical-only identity logs one event. The assertion also guards the indexing below, which
  // would be out of bounds on an empty list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kInfo);
  EXPECT_EQ(events[0].message, "fenra-persist: local identity loaded");
  // The whole list is compared, so order counts and an additional field, for example one that held
  // seed bytes, would fail the test.
  EXPECT_EQ(events[0].fields, (std::vector<base::log::EventField>{
                                  {"local_key_id", "node-key"}, {"local_pubkey_b64", pubkey_b64}}));

  EXPECT_EQ(signer->key_id(), "node-key");
  EXPECT_FALSE(signer->pqc_key_id().has_value());
  EXPECT_FALSE(signer->is_hardware());
  EXPECT_EQ(base::base64_encode(signer->public_key()), pubkey_b64);
  // Ed25519 is deterministic: the signature is python3-nacl's.
  const auto& c = test::vectors().find("hybrid")->as_array()[1];
  const auto message = test::unhex(vector_string(c, "message"));
  EXPECT_EQ(base::base64_encode(signer->sign_ed25519(message)),
            vector_string(c, "ed25519_sig_b64"));
  // For a software key the two calls agree byte for byte. They part ways for a hardware key, where
  // sign_ed25519 is refused and sign_classical goes to the hardware.
  EXPECT_EQ(signer->sign_classical(message), signer->sign_ed25519(message));

  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different closure types, and the braced list could not be deduced as a list of one type.
  for (auto op : {+[](const LocalSigner& s) { s.sign_hybrid(bytes_of("m")); },
                  +[](const LocalSigner& s) { s.sign_pqc(bytes_of("m")); }}) {
    const auto e = expect_throw<LocalSignerError>([&] { op(*signer); });
    EXPECT_EQ(e.kind(), Kind::PqcNotConfigured);
    EXPECT_STREQ(e.what(), "PQC local not configured (set pqc_key_id + pqc_key_path)");
  }
  // Asking for the key reports a missing post-quantum identity as an empty optional, whereas the
  // two signing calls above throw for the same state.
  EXPECT_EQ(signer->local_pqc_public_key_b64(), std::nullopt);
}

TEST_F(LocalSignerLoad, HybridIdentitySignsByTheHybridRule) {
  base::log::Capture capture;
  const auto signer = LocalSigner::load("node-key", ed_seed_, "node-pq", pq_seed_);
  const auto events = signing_events(capture);
  // A hybrid identity logs two events, first the one for the post-quantum key and then the general
  // one, and the indexes below depend on that order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "fenra-persist: PQC local identity loaded (ML-DSA-65, software)");
  // The post-quantum event gives the path of the seed file and not its content; comparing the full
  // list keeps it that way.
  EXPECT_EQ(events[0].fields,
            (std::vector<base::log::EventField>{{"local_pqc_key_id", "node-pq"},
                                                {"seed_path", pq_seed_.string()}}));
  EXPECT_EQ(events[1].message, "fenra-persist: local identity loaded");
  EXPECT_EQ(signer->pqc_key_id(), "node-pq");

  const auto& v = test::vectors();
  const std::string& pq_key_b64 = vector_string(v, "ml_dsa_65_pubkey_b64");
  EXPECT_EQ(signer->local_pqc_public_key_b64(), pq_key_b64);

  for (const auto& c : v.find("hybrid")->as_array()) {
    const auto message = test::unhex(vector_string(c, "message"));
    SCOPED_TRACE("message of " + std::to_string(message.size()) + " bytes");
    // The classical half is compared with the stored signature. The post-quantum half is checked
    // by verifying it, so the test holds whether or not its signing uses fresh randomness.
    const HybridSignature sig = signer->sign_hybrid(message);
    EXPECT_EQ(sig.crypto_kind, (CryptoKind{'F', 'E', 'N', '1'}));
    EXPECT_EQ(sig.mode, HybridMode::HybridRequired);
    EXPECT_EQ(sig.classical.algorithm, crypto::ClassicalAlgorithm::Ed25519);
    EXPECT_EQ(sig.pqc.algorithm, crypto::PqcAlgorithm::MlDsa65);
    EXPECT_EQ(base::base64_encode(sig.classical.signature), vector_string(c, "ed25519_sig_b64"));
    EXPECT_EQ(base::base64_encode(sig.classical.public_key),
              vector_string(v, "ed25519_pubkey_b64"));
    EXPECT_EQ(base::base64_encode(sig.pqc.public_key), pq_key_b64);

    // The post-quantum half verifies over message || classical signature, and only so.
    const std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes> pq_key(
        sig.pqc.public_key.data(), crypto::kMlDsa65VerifyingKeyBytes);
    EXPECT_TRUE(crypto::mldsa65_verify(pq_key, concat(message, sig.classical.signature),
                                       sig.pqc.signature));
    if (!message.empty()) {
      EXPECT_FALSE(crypto::mldsa65_verify(pq_key, message, sig.pqc.signature));
    }
    // Hands the same parts to the project's own verifier under the strict policy. This ties signer
    // and verifier together: if one of them changed the binding order alone, the result would no
    // longer be HybridVerified.
    EXPECT_EQ(verify_hybrid_signature(message, base::base64_encode(sig.classical.signature),
                                      base::base64_encode(sig.pqc.signature),
                                      vector_string(v, "ed25519_pubkey_b64"), pq_key_b64,
                                      HybridPolicy::strict(), std::nullopt)
                  .kind,
              VerifyOutcome::Kind::HybridVerified);
  }
  // sign_pqc signs exactly the given bytes, with no binding.
  const auto raw = signer->sign_pqc(bytes_of("already bound"));
  // The decoded key needs a variable of its own, because the span built from it below points into
  // its storage and does not copy it.
  const auto key = base::base64_decode(pq_key_b64);
  EXPECT_TRUE(crypto::mldsa65_verify(
      std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(key.data(), key.size()),
      bytes_of("already bound"), raw));
}

// The engine's published encryption keys are the seed's self-encryption derivation; a
// hardware-held identity has no seed to derive from.
TEST_F(LocalSignerLoad, SelfEncKeysAreDerivedFromTheSoftwareSeed) {
  const auto signer = LocalSigner::load("node-key", ed_seed_, std::nullopt, std::nullopt);
  // The expected keys are derived from the vector's seed directly, not through the signer, so the
  // comparison also shows that load kept the right seed. One 32-byte seed yields both the X25519
  // and the ML-KEM-768 key, which is why no post-quantum seed is loaded.
  const auto seed = test::unhex(vector_string(test::vectors(), "ed25519_seed"));
  const crypto::SelfEncPublicKeysB64 expected = crypto::self_enc_public_keys_from_seed(
      std::span<const std::uint8_t, 32>(seed.data(), 32));
  const SelfEncPublicKeys keys = signer->self_enc_public_keys();
  EXPECT_EQ(base::base64_encode(keys.x25519), expected.x25519_base64);
  EXPECT_EQ(base::base64_encode(keys.ml_kem_768), expected.ml_kem_768_base64);

  auto hw = std::make_shared<test::FakeHardwareSigner>();
  // Construction rejects a public key that is not 32 bytes long, so the fake needs a fitting
  // answer before from_hardware is called.
  hw->public_key_answer = keyring::Bytes(32, 7);
  const auto hardware = LocalSigner::from_hardware("node", std::nullopt, hw, nullptr);
  const auto e = expect_throw<LocalSignerError>([&] { hardware->self_enc_public_keys(); });
  EXPECT_EQ(e.kind(), Kind::SelfEncRequiresSoftwareSeed);
  EXPECT_STREQ(e.what(),
               "self-enc derivation requires a software (plaintext-seed) identity; this signer "
               "is hardware-custodied");
}

TEST(LocalSignerHardware, ConstructionReadsTheKeyOnce) {
  auto hw = std::make_shared<test::FakeHardwareSigner>();
  hw->public_key_failure = keyring::KeyringError::hardware_error("token removed");
  auto e = expect_throw<LocalSignerError>(
      [&] { LocalSigner::from_hardware("node", std::nullopt, hw, nullptr); });
  // A key that cannot be read at construction is reported under ClassicalSign although nothing was
  // being signed; the words "hardware public_key" in the message tell the two situations apart.
  EXPECT_EQ(e.kind(), Kind::ClassicalSign);
  EXPECT_EQ(std::string(e.what()),
            std::string("classical (Ed25519) sign: hardware public_key: ") +
                keyring::KeyringError::hardware_error("token removed").what());

  // The simulated failure has to be cleared first, or the read would fail again and the length
  // check for 33 bytes would not be reached.
  hw->public_key_failure.reset();
  hw->public_key_answer = keyring::Bytes(33, 1);
  e = expect_throw<LocalSignerError>(
      [&] { LocalSigner::from_hardware("node", std::nullopt, hw, nullptr); });
  EXPECT_STREQ(
      e.what(),
      "classical (Ed25519) sign: hardware signer public key is 33 bytes, expected 32 (Ed25519)");

  // A post-quantum signer needs no pqc_key_id here.
  hw->public_key_answer = keyring::Bytes(32, 7);
  const auto signer =
      LocalSigner::from_hardware("node", std::nullopt, hw, std::make_shared<test::FakePqcSigner>());
  EXPECT_TRUE(signer->is_hardware());
  EXPECT_EQ(signer->public_key(),
            (crypto::Ed25519PublicKey{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                      7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
  // Changes the hardware's answer after construction. A signer that asked again would now return 8
  // as its first byte instead of 7.
  hw->public_key_answer = keyring::Bytes(32, 8);
  EXPECT_EQ(signer->public_key()[0], 7);  // cached, not read again
  // The id is empty although a post-quantum signer is present, so an empty id alone does not mean
  // that the identity is classical only.
  EXPECT_FALSE(signer->pqc_key_id().has_value());
}

TEST(LocalSignerHardware, SigningThroughTheHardwareSigner) {
  // The keyring's software signer stands in for hardware: its signatures are real Ed25519.
  const auto seed = test::unhex(vector_string(test::vectors(), "ed25519_seed"));
  auto hw = std::make_shared<keyring::Ed25519SoftwareSigner>(
      keyring::Ed25519SoftwareSigner::from_bytes(seed, "hw"));
  auto pqc = std::make_shared<test::FakePqcSigner>();
  // The classical signer is real and the post-quantum one is a fake that records its input, so the
  // first can be checked against the vectors and the second for what it was given.
  const auto signer = LocalSigner::from_hardware("node", "pq", hw, pqc);
  const auto& c = test::vectors().find("hybrid")->as_array()[1];
  const auto message = test::unhex(vector_string(c, "message"));

  // The same seed gives the same signature as in the software test, so callers of sign_classical
  // see no difference between the two kinds of custody.
  EXPECT_EQ(base::base64_encode(signer->sign_classical(message)),
            vector_string(c, "ed25519_sig_b64"));
  const auto sig = signer->sign_hybrid(message);
  ASSERT_EQ(pqc->signed_messages.size(), 1u);
  // Shows the binding directly: the fake was asked to sign the message with the classical
  // signature appended. The size assertion before it makes the index valid.
  EXPECT_EQ(pqc->signed_messages[0], concat(message, sig.classical.signature));
  // The fake's fixed answers come back unchanged; 3309 and 1952 bytes are the ML-DSA-65 signature
  // and public key sizes.
  EXPECT_EQ(sig.pqc.signature, keyring::Bytes(3309, 0x44));
  EXPECT_EQ(sig.pqc.public_key, keyring::Bytes(1952, 0x33));

  // The refusal follows from how the key is held and not from the key itself, which has just
  // produced a valid signature through sign_classical.
  const auto e = expect_throw<LocalSignerError>([&] { signer->sign_ed25519(message); });
  EXPECT_STREQ(
      e.what(),
      "classical (Ed25519) sign: synchronous sign_ed25519 is unavailable for a "
      "hardware-custodied classical key (its HardwareSigner::sign is async); use sign_hybrid");
}

// One signer is used throughout, and the steps change the fakes it shares. Each failure stays in
// force until it is reset, so the order of the steps matters.
TEST(LocalSignerHardware, SignerFailures) {
  auto hw = std::make_shared<test::FakeHardwareSigner>();
  auto pqc = std::make_shared<test::FakePqcSigner>();
  const auto signer = LocalSigner::from_hardware("node", "pq", hw, pqc);
  const auto message = bytes_of("m");

  // sign_ed25519 is refused without contacting the hardware.
  expect_throw<LocalSignerError>([&] { signer->sign_ed25519(message); });
  EXPECT_EQ(hw->sign_calls, 0);

  hw->sign_answer = keyring::Bytes(65, 1);
  // Both calls must apply the same length check to the classical signature, so one expected text
  // serves for both.
  for (bool hybrid : {false, true}) {
    const auto e = expect_throw<LocalSignerError>([&] {
      // The casts to void give both branches of the conditional a common type; the two calls
      // return different types, which could not be mixed otherwise.
      hybrid ? (void)signer->sign_hybrid(message) : (void)signer->sign_classical(message);
    });
    EXPECT_STREQ(
        e.what(),
        "classical (Ed25519) sign: hardware signer returned 65 bytes, expected 64 (Ed25519)");
  }
  // In the hybrid round the classical half failed first, so the post-quantum signer was not asked
  // for anything.
  EXPECT_TRUE(pqc->signed_messages.empty());

  hw->sign_failure = keyring::KeyringError::signing_failed("PIN locked");
  auto e = expect_throw<LocalSignerError>([&] { signer->sign_classical(message); });
  EXPECT_EQ(std::string(e.what()), std::string("classical (Ed25519) sign: ") +
                                       keyring::KeyringError::signing_failed("PIN locked").what());

  // Clears the failure and supplies a signature of the right length. The classical half then
  // succeeds, and the next error can come from the post-quantum half alone.
  hw->sign_failure.reset();
  hw->sign_answer = keyring::Bytes(64, 2);
  pqc->sign_failure = keyring::KeyringError::signing_failed("pq down");
  const std::string pq_text = keyring::KeyringError::signing_failed("pq down").what();
  e = expect_throw<LocalSignerError>([&] { signer->sign_hybrid(message); });
  EXPECT_EQ(e.kind(), Kind::PqcSign);
  EXPECT_EQ(std::string(e.what()), "PQC sign: " + pq_text);
  // sign_pqc has no classical step, yet it reports the failure in the same words as sign_hybrid.
  e = expect_throw<LocalSignerError>([&] { signer->sign_pqc(message); });
  EXPECT_EQ(std::string(e.what()), "PQC sign: " + pq_text);

  pqc->sign_failure.reset();
  // Signing works again and only the key read fails. A hybrid signature carries the public key, so
  // sign_hybrid fails as a whole and does not return a result without it.
  pqc->public_key_failure = keyring::KeyringError::key_not_found("pq");
  const std::string key_text = keyring::KeyringError::key_not_found("pq").what();
  e = expect_throw<LocalSignerError>([&] { signer->sign_hybrid(message); });
  EXPECT_EQ(std::string(e.what()), "PQC sign: " + key_text);
  // A key that cannot be read is an error, in contrast to an identity without a post-quantum key,
  // for which this call returns an empty optional.
  e = expect_throw<LocalSignerError>([&] { signer->local_pqc_public_key_b64(); });
  EXPECT_EQ(std::string(e.what()), "PQC sign: " + key_text);

  // Without a post-quantum signer nothing is signed, not even the classical half.
  const auto classical_only = LocalSigner::from_hardware("node", std::nullopt, hw, nullptr);
  // The counter already includes the calls made above, so the check compares it with this snapshot
  // and not with zero.
  const int calls = hw->sign_calls;
  e = expect_throw<LocalSignerError>([&] { classical_only->sign_hybrid(message); });
  EXPECT_EQ(e.kind(), Kind::PqcNotConfigured);
  EXPECT_EQ(hw->sign_calls, calls);
}

TEST(FederationKeyIdOf, KeyIdOfTheSignersLabelAndKey) {
  const auto seed = test::unhex(vector_string(test::vectors(), "ed25519_seed"));
  auto hw = std::make_shared<keyring::Ed25519SoftwareSigner>(
      keyring::Ed25519SoftwareSigner::from_bytes(seed, "Node 7"));
  // The label is normalised: "Node 7" becomes "node-7", in lower case with the space as a hyphen.
  // A ten-character suffix follows, and the seed is fixed, so the whole id can be compared.
  EXPECT_EQ(federation_key_id_of(hw), "node-7-kzdvvj2umn");

  auto fake = std::make_shared<test::FakeHardwareSigner>();
  fake->public_key_answer = keyring::Bytes(65, 4);  // an uncompressed P-256 point
  auto e = expect_throw<EngineSignError>([&] { federation_key_id_of(fake); });
  EXPECT_EQ(e.kind(), EngineSignError::Kind::LocalSigner);
  // inner() is an optional holding the wrapped LocalSignerError. The test must stop here if it is
  // empty, since the next line dereferences it.
  ASSERT_TRUE(e.inner().has_value());
  EXPECT_EQ(e.inner()->kind(), Kind::ClassicalSign);
  EXPECT_STREQ(
      e.what(),
      "classical (Ed25519) sign: federation_key_id_of: signer public_key is 65 bytes, not "
      "a 32-byte Ed25519 key \u2014 the federation signing identity must be Ed25519 (got a "
      "non-Ed25519 signer; pass an Ed25519 local_key_id/local_key_path)");

  // The 65-byte answer is still set, but the failed read is what gets reported: without a key
  // there is no length to complain about.
  fake->public_key_failure = keyring::KeyringError::hardware_not_available("no TPM");
  e = expect_throw<EngineSignError>([&] { federation_key_id_of(fake); });
  EXPECT_EQ(std::string(e.what()),
            std::string("classical (Ed25519) sign: federation_key_id_of: hardware public_key read "
                        "failed: ") +
                keyring::KeyringError::hardware_not_available("no TPM").what());

  // An engine composed without a classical signer has no federation identity: a failure to
  // name, never a crash.
  e = expect_throw<EngineSignError>([] { federation_key_id_of(nullptr); });
  EXPECT_STREQ(e.what(),
               "classical (Ed25519) sign: federation_key_id_of: this engine has no classical "
               "signer");
}

TEST(LocalSignerErrors, DisplayAndDebugForms) {
  // Each error has two texts. display is the message from what(), with strings as they are; debug
  // names the variant and its fields and escapes strings, so a "b" keeps plain quotes in the first
  // and gains backslashes in the second.
  const struct {
    LocalSignerError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {LocalSignerError::seed_read("/k", "No such file or directory (os error 2)"),
       "seed read (/k): No such file or directory (os error 2)",
       "SeedRead { path: \"/k\", source: \"No such file or directory (os error 2)\" }"},
      {LocalSignerError::seed_length("/k", 5),
       "seed wrong length: got 5 bytes from /k, expected 32",
       "SeedLength { path: \"/k\", got: 5 }"},
      {LocalSignerError::pqc_seed_load("/p", "x"), "ML-DSA-65 local seed load (/p): x",
       "PqcSeedLoad { path: \"/p\", detail: \"x\" }"},
      {LocalSignerError::pqc_sign("a \"b\""), "PQC sign: a \"b\"", "PqcSign(\"a \\\"b\\\"\")"},
      {LocalSignerError::pqc_not_configured(),
       "PQC local not configured (set pqc_key_id + pqc_key_path)", "PqcNotConfigured"},
      {LocalSignerError::self_enc_requires_software_seed(),
       "self-enc derivation requires a software (plaintext-seed) identity; this signer is "
       "hardware-custodied",
       "SelfEncRequiresSoftwareSeed"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }

  // EngineSignError has a text of its own when there is no signer at all. When it wraps a
  // LocalSignerError, what() passes the inner message on with nothing added, and only the debug
  // form shows the layer, as LocalSigner(PqcNotConfigured).
  const auto unavailable = EngineSignError::local_signer_unavailable();
  EXPECT_STREQ(unavailable.what(),
               "Engine has no LocalSigner \u2014 sign_hybrid requires construction via with_signer "
               "/ with_signer_arcs, not from_shared. Cohabitation consumers can rebuild a "
               "LocalSigner from DeRevuvo::keyring_signer().");
  EXPECT_EQ(unavailable.debug_string(), "LocalSignerUnavailable");
  const auto wrapped = EngineSignError::local_signer(LocalSignerError::pqc_not_configured());
  EXPECT_STREQ(wrapped.what(), "PQC local not configured (set pqc_key_id + pqc_key_path)");
  EXPECT_EQ(wrapped.debug_string(), "LocalSigner(PqcNotConfigured)");
}

}  // namespace
}  // namespace fenra::records
