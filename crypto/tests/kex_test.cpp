/*
 * Tests the hybrid and the classical key exchange, the federation responder built on them, and the
 * JSON form of their messages. An initiator turns the responder's public keys into a message and a
 * session key; the responder turns its private keys and that message into a session key of its
 * own, and the tests compare the two. Failures are caught as values and checked by kind and text,
 * including how a primitive's error is wrapped in a KexError and that in a FederationSessionError.
 * The last test replaces the random source and therefore runs in a child.
 */
#include "fenra/crypto/kex.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/rng.hpp"
#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using base::hex_encode;
using base::json::Value;
using test::bytes_member;
using test::zero_source;
using Bytes = std::vector<std::uint8_t>;

// Both names are written out as literals instead of being taken from the library. They travel in
// the messages and must match exactly, so a change of either one on the library side fails here.
constexpr const char* kHybrid = "hybrid-x25519-mlkem768-hkdf-sha256-v1";
constexpr const char* kClassical = "classical-x25519-hkdf-sha256-v1";

// Reads a 32-byte key from a vector member. The member must not be longer than that, because
// std::copy does not check the size of its target; a shorter one would leave zeros at the end.
X25519PublicKey key_at(const Value& object, std::string_view key) {
  const Bytes bytes = bytes_member(object, key);
  X25519PublicKey out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Session keys are compared as hex text, so a failed expectation prints both values in readable
// form.
std::string hex_of(const SessionKey& key) { return hex_encode(key.bytes()); }

// A responder's full key set, fixed so that failures reproduce.
struct Responder {
  X25519PrivateKey x25519_private;
  X25519PublicKey x25519_public;
  MlKem768KeyPair mlkem;

  // Both private parts are made from one byte: Responder(0x21) gets an X25519 key of 32 bytes 0x21
  // and an ML-KEM seed of 64 bytes 0x21. The private key must be filled before the public key is
  // computed from it. Tests that need two different responders pass different bytes.
  explicit Responder(std::uint8_t fill) {
    std::fill(x25519_private.data(), x25519_private.data() + 32, fill);
    x25519_public = x25519_public_key(x25519_private.bytes());
    mlkem = mlkem768_keypair_from_seed(Bytes(64, fill));
  }
  // The encapsulation key is passed along with the seed because it takes part in the derivation: a
  // test below hands in another one and gets another session key.
  SessionKey respond(const HybridHandshakeMsg& message) const {
    return kex_respond_hybrid(x25519_private.bytes(), mlkem.decapsulation_key_seed.bytes(),
                              mlkem.encapsulation_key, message);
  }
  // The two ML-KEM members of the result are optional and both set here; a test clears one or the
  // other to act as a responder with an incomplete key set.
  FederationResponderKeys keys() const {
    return {x25519_private.bytes(), mlkem.decapsulation_key_seed.bytes(), mlkem.encapsulation_key};
  }
};

// Runs op and returns a copy of the error it throws, so that a test can check several of its
// properties after the handler has ended. The type must be named by the caller, since it can't be
// deduced from op. An exception of another type passes through and fails the test.
template <typename Error>
Error error_of(const std::function<void()>& op) {
  try {
    op();
  } catch (const Error& e) {
    return e;
  }
  // Reached when op returned normally. The throw stands outside the try block, so the handler
  // above can't catch it, even if Error were a base of std::runtime_error.
  throw std::runtime_error("no error");
}

TEST(Kex, RespondersDeriveTheIndependentImplementationsKeys) {
  const Value vectors = test::load_vectors("kex.json");
  const auto& hybrid = vectors.find("hybrid")->as_array();
  ASSERT_EQ(hybrid.size(), 3u);
  for (const Value& v : hybrid) {
    const Bytes seed = bytes_member(v, "mlkem768_seed");
    // The message is put together from the vector instead of by an initiator, because an initiator
    // draws fresh randomness and could not reproduce a fixed session key. The responder's side
    // depends on its inputs alone.
    const HybridHandshakeMsg message{kHybrid, key_at(v, "x25519_ephemeral_pub"),
                                     bytes_member(v, "mlkem768_ciphertext")};
    const SessionKey key =
        kex_respond_hybrid(key_at(v, "x25519_private"), seed,
                           mlkem768_keypair_from_seed(seed).encapsulation_key, message);
    EXPECT_EQ(hex_of(key), hex_encode(bytes_member(v, "session_key")));
  }
  // The last classical case has a small-order ephemeral key: the X25519 secret is all zero and
  // is accepted.
  const auto& classical = vectors.find("classical")->as_array();
  ASSERT_EQ(classical.size(), 4u);
  for (const Value& v : classical) {
    const ClassicalHandshakeMsg message{kClassical, key_at(v, "x25519_ephemeral_pub")};
    EXPECT_EQ(hex_of(kex_respond_classical(key_at(v, "x25519_private"), message)),
              hex_encode(bytes_member(v, "session_key")));
  }
}

TEST(Kex, InitiatorAndResponderAgree) {
  const Responder responder(0x21);
  const HybridKexInitiation hybrid =
      kex_initiate(responder.x25519_public, responder.mlkem.encapsulation_key);
  EXPECT_EQ(hybrid.message.algorithm, kHybrid);
  // The length follows from the ML-KEM-768 parameters: three polynomials at 10 bits and one at 4
  // bits per coefficient, 256 coefficients each, give 32 * (3 * 10 + 4) = 1088 bytes.
  EXPECT_EQ(hybrid.message.mlkem768_ciphertext.size(), 1088u);
  EXPECT_EQ(hex_of(responder.respond(hybrid.message)), hex_of(hybrid.session_key));
  // The federation entry point must arrive at the same key as the direct call, so its additional
  // checks may not change the derivation.
  EXPECT_EQ(hex_of(respond_federation_handshake(responder.keys(), hybrid.message)),
            hex_of(hybrid.session_key));

  const ClassicalKexInitiation classical = kex_initiate_classical(responder.x25519_public);
  EXPECT_EQ(classical.message.algorithm, kClassical);
  EXPECT_EQ(hex_of(kex_respond_classical(responder.x25519_private.bytes(), classical.message)),
            hex_of(classical.session_key));

  // Fresh randomness each time.
  const HybridKexInitiation again =
      kex_initiate(responder.x25519_public, responder.mlkem.encapsulation_key);
  EXPECT_NE(again.message, hybrid.message);
  EXPECT_NE(hex_of(again.session_key), hex_of(hybrid.session_key));
}

// Neither a tampered ciphertext nor an encapsulation key that does not match the seed is
// detected: the responder just derives another key.
TEST(Kex, AlteredInputsGiveADifferentKeyWithoutAnError) {
  const Responder responder(0x22);
  const HybridKexInitiation init =
      kex_initiate(responder.x25519_public, responder.mlkem.encapsulation_key);
  HybridHandshakeMsg tampered = init.message;
  // The length stays 1088, so the length check does not step in. ML-KEM then rejects implicitly:
  // decapsulating an altered ciphertext gives a pseudorandom secret instead of an error, and the
  // two sides find out only because their session keys differ.
  tampered.mlkem768_ciphertext[500] ^= 0x04;
  EXPECT_NE(hex_of(responder.respond(tampered)), hex_of(init.session_key));

  const Responder other(0x23);
  // The seed, the X25519 key and the message still belong together; the encapsulation key alone
  // comes from the other responder. That is enough to change the result.
  const SessionKey mismatched = kex_respond_hybrid(responder.x25519_private.bytes(),
                                                   responder.mlkem.decapsulation_key_seed.bytes(),
                                                   other.mlkem.encapsulation_key, init.message);
  EXPECT_NE(hex_of(mismatched), hex_of(init.session_key));

  HybridHandshakeMsg other_ephemeral = init.message;
  // X25519 takes any 32 bytes as a public key and ignores just the top bit of the last one. The
  // flipped bit is in the first byte, so it does count and gives another shared secret without an
  // error.
  other_ephemeral.x25519_ephemeral_pub[0] ^= 0x02;
  EXPECT_NE(hex_of(responder.respond(other_ephemeral)), hex_of(init.session_key));
}

TEST(Kex, RespondersRequireTheirOwnAlgorithmExactly) {
  const Responder responder(0x24);
  const HybridKexInitiation init =
      kex_initiate(responder.x25519_public, responder.mlkem.encapsulation_key);
  struct Case {
    std::string observed;
    std::string display;
  };
  // The observed names are the classical one, an empty one, one that differs in the case of a
  // letter and one with a trailing space. The comparison is therefore byte for byte, with no
  // trimming or case folding, and the text repeats the name as received: the empty one leaves
  // nothing between "observed" and the comma.
  const Case cases[] = {
      {kClassical,
       "hybrid_kex algorithm mismatch: observed classical-x25519-hkdf-sha256-v1, expected "
       "hybrid-x25519-mlkem768-hkdf-sha256-v1"},
      {"",
       "hybrid_kex algorithm mismatch: observed , expected "
       "hybrid-x25519-mlkem768-hkdf-sha256-v1"},
      {"Hybrid-x25519-mlkem768-hkdf-sha256-v1",
       "hybrid_kex algorithm mismatch: observed Hybrid-x25519-mlkem768-hkdf-sha256-v1, expected "
       "hybrid-x25519-mlkem768-hkdf-sha256-v1"},
      {std::string(kHybrid) + " ",
       "hybrid_kex algorithm mismatch: observed hybrid-x25519-mlkem768-hkdf-sha256-v1 , expected "
       "hybrid-x25519-mlkem768-hkdf-sha256-v1"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of a valid message, so the algorithm name is the one
    // thing wrong with it.
    HybridHandshakeMsg message = init.message;
    message.algorithm = c.observed;
    const auto e = error_of<KexError>([&] { responder.respond(message); });
    EXPECT_EQ(e.kind(), KexError::Kind::AlgorithmMismatch);
    EXPECT_EQ(e.what(), c.display);
    EXPECT_EQ(e.observed(), c.observed);
    EXPECT_EQ(e.expected(), kHybrid);
  }

  const auto e = error_of<KexError>([&] {
    // The same rule the other way round: the ephemeral key would be usable here, but the hybrid
    // name is refused by the classical responder.
    kex_respond_classical(responder.x25519_private.bytes(),
                          {kHybrid, init.message.x25519_ephemeral_pub});
  });
  EXPECT_STREQ(e.what(),
               "hybrid_kex algorithm mismatch: observed hybrid-x25519-mlkem768-hkdf-sha256-v1, "
               "expected classical-x25519-hkdf-sha256-v1");
  EXPECT_EQ(e.debug_string(),
            "AlgorithmMismatch { observed: \"hybrid-x25519-mlkem768-hkdf-sha256-v1\", expected: "
            "\"classical-x25519-hkdf-sha256-v1\" }");
}

TEST(Kex, PrimitiveFailuresComeBackAsCrypto) {
  const Responder responder(0x25);
  const HybridKexInitiation init =
      kex_initiate(responder.x25519_public, responder.mlkem.encapsulation_key);
  MlKem768EncapsulationKey unreduced = responder.mlkem.encapsulation_key;
  // An encapsulation key packs its coefficients into 12 bits each, low bits first: 0xff from byte
  // 0 plus 0xf from the low half of byte 1 give 0xfff = 4095. Coefficients must be below 3329, so
  // the key is refused although its length of 1184 bytes is right.
  unreduced[0] = 0xff;
  unreduced[1] |= 0x0f;  // first coefficient 4095
  HybridHandshakeMsg short_ciphertext = init.message;
  short_ciphertext.mlkem768_ciphertext.pop_back();
  struct Case {
    const char* name;
    std::function<void()> op;
    CryptoError::Kind inner;
    std::string display;
  };
  // The lambdas refer to the locals above by reference, which works because the loop that calls
  // them runs in the same scope.
  const Case cases[] = {
      {"1087-byte ciphertext", [&] { responder.respond(short_ciphertext); },
       CryptoError::Kind::SerializationError,
       "hybrid_kex crypto: Serialization error: ML-KEM-768 ciphertext wrong length (expected "
       "1088, got 1087)"},
      // The expanded form is refused by its length before the (also wrong) ciphertext is seen.
      {"expanded decapsulation key",
       [&] {
         // The content of these 2400 bytes does not matter, since the length is what gets refused.
         // The size is that of an expanded ML-KEM-768 key, 3 * 768 + 96, whereas the function
         // takes the 64-byte seed.
         kex_respond_hybrid(responder.x25519_private.bytes(), Bytes(2400),
                            responder.mlkem.encapsulation_key, short_ciphertext);
       },
       CryptoError::Kind::InvalidPrivateKey,
       "hybrid_kex crypto: Invalid private key: ML-KEM-768 privkey wrong length (expected 64, "
       "got 2400)"},
      {"1183-byte encapsulation key",
       [&] {
         // One byte short of the full key, which is three polynomials of 384 bytes and a 32-byte
         // seed: 3 * 384 + 32 = 1184.
         kex_initiate(responder.x25519_public,
                      std::span(responder.mlkem.encapsulation_key).first(1183));
       },
       CryptoError::Kind::InvalidPublicKey,
       "hybrid_kex crypto: Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got "
       "1183)"},
      {"unreduced encapsulation key", [&] { kex_initiate(responder.x25519_public, unreduced); },
       CryptoError::Kind::InvalidPublicKey,
       "hybrid_kex crypto: Invalid public key: ML-KEM-768 pubkey invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = error_of<KexError>(c.op);
    EXPECT_EQ(e.kind(), KexError::Kind::Crypto);
    // Must be a fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(e.crypto_error().has_value());
    EXPECT_EQ(e.crypto_error()->kind(), c.inner);
    EXPECT_EQ(e.what(), c.display);
  }
}

TEST(Kex, ErrorTextsAndDebugRenderings) {
  const KexError ml_kem_only = KexError::ml_kem_only_rejected();
  EXPECT_STREQ(ml_kem_only.what(),
               "hybrid_kex: ML-KEM-only mode rejected — v1 requires X25519 fallback");
  EXPECT_EQ(ml_kem_only.debug_string(), "MlKemOnlyRejected");
  const KexError crypto = KexError::crypto(CryptoError::invalid_public_key("x \"y\""));
  // The inner error's debug form is embedded unchanged, so each quote in the reason is escaped
  // once in the output. The doubled backslashes belong to the C++ literal.
  EXPECT_EQ(crypto.debug_string(), "Crypto(InvalidPublicKey { reason: \"x \\\"y\\\"\" })");

  using F = FederationSessionError;
  // In the last row the wrapped error appears in its debug form: the text ends in
  // MlKemOnlyRejected and not in the sentence that the same KexError gives from what(). In the
  // mismatch row the first argument names what disagreed and opens the text.
  const std::pair<F, const char*> cases[] = {
      {F::missing_mlkem_private_key(), "hybrid responder missing ML-KEM-768 private key"},
      {F::classical_retired(),
       "classical KEX is retired (FenraEdge#481, HNDL discipline) — hybrid X25519+ML-KEM-768 is "
       "mandatory"},
      {F::ml_kem_only_rejected(), "ML-KEM-only mode rejected — both peers MUST support X25519"},
      {F::peer_lacks_mlkem(),
       "peer KEX advertisement lacks ML-KEM-768 — hybrid X25519+ML-KEM-768 is mandatory "
       "(FenraEdge#481, HNDL discipline)"},
      {F::algorithm_mismatch("KEX", "a", "b"), "KEX algorithm mismatch — observed a, expected b"},
      {F::kex_failed(KexError::ml_kem_only_rejected()), "KEX primitive failed: MlKemOnlyRejected"},
  };
  for (const auto& [error, display] : cases) EXPECT_STREQ(error.what(), display);
}

TEST(Kex, FederationResponderRefusesClassicalAndMissingKeysAndWrapsKexErrors) {
  const Responder responder(0x26);
  const HybridKexInitiation init =
      kex_initiate(responder.x25519_public, responder.mlkem.encapsulation_key);
  const ClassicalKexInitiation classical = kex_initiate_classical(responder.x25519_public);

  // Classical is refused even with a full key set, and before missing keys are noticed.
  FederationResponderKeys no_seed = responder.keys();
  no_seed.mlkem768_seed.reset();
  FederationResponderKeys no_ek = responder.keys();
  no_ek.mlkem768_encapsulation_key.reset();
  for (const auto& keys : {responder.keys(), no_seed}) {
    const auto e = error_of<FederationSessionError>(
        [&] { respond_federation_handshake(keys, classical.message); });
    EXPECT_EQ(e.kind(), FederationSessionError::Kind::ClassicalRetired);
  }
  // A missing encapsulation key is reported with the same kind and text as a missing seed, so the
  // message speaks of a private key in both cases.
  for (const auto& keys : {no_seed, no_ek}) {
    const auto e =
        error_of<FederationSessionError>([&] { respond_federation_handshake(keys, init.message); });
    EXPECT_EQ(e.kind(), FederationSessionError::Kind::MissingMlKemPrivateKey);
    EXPECT_STREQ(e.what(), "hybrid responder missing ML-KEM-768 private key");
  }

  HybridHandshakeMsg wrong = init.message;
  // This is still a message of the hybrid type that merely carries the classical name. It is not
  // refused as retired, which depends on the type of the message, but gets as far as the key
  // exchange and fails there on the name.
  wrong.algorithm = kClassical;
  auto e = error_of<FederationSessionError>(
      [&] { respond_federation_handshake(responder.keys(), wrong); });
  EXPECT_EQ(e.kind(), FederationSessionError::Kind::KexFailed);
  ASSERT_TRUE(e.kex_error().has_value());
  EXPECT_EQ(e.kex_error()->kind(), KexError::Kind::AlgorithmMismatch);
  EXPECT_STREQ(e.what(),
               "KEX primitive failed: AlgorithmMismatch { observed: "
               "\"classical-x25519-hkdf-sha256-v1\", expected: "
               "\"hybrid-x25519-mlkem768-hkdf-sha256-v1\" }");

  HybridHandshakeMsg empty_ciphertext = init.message;
  empty_ciphertext.mlkem768_ciphertext.clear();
  e = error_of<FederationSessionError>(
      [&] { respond_federation_handshake(responder.keys(), empty_ciphertext); });
  // Three layers show in one line: the display text of the federation error, then the debug form
  // of the KexError, and inside it the debug form of the CryptoError with the two lengths.
  EXPECT_STREQ(e.what(),
               "KEX primitive failed: Crypto(SerializationError(\"ML-KEM-768 ciphertext wrong "
               "length (expected 1088, got 0)\"))");
}

// --- JSON form ------------------------------------------------------------------------------

std::string array_text(std::size_t count, std::uint8_t first) {
  // Writes the compact JSON array of count consecutive byte values, wrapping after 255:
  // array_text(32, 240) runs from 240 to 255 and then from 0 to 15.
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    // The cast brings the sum back into a byte; without it 240 + 16 would be written as 256 and
    // not as 0.
    out += std::to_string(static_cast<std::uint8_t>(first + i));
  }
  return out + "]";
}

// The binary counterpart of array_text(32, first): the same 32 values with the same wrap, so a
// message and its JSON text can be built independently from one starting number.
X25519PublicKey counting_key(std::uint8_t first) {
  X25519PublicKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

TEST(KexJson, EncodesCompactMembersInDeclaredOrderWithByteArrays) {
  const ClassicalHandshakeMsg classical{kClassical, counting_key(240)};
  EXPECT_EQ(encode_classical_handshake_json(classical),
            std::string("{\"algorithm\":\"classical-x25519-hkdf-sha256-v1\",") +
                "\"x25519_ephemeral_pub\":" + array_text(32, 240) + "}");

  HybridHandshakeMsg hybrid{kHybrid, counting_key(0), {}};
  // 1088 values cycle through the byte range four times and then reach 63, so each number from 0
  // to 255 is encoded at least once.
  for (std::size_t i = 0; i < 1088; ++i) hybrid.mlkem768_ciphertext.push_back(i % 256);
  const std::string text = encode_hybrid_handshake_json(hybrid);
  std::string ciphertext = "[";
  for (std::size_t i = 0; i < 1088; ++i) ciphertext += (i ? "," : "") + std::to_string(i % 256);
  // The texts themselves are compared, not their parsed content, so an added space or a different
  // order of members fails here although it would still decode.
  EXPECT_EQ(text, std::string("{\"algorithm\":\"hybrid-x25519-mlkem768-hkdf-sha256-v1\",") +
                      "\"x25519_ephemeral_pub\":" + array_text(32, 0) +
                      ",\"mlkem768_ciphertext\":" + ciphertext + "]}");
  EXPECT_EQ(decode_hybrid_handshake_json(text), hybrid);
  EXPECT_EQ(decode_classical_handshake_json(encode_classical_handshake_json(classical)), classical);
  // Whatever the algorithm text holds is escaped, and comes back unchanged.
  const ClassicalHandshakeMsg odd{"a\"b\\c\n", counting_key(1)};
  EXPECT_EQ(decode_classical_handshake_json(encode_classical_handshake_json(odd)), odd);
}

TEST(KexJson, DecodesEitherFormInAnyOrderIgnoringUnknownMembers) {
  const std::string pub = array_text(32, 7);
  const HybridHandshakeMsg expected{"x", counting_key(7), {1, 2, 3}};
  // The three texts are the object in declared order, the object reordered with spaces, an unknown
  // nested member and a trailing newline, and the array form, where the position of an element
  // decides which member it is.
  const std::string texts[] = {
      R"({"algorithm":"x","x25519_ephemeral_pub":)" + pub + R"(,"mlkem768_ciphertext":[1,2,3]})",
      R"( { "mlkem768_ciphertext" : [1,2,3], "extra": {"a":[null]}, "x25519_ephemeral_pub": )" +
          pub + R"(, "algorithm": "x" } )" + "\n",
      R"(["x",)" + pub + R"(,[1,2,3]])",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(decode_hybrid_handshake_json(text), expected) << text;
  }
  EXPECT_EQ(decode_classical_handshake_json(R"(["c",)" + pub + "]"),
            (ClassicalHandshakeMsg{"c", counting_key(7)}));
  // A ciphertext of any length is carried; its length is the responder's business.
  EXPECT_TRUE(decode_hybrid_handshake_json(R"({"algorithm":"","x25519_ephemeral_pub":)" + pub +
                                           R"(,"mlkem768_ciphertext":[]})")
                  .mlkem768_ciphertext.empty());
}

TEST(KexJson, RefusesMalformedMessagesWithTheDecoderTexts) {
  const std::string pub = array_text(32, 0);
  struct Case {
    std::string text;
    std::string message;
  };
  // The decoder reports the first fault it meets while reading. The repeated algorithm is named
  // although other members are absent too, and when several are missing the first in declared
  // order is named. An ephemeral key that is too short gives its length, while one that is too
  // long stops at the 33rd element as trailing characters. The same split holds for the array form
  // with two or four elements.
  const Case hybrid_cases[] = {
      {R"({"algorithm":"x","x25519_ephemeral_pub":)" + pub + "}",
       "missing field `mlkem768_ciphertext`"},
      {R"({"mlkem768_ciphertext":[]})", "missing field `algorithm`"},
      {R"({"algorithm":"x","algorithm":"y"})", "duplicate field `algorithm`"},
      {R"({"algorithm":"x","x25519_ephemeral_pub":)" + array_text(31, 0) + "}",
       "invalid length 31, expected an array of length 32"},
      {R"({"algorithm":"x","x25519_ephemeral_pub":)" + array_text(33, 0) + "}",
       "trailing characters"},
      {R"({"algorithm":"x","x25519_ephemeral_pub":)" + pub + R"(,"mlkem768_ciphertext":[256]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"algorithm":"x","x25519_ephemeral_pub":)" + pub + R"(,"mlkem768_ciphertext":[-1]})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"algorithm":"x","x25519_ephemeral_pub":)" + pub + R"(,"mlkem768_ciphertext":[]} x)",
       "trailing characters"},
      {R"(["x",)" + pub + "]",
       "invalid length 2, expected struct HybridHandshakeMsg with 3 elements"},
      {R"(["x",)" + pub + ",[],4]", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct HybridHandshakeMsg"},
      {R"({"algorithm":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : hybrid_cases) {
    try {
      decode_hybrid_handshake_json(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const base::json::ParseError& e) {
      // message() leaves out the position that what() appends, so the expected texts need no line
      // and column.
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
  // In the last case the second value is an empty array, which would itself be a wrong length for
  // a key. The duplicate is reported instead, so the name is checked before its value is read.
  const Case classical_cases[] = {
      {R"(["x"])", "invalid length 1, expected struct ClassicalHandshakeMsg with 2 elements"},
      {R"({"x25519_ephemeral_pub":)" + pub + "}", "missing field `algorithm`"},
      {R"({"algorithm":"a","x25519_ephemeral_pub":)" + pub + R"(,"x25519_ephemeral_pub":[]})",
       "duplicate field `x25519_ephemeral_pub`"},
  };
  for (const Case& c : classical_cases) {
    try {
      decode_classical_handshake_json(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const base::json::ParseError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
  // The full display carries the reader's position.
  try {
    // The missing second element is noticed at the closing bracket, which is the fifth character
    // of the text; hence column 5.
    decode_classical_handshake_json(R"(["x"])");
  } catch (const base::json::ParseError& e) {
    EXPECT_STREQ(
        e.what(),
        "invalid length 1, expected struct ClassicalHandshakeMsg with 2 elements at line 1 "
        "column 5");
  }
}

// --- After a failed health test -----------------------------------------------------------

// Both initiators fail at their first step (the X25519 draw); both responders draw nothing and
// still derive the keys of messages made before.
TEST(Kex, InitiatorsRefuseAndRespondersWorkAfterAFailedHealthTest) {
  // The child's result is a string, and the empty one returned at the end of the body stands for
  // success; that is what the comparison expects.
  EXPECT_EQ(
      test::run_in_child([] {
        const Responder responder(0x27);
        // Both messages must be made before the random source is replaced, since the initiators
        // refuse afterwards and the responders need valid messages to answer.
        const HybridKexInitiation hybrid =
            kex_initiate(responder.x25519_public, responder.mlkem.encapsulation_key);
        const ClassicalKexInitiation classical = kex_initiate_classical(responder.x25519_public);
        testing::set_os_random_source(zero_source);
        // The check has to run after the source is replaced. A value in its result means that the
        // check failed, and from then on the initiators refuse to draw a key.
        CHILD_CHECK(run_rng_startup_health_check().has_value());

        const std::string refusal =
            "hybrid_kex crypto: RNG health-check failed: OS RNG failed the SP 800-90B "
            "startup health-check; refusing X25519 keygen";
        const auto hybrid_error = error_of<KexError>(
            [&] { kex_initiate(responder.x25519_public, responder.mlkem.encapsulation_key); });
        CHILD_CHECK(hybrid_error.what() == refusal);
        CHILD_CHECK(hybrid_error.crypto_error()->kind() == CryptoError::Kind::RngHealthCheckFailed);
        const auto classical_error =
            error_of<KexError>([&] { kex_initiate_classical(responder.x25519_public); });
        CHILD_CHECK(classical_error.what() == refusal);

        CHILD_CHECK(hex_of(responder.respond(hybrid.message)) == hex_of(hybrid.session_key));
        CHILD_CHECK(
            hex_of(kex_respond_classical(responder.x25519_private.bytes(), classical.message)) ==
            hex_of(classical.session_key));
        return std::string();
      }),
      "");
}

}  // namespace
}  // namespace fenra::crypto
