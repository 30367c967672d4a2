/*
 * Tests an ML-DSA-65 seed kept in a JSON file, encrypted under a key derived from a token's
 * Ed25519 signature. Provisioning writes the file and opens it again as a check; opening has the
 * token sign the same challenge, derives the same key and recovers the seed. The scheme therefore
 * rests on the token signing deterministically. The tests cover the file's name and exact text, a
 * kill during a rewrite, altered files, and signers that do not repeat their signatures. Most need
 * a SoftHSM token, while the kill test uses a software signer.
 */
#include "fenra/keyring/usb_wrapped_seed.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/pkcs11_signer.hpp"
#include "softhsm_token.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

using test::expect_throws;
using test::SoftHsmToken;

// The label serves both as the name given to the signer and as the token object to look up, so
// different labels give signers over different keys of one token.
std::shared_ptr<HardwareSigner> token_signer(const SoftHsmToken& token, const char* label) {
  Pkcs11SignerConfig config;
  config.module_path = token.module();
  config.user_pin = SoftHsmToken::kPin;
  config.object_label = label;
  return Pkcs11Signer::create(label, config);
}

// The real token, except that every signature after the first `honest` ones has a byte changed:
// a token that stops reproducing its wrap key.
class DriftingSigner final : public HardwareSigner {
 public:
  // With honest = 2, calls 0 and 1 pass through unchanged and call 2 is the first altered one.
  DriftingSigner(std::shared_ptr<HardwareSigner> inner, int honest)
      : inner_(std::move(inner)), honest_(honest) {}
  ClassicalAlgorithm algorithm() const override { return inner_->algorithm(); }
  HardwareType hardware_type() const override { return inner_->hardware_type(); }
  // Passed on unaltered, so a drifting token still matches the public key recorded in the blob and
  // fails later, at decryption.
  Bytes public_key() const override { return inner_->public_key(); }
  Bytes sign(std::span<const std::uint8_t> message) const override {
    Bytes signature = inner_->sign(message);
    // fetch_add returns the count before this call. One flipped bit is enough, since the whole
    // signature feeds the key derivation.
    if (calls_.fetch_add(1) >= honest_) signature[0] ^= 1;
    return signature;
  }
  PlatformAttestation attestation() const override { return inner_->attestation(); }
  void generate_key(const KeyGenOptions& options) const override { inner_->generate_key(options); }
  bool has_key(std::string_view alias) const override { return inner_->has_key(alias); }
  void delete_key(std::string_view alias) const override { inner_->delete_key(alias); }
  std::string_view key_id() const noexcept override { return inner_->key_id(); }
  StorageDescriptor storage_descriptor() const override { return inner_->storage_descriptor(); }

 private:
  std::shared_ptr<HardwareSigner> inner_;
  int honest_;
  // Mutable because sign is const, yet has to count its calls.
  mutable std::atomic<int> calls_{0};
};

