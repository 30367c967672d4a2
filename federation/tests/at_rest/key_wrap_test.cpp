// The self-wrap under the content master and the v2 hybrid wrap to a device: round trips, the
// envelope's form, and each refusal with its kind, in the order the unwrap checks them.

#include "fenra/federation/at_rest/key_wrap.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/key_grant.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/x25519.hpp"
#include "federation/tests/at_rest/key_wrap_support.hpp"

namespace fenra::federation::at_rest {
namespace {

using Kind = AtRestCryptoError::Kind;
using test::DeviceKeys;

std::array<std::uint8_t, 32> bytes32(std::uint8_t fill) {
  std::array<std::uint8_t, 32> out{};
  out.fill(fill);
  return out;
}

// Copies the key bytes out of the Dek into a plain array, so that a result can be compared with
// the array that went into the wrap.
std::array<std::uint8_t, 32> bytes_of(const Dek& dek) {
  std::array<std::uint8_t, 32> out{};
  std::copy(dek.bytes().begin(), dek.bytes().end(), out.begin());
  return out;
}

// Runs a step that must be refused and hands back its error for inspection. When nothing is thrown
// it records a failure and returns a placeholder, so the loops over cases carry on with the next
// one.
AtRestCryptoError failure(const std::function<void()>& step) {
  try {
    step();
  } catch (const AtRestCryptoError& error) {
    return error;
  }
  ADD_FAILURE() << "no at-rest crypto error";
  return AtRestCryptoError::crypto("none");
}

// Valid base64 of a chosen number of bytes, which gets a wrong-sized value past the decoding step
// and on to the length checks.
std::string b64(std::size_t length) { return base::base64_encode(std::vector<std::uint8_t>(length, 7)); }

// The envelope text with one member replaced (or removed when `value` is null).
std::string with_member(const std::string& envelope, std::string_view name, const char* value) {
  // The replacement is parsed as JSON, so a string value must bring its own quotes while a bare 7
  // becomes a number. A name that the envelope lacks changes nothing, because members are only
  // replaced or dropped here and not added.
  base::json::Value doc = base::json::parse(envelope);
  base::json::Object rebuilt;
  for (const auto& [key, member] : doc.as_object()) {
    if (key == name) {
      if (value != nullptr) rebuilt.push_back(key, base::json::parse(value));
    } else {
      rebuilt.push_back(key, member);
    }
  }
  // Moves the rebuilt object into the value that is written, so rebuilt must not be used after
  // this.
  return base::json::write_compact(base::json::Value(std::move(rebuilt)));
}

TEST(AtRestSelfWrap, RoundTripsIn80CharactersAndRefusesDamage) {
  const auto master = bytes32(1);
  const auto dek = bytes32(2);
  const std::string wrap = wrap_dek_for_persist(master, dek);
  // The frame is a 12-byte nonce, the 32-byte key and a 16-byte tag, 60 bytes in all. Base64 turns
  // each 3 bytes into 4 characters, which gives 80 with no padding.
  EXPECT_EQ(wrap.size(), 80u);
  EXPECT_NE(wrap, wrap_dek_for_persist(master, dek));  // a fresh nonce each time
  EXPECT_EQ(bytes_of(unwrap_self_wrapped_dek(master, wrap)), dek);

  struct Case {
    std::string wrap;
    Kind kind;
    std::string message;
  };
  // The cases walk through the unwrap's stages: decoding, then the length of the nonce, then the
  // open. Eleven bytes cannot hold a nonce and are a decode error. Twelve bytes are a nonce with
  // nothing after it, so they pass the length check and fail in the cipher, as a wrap under
  // another master does.
  const Case cases[] = {
      {"not base64!", Kind::EnvelopeDecode, "self-wrap base64: "},
      {b64(11), Kind::EnvelopeDecode, "self-wrap is 11 bytes, shorter than the 12-byte nonce"},
      {b64(12), Kind::Crypto,
       "aes-gcm unwrap dek: AES-256-GCM open failed (tag mismatch or malformed ciphertext)"},
      {wrap_dek_for_persist(bytes32(9), dek), Kind::Crypto, "aes-gcm unwrap dek: "},
  };
  for (const Case& c : cases) {
    const AtRestCryptoError error = failure([&] { unwrap_self_wrapped_dek(master, c.wrap); });
    EXPECT_EQ(error.kind(), c.kind) << c.wrap;
    // Only the start of the message is compared, because the underlying reason follows some of
    // these prefixes.
    EXPECT_EQ(error.message().rfind(c.message, 0), 0u) << error.what();
  }
}

TEST(AtRestSelfWrap, APlaintextOfAnotherLengthIsRefused) {
  // A wrap of 31 bytes under the master: well-formed, but not a DEK.
  const auto master = bytes32(1);
  std::array<std::uint8_t, 12> nonce{};
  const std::vector<std::uint8_t> short_dek(31, 5);
  std::vector<std::uint8_t> framed(nonce.begin(), nonce.end());
  // The frame is built by hand as nonce followed by ciphertext and tag, here 12 + 31 + 16 = 59
  // bytes. It is sealed under the right master, so the open succeeds and only the check on the
  // opened length can refuse it.
  const std::vector<std::uint8_t> sealed = crypto::aes256_gcm_seal(master, nonce, short_dek);
  framed.insert(framed.end(), sealed.begin(), sealed.end());
  const AtRestCryptoError error =
      failure([&] { unwrap_self_wrapped_dek(master, base::base64_encode(framed)); });
  EXPECT_EQ(error.kind(), Kind::InvalidLength);
  EXPECT_EQ(std::string(error.what()), "at-rest invalid length: unwrapped DEK is 31 bytes, expected 32");
}

TEST(AtRestV2Wrap, EachWrapIsFreshAndOpensOnlyForItsDevice) {
  const DeviceKeys alice = DeviceKeys::generate();
  const DeviceKeys bob = DeviceKeys::generate();
  const auto dek = bytes32(0x5a);
  const std::string first = wrap_key_grant_v2(alice.x25519_b64, alice.ml_kem_b64, dek);
  const std::string second = wrap_key_grant_v2(alice.x25519_b64, alice.ml_kem_b64, dek);
  // Equal inputs must not give equal envelopes, yet both must open to the same key, as the next
  // two checks show.
  EXPECT_NE(first, second);
  EXPECT_EQ(bytes_of(unwrap_key_grant_v2(alice.halves, first)), dek);
  EXPECT_EQ(bytes_of(unwrap_key_grant_v2(alice.halves, second)), dek);

  // Pins the exact start of the text, and so the algorithm identifier, the compact form and the
  // place of the first two members.
  EXPECT_EQ(first.rfind("{\"algorithm\":\"x25519_mlkem768_aes256_gcm_hkdf_sha256\",\"ciphertext_b64\":\"", 0), 0u);
  EXPECT_EQ(first.find(' '), std::string::npos);
  const base::json::Value doc = base::json::parse(first);
  std::vector<std::string> names;
  for (const auto& [name, value] : doc.as_object()) names.push_back(name);
  // The comparison of vectors depends on order as well as content, so a renamed, added or
  // reordered member fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"algorithm", "ciphertext_b64", "ephemeral_x25519_public_key_b64",
                                             "ml_kem_ciphertext_b64", "nonce_b64"}));

  // ML-KEM decapsulation with the wrong key yields a different secret instead of an error. The
  // wrong device therefore shows up only when the AES-GCM tag does not match, which is why the
  // kind is Crypto and the text names the open.
  const AtRestCryptoError other = failure([&] { unwrap_key_grant_v2(bob.halves, first); });
  EXPECT_EQ(other.kind(), Kind::Crypto);
  EXPECT_EQ(other.message().rfind("key_grant v2 unwrap: AES-256-GCM open failed", 0), 0u) << other.what();

  // Either half alone is not enough: a device whose X25519 key is right but whose ML-KEM key
  // differs cannot open it.
  ContentKemPrivateHalves mixed = alice.halves;
  // Both ML-KEM halves are exchanged together so that they remain a matching pair, while the
  // X25519 private key is still alice's. The refusal then comes from the differing secret and not
  // from an inconsistent key pair.
  mixed.ml_kem_768_private = bob.halves.ml_kem_768_private;
  mixed.ml_kem_768_public = bob.halves.ml_kem_768_public;
  EXPECT_EQ(failure([&] { unwrap_key_grant_v2(mixed, first); }).kind(), Kind::Crypto);

  // An extra member is ignored.
  const std::string extra = first.substr(0, first.size() - 1) +
                            ",\"zz_unknown\":\"x\"}";
  // The extra member was spliced in by cutting off the closing brace and writing a new one after
  // it, so the members of the real wrap are unchanged.
  EXPECT_EQ(bytes_of(unwrap_key_grant_v2(alice.halves, extra)), dek);
}

