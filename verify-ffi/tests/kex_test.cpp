/*
 * Runs the key-exchange exports in both directions against committed handshakes. The responder
 * tests rebuild the peer's message from a vector and compare the whole returned JSON text, while
 * the initiator test replaces the random source with a scripted queue so that the output becomes
 * predictable. Vector entries pass through small helpers that turn hex into JSON byte arrays and
 * into a responder's key set. The queue is shared state behind a mutex: it has to be refilled
 * before a scripted initiation, and the source must be reset once the scripted test is done.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/x25519.hpp"
#include "ffi_test_support.hpp"

namespace fenra::verify_ffi::test {
namespace {

namespace json = base::json;

// The trailing slash matters, because file names are appended to this string directly.
const std::string kVectors = std::string(FENRA_TEST_DATA_DIR) + "/../../crypto/tests/vectors/";

// Keys travel as JSON arrays of numbers, not as hex text: the bytes 0x01 0xff become [1,255].
json::Value byte_array(const Bytes& bytes) {
  json::Array out;
  for (const std::uint8_t b : bytes) out.emplace_back(static_cast<std::uint64_t>(b));
  return json::Value(std::move(out));
}

// Reads a number by writing the element back to text and parsing that, so 200 becomes "200" and
// then 0xc8. Elements have to lie between 0 and 255, since the cast keeps just the low eight bits.
Bytes array_bytes(const json::Value& value) {
  Bytes out;
  for (const auto& element : value.as_array()) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(json::write_compact(element))));
  }
  return out;
}

// The entry must hold both members, because the results of find are dereferenced unchecked.
std::string hybrid_message(const json::Value& v) {
  json::Object m;
  m.push_back("algorithm", json::Value("hybrid-x25519-mlkem768-hkdf-sha256-v1"));
  m.push_back("x25519_ephemeral_pub", byte_array(hex(v.find("x25519_ephemeral_pub")->as_string())));
  m.push_back("mlkem768_ciphertext", byte_array(hex(v.find("mlkem768_ciphertext")->as_string())));
  return json::write_compact(json::Value(std::move(m)));
}

// Needs nothing but the ephemeral key, so a hybrid entry serves as well; the malformed-message
// test uses that to get a message without a ciphertext.
std::string classical_message(const json::Value& v) {
  json::Object m;
  m.push_back("algorithm", json::Value("classical-x25519-hkdf-sha256-v1"));
  m.push_back("x25519_ephemeral_pub", byte_array(hex(v.find("x25519_ephemeral_pub")->as_string())));
  return json::write_compact(json::Value(std::move(m)));
}

// For a classical handshake both ML-KEM fields stay empty.
struct Responder {
  Bytes x25519_private;
  Bytes mlkem_seed;
  Bytes mlkem_public;
};

// The ML-KEM public key is not read from the entry but derived from its 64-byte seed, so the two
// always belong together. An entry without a seed is taken as classical, and respond_classical
// touches the X25519 key alone.
Responder responder_of(const json::Value& v) {
  Responder r{hex(v.find("x25519_private")->as_string()), {}, {}};
  if (const json::Value* seed = v.find("mlkem768_seed")) {
    r.mlkem_seed = hex(seed->as_string());
    const auto key = crypto::mlkem768_keypair_from_seed(r.mlkem_seed).encapsulation_key;
    r.mlkem_public.assign(key.begin(), key.end());
  }
  return r;
}

// A status of 0 means that a result was written, not that the exchange succeeded: cryptographic
// failures arrive as an error object inside the text. For other statuses the text is left empty.
// The text is copied out before the buffer is released on return.
std::pair<int, std::string> respond_hybrid(const Responder& r, std::string_view message) {
  Buffer out;
  const int status = fenra_verify_kex_respond_hybrid_with_public(
      r.x25519_private.data(), r.mlkem_seed.data(), r.mlkem_seed.size(), r.mlkem_public.data(),
      r.mlkem_public.size(), reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
      &out.data, &out.size);
  return {status, status == 0 ? out.text() : ""};
}

// Same status convention as respond_hybrid, with no ML-KEM keys passed.
std::pair<int, std::string> respond_classical(const Responder& r, std::string_view message) {
  Buffer out;
  const int status = fenra_verify_kex_respond_classical(
      r.x25519_private.data(), reinterpret_cast<const std::uint8_t*>(message.data()),
      message.size(), &out.data, &out.size);
  return {status, status == 0 ? out.text() : ""};
}

// Callers compare this with the entire response, so an additional member or a stray space in the
// result fails the test.
std::string session_json(const std::string& hex_key) {
  return "{\"session_key\":" + json::write_compact(byte_array(hex(hex_key))) + "}";
}

// The responders derive the session keys of the independent implementation's handshakes.
TEST(Kex, RespondersDeriveTheCommittedSessionKeys) {
  const auto vectors = read_vectors(kVectors + "kex.json");
  for (const auto& v : vectors.find("hybrid")->as_array()) {
    const auto [status, text] = respond_hybrid(responder_of(v), hybrid_message(v));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(text, session_json(v.find("session_key")->as_string()));
  }
  // These entries go through the same responder_of.
  for (const auto& v : vectors.find("classical")->as_array()) {
    const auto [status, text] = respond_classical(responder_of(v), classical_message(v));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(text, session_json(v.find("session_key")->as_string()));
  }
}

// The draws the generator fixed (tools/vectors/gen_kex_vectors.mjs): for handshake i the
// ephemeral X25519 secret is 255 - 7j - i and the encapsulation message j ^ (0x5a + i).
std::mutex draws_mutex;
// Bytes leave from the front, so they must be queued in the order in which the library asks for
// them. Access needs draws_mutex.
std::deque<std::uint8_t> draws;

// Stands in for the system random source: 0 means the buffer was filled, an errno value means
// failure.
int scripted_source(std::uint8_t* out, std::size_t len) {
  std::lock_guard lock(draws_mutex);
  // Checked before a byte is taken, so a request that is too large fails whole and leaves the
  // queue as it was. An initiator that drew more than the script provides therefore gets an error
  // instead of made-up bytes.
  if (draws.size() < len) return EIO;
  for (std::size_t i = 0; i < len; ++i) {
    out[i] = draws.front();
    draws.pop_front();
  }
  return 0;
}

// With the random source replaying the generator's draws, the initiators produce the committed
// handshakes and keys byte for byte.
TEST(Kex, InitiatorsReproduceTheCommittedHandshakes) {
  // Done before the scripted source goes in, so that whatever this check draws does not come from
  // the script.
  ASSERT_FALSE(crypto::run_rng_startup_health_check().has_value());
  const auto vectors = read_vectors(kVectors + "kex.json");
  crypto::testing::set_os_random_source(scripted_source);
  const auto& hybrid = vectors.find("hybrid")->as_array();
  for (std::size_t i = 0; i < hybrid.size(); ++i) {
    const json::Value& v = hybrid[i];
    const Responder r = responder_of(v);
    // The entry stores the responder's private key, while an initiator needs the public one, so it
    // is computed here.
    const auto peer =
        crypto::x25519_public_key(std::span<const std::uint8_t, 32>(r.x25519_private.data(), 32));
    const Bytes peer_public(peer.begin(), peer.end());
    {
      std::lock_guard lock(draws_mutex);
      // Leftovers from the previous handshake would shift the bytes that follow, hence the clear.
      // For i = 0 the secret runs 255, 248, 241 down to 38 and the message starts 0x5a, 0x5b,
      // 0x58; for i = 1 they start at 254 and 0x5b. The secret is queued first because it is drawn
      // first.
      draws.clear();
      for (int j = 0; j < 32; ++j) draws.push_back(static_cast<std::uint8_t>(255 - j * 7 - i));
      for (int j = 0; j < 32; ++j) draws.push_back(static_cast<std::uint8_t>(j ^ (0x5a + i)));
    }
    Buffer out;
    ASSERT_EQ(fenra_verify_kex_initiate_hybrid(peer_public.data(), r.mlkem_public.data(),
                                               r.mlkem_public.size(), &out.data, &out.size),
              0);
    const json::Value result = json::parse(out.text());
    EXPECT_EQ(result.find("algorithm")->as_string(), "hybrid-x25519-mlkem768-hkdf-sha256-v1");
    EXPECT_EQ(array_bytes(*result.find("x25519_ephemeral_pub")),
              hex(v.find("x25519_ephemeral_pub")->as_string()));
    EXPECT_EQ(array_bytes(*result.find("mlkem768_ciphertext")),
              hex(v.find("mlkem768_ciphertext")->as_string()));
    EXPECT_EQ(array_bytes(*result.find("session_key")), hex(v.find("session_key")->as_string()));
    // Members in byte order of their names.
    EXPECT_EQ(out.text().rfind("{\"algorithm\":", 0), 0u);
    EXPECT_LT(out.text().find("\"mlkem768_ciphertext\""), out.text().find("\"session_key\""));
  }
  const auto& classical = vectors.find("classical")->as_array();
  // Replays the first three entries, so the vector file must hold at least that many classical
  // handshakes.
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value& v = classical[i];
    const Responder r = responder_of(v);
    const auto pub =
        crypto::x25519_public_key(std::span<const std::uint8_t, 32>(r.x25519_private.data(), 32));
    {
      std::lock_guard lock(draws_mutex);
      draws.clear();
      // There is no encapsulation here, so 32 bytes are the whole script and a further draw would
      // fail with EIO.
      for (int j = 0; j < 32; ++j) draws.push_back(static_cast<std::uint8_t>(255 - j * 7 - i));
    }
    Buffer out;
    ASSERT_EQ(fenra_verify_kex_initiate_classical(pub.data(), &out.data, &out.size), 0);
    EXPECT_EQ(
        out.text(),
        "{\"algorithm\":\"classical-x25519-hkdf-sha256-v1\",\"session_key\":" +
            json::write_compact(byte_array(hex(v.find("session_key")->as_string()))) +
            ",\"x25519_ephemeral_pub\":" +
            json::write_compact(byte_array(hex(v.find("x25519_ephemeral_pub")->as_string()))) +
            "}");
  }
  // Tests that run later in this process need fresh randomness, which the used-up queue cannot
  // give.
  crypto::testing::set_os_random_source(nullptr);
}

TEST(Kex, MalformedMessagesAndWrongKeys) {
  const auto vectors = read_vectors(kVectors + "kex.json");
  const json::Value& h = vectors.find("hybrid")->as_array()[0];
  const Responder r = responder_of(h);
  const std::string good = hybrid_message(h);
  // Text of a valid 32-number array that the cases below cut apart. Dropping its last character
  // removes the bracket, so that 256 can be added as a 33rd element; keeping it from the first
  // comma on lets -1 or 1.0 take the place of the first number.
  const std::string ephemeral =
      json::write_compact(byte_array(hex(h.find("x25519_ephemeral_pub")->as_string())));

  // Unreadable messages: status -4 from either responder.
  const std::vector<std::string> unreadable_classical = {
      "",
      "{\"algorithm\":\"classical-x25519-hkdf-sha256-v1\",\"x25519_ephemeral_pub\":[" +
          std::string("0,") + "0]}",
      "{\"algorithm\":\"classical-x25519-hkdf-sha256-v1\",\"x25519_ephemeral_pub\":" +
          ephemeral.substr(0, ephemeral.size() - 1) + ",256]}",
      "{\"algorithm\":\"classical-x25519-hkdf-sha256-v1\",\"x25519_ephemeral_pub\":[-1" +
          ephemeral.substr(ephemeral.find(',')) + "}",
      "{\"algorithm\":\"classical-x25519-hkdf-sha256-v1\",\"x25519_ephemeral_pub\":[1.0" +
          ephemeral.substr(ephemeral.find(',')) + "}",
      "{\"algorithm\":\"classical-x25519-hkdf-sha256-v1\",\"x25519_ephemeral_pub\":" + ephemeral +
          "} x",
  };
  // The cases are an empty text, an array of two numbers, a value above the byte range, a negative
  // one, a fractional spelling of a whole number, and text after the closing brace.
  for (const auto& message : unreadable_classical) {
    SCOPED_TRACE(message);
    EXPECT_EQ(respond_classical(r, message).first, -4);
  }
  // A classical message lacks the ciphertext the hybrid responder needs.
  EXPECT_EQ(respond_hybrid(r, classical_message(h)).first, -4);

  // A hybrid message read by the classical responder: the extra member is skipped and the
  // algorithm refused inside the result.
  EXPECT_EQ(respond_classical(r, good),
            (std::pair<int, std::string>{
                0,
                "{\"error\":{\"code\":\"ALGORITHM_MISMATCH\",\"message\":\"hybrid_kex algorithm "
                "mismatch: observed hybrid-x25519-mlkem768-hkdf-sha256-v1, expected "
                "classical-x25519-hkdf-sha256-v1\"}}"}));

  // A ciphertext one byte short and an expanded secret key: crypto errors inside the result.
  json::Value shorter = json::parse(good);
  // The message still parses with 1087 of 1088 bytes, so the length is judged by the cryptographic
  // step. This differs from a short X25519 key, which already makes the message unreadable and
  // gives -4.
  shorter.as_object().find("mlkem768_ciphertext")->as_array().pop_back();
  auto [status, text] = respond_hybrid(r, json::write_compact(shorter));
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("\"code\":\"CRYPTO_ERROR\""), std::string::npos);
  EXPECT_NE(text.find("ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)"),
            std::string::npos);
  // Works on a copy, since the round trip further down needs the original seed. 2400 bytes is the
  // size of an expanded ML-KEM-768 secret key, a form refused here in favour of the 64-byte seed.
  Responder expanded = r;
  expanded.mlkem_seed.assign(2400, 1);
  std::tie(status, text) = respond_hybrid(expanded, good);
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("ML-KEM-768 privkey wrong length (expected 64, got 2400)"),
            std::string::npos);

  // The initiator's own result is a message the responder accepts.
  const auto pub =
      crypto::x25519_public_key(std::span<const std::uint8_t, 32>(r.x25519_private.data(), 32));
  // Two initiations towards the same keys; equal results would mean that the ephemeral secrets
  // were not fresh.
  Buffer first, second;
  ASSERT_EQ(fenra_verify_kex_initiate_hybrid(pub.data(), r.mlkem_public.data(),
                                             r.mlkem_public.size(), &first.data, &first.size),
            0);
  ASSERT_EQ(fenra_verify_kex_initiate_hybrid(pub.data(), r.mlkem_public.data(),
                                             r.mlkem_public.size(), &second.data, &second.size),
            0);
  EXPECT_NE(first.text(), second.text());
  const json::Value initiation = json::parse(first.text());
  // The initiator's result also carries session_key, which the responder has to ignore. Both sides
  // must arrive at the same key.
  EXPECT_EQ(respond_hybrid(r, first.text()).second,
            "{\"session_key\":" + json::write_compact(*initiation.find("session_key")) + "}");

  // A 1183-byte ML-KEM key: -99 and nothing written.
  Buffer none;
  // The buffer really holds 1184 bytes, so only the stated length is wrong and nothing is read
  // past its end.
  EXPECT_EQ(fenra_verify_kex_initiate_hybrid(pub.data(), r.mlkem_public.data(), 1183, &none.data,
                                             &none.size),
            -99);
  EXPECT_EQ(none.data, nullptr);
  // A null peer key has its own status, distinct from the -99 for a wrong length.
  EXPECT_EQ(fenra_verify_kex_initiate_classical(nullptr, &none.data, &none.size), -1);
}

}  // namespace
}  // namespace fenra::verify_ffi::test