std::string read_text(const std::filesystem::path& path) {
  const auto bytes = test::read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  test::write_bytes(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Borrows the text without copying; the span must not outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Holds a slash, a two-byte UTF-8 letter and a dot, which the file name has to replace.
const std::string kKeyId = "holder/\xce\xb1.1";  // holder/α.1

TEST(UsbWrappedSeed, FileNamesAndChallengeKeepTheKeyIdWhereTheyMust) {
  // One underscore per character and not per byte: the slash, the alpha and the dot give three,
  // although the alpha is two bytes.
  EXPECT_EQ(usb_blob_path("/usb", kKeyId), "/usb/holder___1.fenra-mldsa-usb.json");
  // Letters, digits, hyphen and underscore pass unchanged.
  EXPECT_EQ(usb_blob_path("/usb", "Key-09_z"), "/usb/Key-09_z.fenra-mldsa-usb.json");
  // The challenge carries the key id unreplaced, so ids that share a file name still get different
  // wrap keys. No newline follows the id.
  const Bytes challenge = usb_wrap_challenge(kKeyId);
  EXPECT_EQ(std::string(challenge.begin(), challenge.end()),
            "fenra.accord.mldsa-usb-wrap.v1\n" + kKeyId);
}

// A provisioning killed while it rewrites the blob leaves the earlier blob or the new one, and
// either opens to its seed.
TEST(UsbWrappedSeed, AKillMidWriteLeavesABlobThatOpens) {
  test::TempDir dir;
  const auto token_seed = test::pattern(32, 40);
  // A software signer with a fixed seed stands in for the token, so this test needs no SoftHSM.
  const auto token = Ed25519SoftwareSigner::new_with_seed(
      std::span<const std::uint8_t, 32>(token_seed.data(), 32), "token");
  const auto a = test::pattern(32, 1);
  const auto b = test::pattern(32, 2);
  // Written before the first fork, so even a child killed before its first write leaves a blob to
  // open.
  UsbWrappedMlDsa65Signer::provision(dir.path(), "k1", token,
                                     std::span<const std::uint8_t, 32>(a.data(), 32));
  const Bytes public_a = MlDsa65SoftwareSigner::from_bytes(a, "k1").public_key();
  const Bytes public_b = MlDsa65SoftwareSigner::from_bytes(b, "k1").public_key();
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no exit; the child runs until the parent's SIGKILL.
      for (int i = 0;; ++i) {
        // Alternates the two seeds, so consecutive writes in a child carry different contents and
        // the parent can recognise either by its public key.
        const auto& seed = i % 2 == 0 ? b : a;
        UsbWrappedMlDsa65Signer::provision(dir.path(), "k1", token,
                                           std::span<const std::uint8_t, 32>(seed.data(), 32));
      }
    }
    // A later point of the writes each round: the delay places the kill, it waits for nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + round * 9));
    ::kill(child, SIGKILL);
    // The child is reaped before the blob is opened, so nothing is still writing to the directory.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A half-written file would make this throw and fail the test; the comparison below then
    // accepts either complete blob.
    const Bytes opened = UsbWrappedMlDsa65Signer::open(dir.path(), "k1", token).public_key();
    EXPECT_TRUE(opened == public_a || opened == public_b);
  }
}