TEST(AtRestV2Wrap, WrapRefusesUnusableRecipientKeys) {
  const DeviceKeys alice = DeviceKeys::generate();
  const auto dek = bytes32(1);
  struct Case {
    std::string x25519;
    std::string ml_kem;
    Kind kind;
    std::string message;
  };
  // The X25519 cases carry a good ML-KEM key and the other way round, so each row has one defect.
  // A wrong X25519 length is InvalidLength, whereas a wrong ML-KEM length comes from the wrap
  // primitive as Crypto. The last key has the right 1184 bytes, but 0xff throughout encodes
  // coefficients of 4095, above ML-KEM's modulus of 3329, so its content is refused.
  const Case cases[] = {
      {"%%%", alice.ml_kem_b64, Kind::EnvelopeDecode, "recipient x25519 base64: "},
      {b64(31), alice.ml_kem_b64, Kind::InvalidLength, "x25519 pubkey is 31 bytes, expected 32"},
      {alice.x25519_b64, "%%%", Kind::EnvelopeDecode, "recipient ml-kem base64: "},
      {alice.x25519_b64, b64(1183), Kind::Crypto,
       "key_grant v2 wrap: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)"},
      {alice.x25519_b64, base::base64_encode(std::vector<std::uint8_t>(1184, 0xff)), Kind::Crypto,
       "key_grant v2 wrap: ML-KEM-768 pubkey invalid"},
  };
  for (const Case& c : cases) {
    const AtRestCryptoError error = failure([&] { wrap_key_grant_v2(c.x25519, c.ml_kem, dek); });
    EXPECT_EQ(error.kind(), c.kind) << c.message;
    EXPECT_EQ(error.message().rfind(c.message, 0), 0u) << error.what();
  }
}

TEST(AtRestV2Wrap, UnwrapRefusalsInTheirOrder) {
  const DeviceKeys alice = DeviceKeys::generate();
  const std::string good = wrap_key_grant_v2(alice.x25519_b64, alice.ml_kem_b64, bytes32(3));
  // Quoted because with_member parses its replacement as JSON.
  const std::string short_ephemeral = "\"" + b64(31) + "\"";
  struct Case {
    const char* what;
    std::string envelope;
    Kind kind;
    std::string message;
  };
  // Most rows carry one defect in an otherwise good envelope. The row with both a short ephemeral
  // key and no nonce pins the order: the ephemeral key is reported, so it is checked first. A
  // member of the wrong JSON type counts as missing, and so does the algorithm when the document
  // is an array. The name v1"x shows that a foreign algorithm is quoted with its inner quote
  // escaped.
  const Case cases[] = {
      {"not json", "{", Kind::EnvelopeDecode, "v2 envelope decode: "},
      {"array", "[1]", Kind::EnvelopeDecode, "v2 envelope: missing algorithm"},
      {"no algorithm", with_member(good, "algorithm", nullptr), Kind::EnvelopeDecode,
       "v2 envelope: missing algorithm"},
      {"numeric algorithm", with_member(good, "algorithm", "7"), Kind::EnvelopeDecode,
       "v2 envelope: missing algorithm"},
      {"other algorithm", with_member(good, "algorithm", R"("v1\"x")"), Kind::Crypto,
       "v2 envelope: algorithm \"v1\\\"x\" is not the v2 hybrid wrap identifier"},
      {"no ephemeral", with_member(good, "ephemeral_x25519_public_key_b64", nullptr),
       Kind::EnvelopeDecode, "v2 envelope: missing ephemeral_x25519_public_key_b64"},
      {"short ephemeral before missing nonce",
       with_member(with_member(good, "nonce_b64", nullptr), "ephemeral_x25519_public_key_b64",
                   short_ephemeral.c_str()),
       Kind::InvalidLength, "ephemeral x25519 is 31 bytes"},
      {"missing nonce", with_member(good, "nonce_b64", nullptr), Kind::EnvelopeDecode,
       "v2 envelope: missing nonce_b64"},
      {"bad nonce base64", with_member(good, "nonce_b64", R"("AAA")"), Kind::EnvelopeDecode,
       "v2 envelope nonce_b64: "},
      {"short nonce", with_member(good, "nonce_b64", ("\"" + b64(11) + "\"").c_str()),
       Kind::InvalidLength, "nonce is 11 bytes"},
      {"numeric ml-kem ciphertext", with_member(good, "ml_kem_ciphertext_b64", "1"),
       Kind::EnvelopeDecode, "v2 envelope: missing ml_kem_ciphertext_b64"},
      {"short ml-kem ciphertext", with_member(good, "ml_kem_ciphertext_b64", ("\"" + b64(1087) + "\"").c_str()),
       Kind::Crypto, "key_grant v2 unwrap: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)"},
      {"no sealed dek", with_member(good, "ciphertext_b64", nullptr), Kind::EnvelopeDecode,
       "v2 envelope: missing ciphertext_b64"},
  };
  for (const Case& c : cases) {
    const AtRestCryptoError error = failure([&] { unwrap_key_grant_v2(alice.halves, c.envelope); });
    EXPECT_EQ(error.kind(), c.kind) << c.what;
    EXPECT_EQ(error.message().rfind(c.message, 0), 0u) << c.what << ": " << error.what();
  }

  // The envelope is good and the key halves are a copy, so the seed cut from 64 to 63 bytes is the
  // only defect.
  ContentKemPrivateHalves short_seed = alice.halves;
  short_seed.ml_kem_768_private.resize(63);
  const AtRestCryptoError seed = failure([&] { unwrap_key_grant_v2(short_seed, good); });
  EXPECT_EQ(seed.message(), "key_grant v2 unwrap: ML-KEM-768 privkey wrong length (expected 64, got 63)");
}

}  // namespace
}  // namespace fenra::federation::at_rest