TEST(UsbWrappedSeed, ProvisionedFileIsExactlyTheDocumentedFormAndOpensWithTheToken) {
  FENRA_REQUIRE_SOFTHSM(token);
  test::TempDir dir;
  const auto usb = dir / "usb" / "fenra";  // created with its parents
  const auto seed = test::pattern(32, 7);
  const auto signer = token_signer(*token, "fenra-ed");
  // The seed is given here, so the expected public key and signatures can be computed
  // independently.
  const auto provisioned = UsbWrappedMlDsa65Signer::provision(
      usb, kKeyId, *signer, std::span<const std::uint8_t, 32>(seed.data(), 32));

  const auto reference = MlDsa65SoftwareSigner::from_bytes(seed, kKeyId);
  const auto path = usb / "holder___1.fenra-mldsa-usb.json";
  const std::string text = read_text(path);
  const WrappedBlob blob = parse_wrapped_blob(text);
  // The values are hex despite the member names: 64 digits are a 32-byte salt, 24 a 12-byte nonce,
  // and 96 are 48 bytes, the 32-byte seed plus the 16-byte GCM tag.
  EXPECT_EQ(blob.salt_b64.size(), 64u);
  EXPECT_EQ(blob.nonce_b64.size(), 24u);
  EXPECT_EQ(blob.ciphertext_b64.size(), 96u);
  // Salt, nonce and ciphertext are taken from the file itself; the other members are computed
  // here. The comparison also fixes member order, indentation and the missing final newline.
  const std::string expected =
      "{\n"
      "  \"schema\": \"fenra.mldsa-usb-wrap.v1\",\n"
      "  \"key_id\": \"" +
      kKeyId +
      "\",\n"
      "  \"ed25519_pubkey_b64\": \"" +
      base::hex_encode(signer->public_key()) +
      "\",\n"
      "  \"mldsa65_pubkey_b64\": \"" +
      base::hex_encode(reference.public_key()) +
      "\",\n"
      "  \"salt_b64\": \"" +
      blob.salt_b64 +
      "\",\n"
      "  \"nonce_b64\": \"" +
      blob.nonce_b64 +
      "\",\n"
      "  \"ciphertext_b64\": \"" +
      blob.ciphertext_b64 +
      "\"\n"
      "}";
  EXPECT_EQ(text, expected);

  // The ciphertext is AES-256-GCM under HKDF-SHA256(salt, token signature over the challenge,
  // "fenra-mldsa-usb-wrap-key-v1"), computed here from the parts.
  const Bytes signature = signer->sign(usb_wrap_challenge(kKeyId));
  const auto key = crypto::hkdf_sha256(signature, base::hex_decode(blob.salt_b64),
                                       bytes_of("fenra-mldsa-usb-wrap-key-v1"), 32);
  const auto nonce = base::hex_decode(blob.nonce_b64);
  // No associated data goes in: the members outside the ciphertext are not covered by the tag and
  // need checks of their own.
  EXPECT_EQ(crypto::aes256_gcm_open(std::span<const std::uint8_t, 32>(key.data(), 32),
                                    std::span<const std::uint8_t, 12>(nonce.data(), 12),
                                    base::hex_decode(blob.ciphertext_b64)),
            seed);

  // Provisioned and reopened signers sign as the software signer of the same seed.
  const auto opened = UsbWrappedMlDsa65Signer::open(usb, kKeyId, *signer);
  for (const auto* s : {&provisioned, &opened}) {
    EXPECT_EQ(s->public_key(), reference.public_key());
    // Equal signatures also require ML-DSA signing to be deterministic here.
    EXPECT_EQ(s->sign(bytes_of("accord")), reference.sign(bytes_of("accord")));
    EXPECT_EQ(s->key_id(), kKeyId);
    EXPECT_EQ(s->storage_descriptor(), (StorageDescriptor{StorageDescriptor::SoftwareFile{path}}));
  }
  // Opening never touches the directory.
  EXPECT_EQ(read_text(path), text);
  // The blob is the sole entry, so provisioning leaves no temporary file beside it.
  EXPECT_EQ(test::names_in(usb), std::vector<std::string>{"holder___1.fenra-mldsa-usb.json"});
}

TEST(UsbWrappedSeed, AnotherTokenOrOneChangedByteIsRefused) {
  FENRA_REQUIRE_SOFTHSM(token);
  test::TempDir dir;
  std::string text;
  {
    const auto signer = token_signer(*token, "fenra-ed");
    // Without a seed argument the test does not know the seed; it needs just the resulting text as
    // a base for the altered files.
    UsbWrappedMlDsa65Signer::provision(dir.path(), "k1", *signer);
    text = read_text(dir / "k1.fenra-mldsa-usb.json");
  }
  {
    // A second key on the same token plays the different token; its public key already differs
    // from the recorded one.
    const auto other = token_signer(*token, "fenra-ed2");
    const auto e = expect_throws<KeyringError>(
        [&] { UsbWrappedMlDsa65Signer::open(dir.path(), "k1", *other); });
    EXPECT_EQ(e.kind(), KeyringError::Kind::InvalidKey);
    EXPECT_EQ(std::string(e.what()),
              "Invalid key: this USB blob is bound to a different YubiKey (Ed25519 pubkey "
              "mismatch)");
  }
  const auto signer = token_signer(*token, "fenra-ed");
  const WrappedBlob good = parse_wrapped_blob(text);
  // Changes one digit and keeps the text valid hex, so the altered value decodes and is refused by
  // a later check.
  auto flip = [](std::string hex, std::size_t at) {
    hex[at] = hex[at] == '0' ? '1' : '0';
    return hex;
  };
  struct Case {
    const char* name;
    std::string file;
    std::string message;
  };
  // Each case starts from a fresh copy of the good blob, so exactly one member differs.
  auto with = [&](auto change) {
    WrappedBlob blob = good;
    change(blob);
    return serialize_wrapped_blob(blob);
  };
  // In the 96 ciphertext digits, 0 to 63 are the encrypted seed and 64 to 95 the tag, so digit 10
  // hits the seed and digit 95 the tag. A changed ML-DSA-65 key still decrypts and is caught by
  // comparing it with the key the seed produces.
  const std::vector<Case> cases = {
      {"ciphertext byte",
       with([&](WrappedBlob& b) { b.ciphertext_b64 = flip(b.ciphertext_b64, 10); }),
       "AEAD open failed — wrong YubiKey, wrong PIN-gated key, or tampered USB blob"},
      {"tag byte", with([&](WrappedBlob& b) { b.ciphertext_b64 = flip(b.ciphertext_b64, 95); }),
       "AEAD open failed — wrong YubiKey, wrong PIN-gated key, or tampered USB blob"},
      {"salt byte", with([&](WrappedBlob& b) { b.salt_b64 = flip(b.salt_b64, 0); }),
       "AEAD open failed — wrong YubiKey, wrong PIN-gated key, or tampered USB blob"},
      {"nonce byte", with([&](WrappedBlob& b) { b.nonce_b64 = flip(b.nonce_b64, 23); }),
       "AEAD open failed — wrong YubiKey, wrong PIN-gated key, or tampered USB blob"},
      {"short ciphertext", with([&](WrappedBlob& b) { b.ciphertext_b64 = "00ff"; }),
       "AEAD open failed — wrong YubiKey, wrong PIN-gated key, or tampered USB blob"},
      {"recorded ML-DSA-65 key",
       with([&](WrappedBlob& b) { b.mldsa65_pubkey_b64 = flip(b.mldsa65_pubkey_b64, 100); }),
       "unwrapped seed does not reproduce the recorded ML-DSA-65 pubkey (corrupt blob)"},
      {"token key in upper case", with([&](WrappedBlob& b) {
         // The hex value stays the same but is still refused: the recorded key is compared as
         // lower-case text, not as decoded bytes.
         for (char& c : b.ed25519_pubkey_b64) c = static_cast<char>(std::toupper(c));
       }),
       "this USB blob is bound to a different YubiKey (Ed25519 pubkey mismatch)"},
      {"schema", with([](WrappedBlob& b) { b.schema = "x"; }), "unexpected blob schema \"x\""},
      {"key id", with([](WrappedBlob& b) { b.key_id = "k2"; }),
       "blob key_id \"k2\" != requested \"k1\""},
      {"odd salt", with([](WrappedBlob& b) { b.salt_b64 = "abc"; }), "salt: Odd number of digits"},
      {"bad nonce digit", with([](WrappedBlob& b) { b.nonce_b64[4] = 'g'; }),
       "nonce: Invalid character 'g' at position 4"},
      {"short nonce", with([](WrappedBlob& b) { b.nonce_b64.resize(22); }), "nonce: "},
      {"missing member", "{\"schema\": \"fenra.mldsa-usb-wrap.v1\"}",
       "parse blob: missing field `key_id`"},
      {"duplicate member", "{\"schema\": \"a\", \"schema\": \"b\"}",
       "parse blob: duplicate field `schema`"},
      {"number member", "{\"schema\": 1}", "parse blob: invalid type"},
      {"not JSON", "\x01", "parse blob: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's file, so the cases do not build on each other.
    write_text(dir / "k1.fenra-mldsa-usb.json", c.file);
    const auto e = expect_throws<KeyringError>(
        [&] { UsbWrappedMlDsa65Signer::open(dir.path(), "k1", *signer); });
    EXPECT_EQ(e.kind(), KeyringError::Kind::InvalidKey);
    // A substring match, because what() adds the kind prefix and some cases give just the start of
    // the message.
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }

  // Other member orders, extra members and the array form all read.
  const std::string reordered = "{\"extra\": [1, {\"x\": null}], \"ciphertext_b64\": \"" +
                                good.ciphertext_b64 + "\", \"nonce_b64\": \"" + good.nonce_b64 +
                                "\", \"salt_b64\": \"" + good.salt_b64 +
                                "\", \"mldsa65_pubkey_b64\": \"" + good.mldsa65_pubkey_b64 +
                                "\", \"ed25519_pubkey_b64\": \"" + good.ed25519_pubkey_b64 +
                                "\", \"key_id\": \"k1\", \"schema\": \"" + good.schema + "\"}";
  // The array form has no names, so position decides: schema, key id, Ed25519 key, ML-DSA-65 key,
  // salt, nonce, ciphertext.
  const std::string array = "[\"" + good.schema + "\",\"k1\",\"" + good.ed25519_pubkey_b64 +
                            "\",\"" + good.mldsa65_pubkey_b64 + "\",\"" + good.salt_b64 + "\",\"" +
                            good.nonce_b64 + "\",\"" + good.ciphertext_b64 + "\"]";
  for (const auto& file : {reordered, array}) {
    write_text(dir / "k1.fenra-mldsa-usb.json", file);
    // 1952 bytes is the size of an ML-DSA-65 public key. The size is enough here, since open
    // itself compares the key with the recorded one.
    EXPECT_EQ(UsbWrappedMlDsa65Signer::open(dir.path(), "k1", *signer).public_key().size(), 1952u);
  }
  const auto missing = expect_throws<KeyringError>(
      [&] { UsbWrappedMlDsa65Signer::open(dir.path(), "absent", *signer); });
  EXPECT_NE(std::string(missing.what()).find("read USB blob "), std::string::npos);
}

TEST(UsbWrappedSeed, FailedProvisioningLeavesNoFile) {
  FENRA_REQUIRE_SOFTHSM(token);
  test::TempDir dir;
  {
    // ECDSA signatures differ on every call: refused before anything is written.
    const auto p256 = token_signer(*token, "fenra-p256");
    const auto e = expect_throws<KeyringError>(
        [&] { UsbWrappedMlDsa65Signer::provision(dir / "usb", "k1", *p256); });
    EXPECT_EQ(std::string(e.what()),
              "Invalid key: Ed25519 signer is non-deterministic — cannot derive a stable wrap "
              "key (Ed25519 MUST be RFC 8032 deterministic)");
    // The signature check comes before the directory is created, so not even an empty directory
    // appears.
    EXPECT_FALSE(std::filesystem::exists(dir / "usb"));
  }
  {
    // Deterministic twice, then no longer: the file is written, fails to open and is removed.
    const auto drifting = DriftingSigner(token_signer(*token, "fenra-ed"), 2);
    const auto e = expect_throws<KeyringError>(
        [&] { UsbWrappedMlDsa65Signer::provision(dir / "usb", "k1", drifting); });
    EXPECT_EQ(e.kind(), KeyringError::Kind::InvalidKey);
    EXPECT_NE(std::string(e.what()).find("verify-by-open failed — the token did not reproduce "
                                         "the wrap key"),
              std::string::npos);
    // The outer message carries the full text of the error from the failed open, so the cause
    // stays visible.
    EXPECT_NE(std::string(e.what()).find(": Invalid key: AEAD open failed"), std::string::npos)
        << e.what();
    // Unlike the refused P-256 signer, this run got as far as creating the directory; it stays,
    // but empty.
    EXPECT_TRUE(test::names_in(dir / "usb").empty());
  }
}

}  // namespace
}  // namespace fenra::keyring