namespace fenra::federation::at_rest {
namespace {

// A well-formed v2 envelope for `device` whose sealed value is `plaintext`, of any length: the
// hybrid key agreement and key derivation of a real wrap, around a value that is not a DEK.
std::string v2_envelope_of(const test::DeviceKeys& device, const std::vector<std::uint8_t>& plaintext) {
  // The spans below take a fixed 32 bytes from this vector without looking at its size, so the
  // device must hold a full X25519 public key, as a generated one does.
  const std::vector<std::uint8_t> x25519_public = base::base64_decode(device.x25519_b64);
  const std::vector<std::uint8_t> ml_kem_public = base::base64_decode(device.ml_kem_b64);
  const crypto::X25519EphemeralAgreement agreement =
      crypto::x25519_ephemeral_agree(std::span<const std::uint8_t, 32>(x25519_public.data(), 32));
  const crypto::MlKem768Encapsulation encapsulation = crypto::mlkem768_encapsulate(ml_kem_public);
  // The key depends on both shared secrets, the ephemeral and recipient X25519 keys, the ML-KEM
  // ciphertext and the ML-KEM public key. The unwrap has to arrive at the same inputs from its
  // side; one that differed or changed places would give another key, and the envelope would not
  // open at all.
  const crypto::GrantKek kek = crypto::key_grant_kek_v2(
      agreement.shared_secret.bytes(), encapsulation.shared_secret.bytes(),
      agreement.ephemeral_public, std::span<const std::uint8_t, 32>(x25519_public.data(), 32),
      encapsulation.ciphertext, ml_kem_public);
  std::array<std::uint8_t, 12> nonce{};
  // The nonce can be fixed because each call derives a new kek from a fresh ephemeral key, so no
  // key and nonce pair repeats.
  nonce.fill(9);
  const std::vector<std::uint8_t> sealed = crypto::aes256_gcm_seal(kek.bytes(), nonce, plaintext);
  // Members are added in the order that a real wrap writes them, checked in an earlier test.
  base::json::Object object;
  object.push_back("algorithm", std::string(kKeyGrantWrapV2Algorithm));
  object.push_back("ciphertext_b64", base::base64_encode(sealed));
  object.push_back("ephemeral_x25519_public_key_b64",
                   base::base64_encode(agreement.ephemeral_public));
  object.push_back("ml_kem_ciphertext_b64", base::base64_encode(encapsulation.ciphertext));
  object.push_back("nonce_b64", base::base64_encode(nonce));
  return base::json::write_compact(base::json::Value(std::move(object)));
}

TEST(AtRestV2Wrap, AnOpenedValueOfAnotherLengthIsRefusedWithThePrimitivesReason) {
  const test::DeviceKeys alice = test::DeviceKeys::generate();
  // The crafting is a real wrap's: 32 bytes open to themselves.
  const std::vector<std::uint8_t> dek(32, 4);
  // This is the control: if the crafted derivation were wrong, the open itself would fail here,
  // and the refusals below would say nothing about length.
  const Dek opened = unwrap_key_grant_v2(alice.halves, v2_envelope_of(alice, dek));
  EXPECT_EQ(std::vector<std::uint8_t>(opened.bytes().begin(), opened.bytes().end()), dek);
  // One byte to either side of 32, so neither a shorter value is padded nor a longer one cut to
  // fit.
  for (const std::size_t length : {31u, 33u}) {
    const std::string envelope = v2_envelope_of(alice, std::vector<std::uint8_t>(length, 4));
    try {
      (void)unwrap_key_grant_v2(alice.halves, envelope);
      ADD_FAILURE() << length;
    } catch (const AtRestCryptoError& error) {
      // The kind is Crypto, unlike the self-wrap's InvalidLength for the same defect, because the
      // primitive's own refusal is passed on with its text.
      EXPECT_EQ(error.kind(), AtRestCryptoError::Kind::Crypto);
      EXPECT_EQ(std::string(error.what()),
                "at-rest crypto: key_grant v2 unwrap: key_grant unwrap: expected 32-byte DEK, got " +
                    std::to_string(length) + " bytes");
    }
  }
}

}  // namespace
}  // namespace fenra::federation::at_rest
