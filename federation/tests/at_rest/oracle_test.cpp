// Cross-check of the at-rest formats against an independent implementation: this test writes
// envelopes, STREAM nonces, chunk associated data and key wraps made by our code to a vector
// file, and at_rest_oracle.py recomputes or opens each with python3-cryptography.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "federation/tests/at_rest/key_wrap_support.hpp"

namespace fenra::federation::at_rest {
namespace {

// "name":[item,item,...]
std::string list(std::string_view name, const std::vector<std::string>& items) {
  // Items are joined verbatim, so each must already be finished JSON text; only the name gets
  // quotes here. For the name "a" and the items 1 and 2 the result is "a":[1,2], and no items give
  // "a":[].
  std::string out = "\"" + std::string(name) + "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

std::string hex(ByteView bytes) { return base::hex_encode(bytes); }
// Adds the surrounding quotes and escapes nothing, so the text must hold no quote, backslash or
// control character. wrap_vectors escapes its envelope before passing it in for this reason.
std::string jq(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The view borrows the characters of the text and copies nothing, so the text must outlive it. The
// callers here pass string literals, which last for the whole run.
ByteView bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Seals four bodies under one key and writes each with its key, associated data and plaintext, so
// that a reader can open the envelope from its row alone.
std::string envelope_vectors() {
  std::vector<std::string> out;
  std::array<std::uint8_t, 32> key{};
  // The bytes run 1, 4, 7 up to 3 * 31 + 1 = 94. They all differ, so a key read in the wrong order
  // or cut short would not match.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  // The zero byte in the middle shows up code that treats associated data as C text, which would
  // stop after "row".
  const BlobBytes aad = {'r', 'o', 'w', 0x00, 0x01};
  struct Case {
    std::optional<ByteView> aad;
    std::string_view plaintext;
  };
  // Absent associated data and present but empty data are separate cases: the first is written as
  // null, the third as an empty string. The last two cases seal an empty plaintext, once with each
  // form.
  for (const Case& c : {Case{std::nullopt, "marker plaintext"}, Case{ByteView(aad), "bound body"},
                        Case{ByteView(), ""}, Case{std::nullopt, ""}}) {
    const BlobBytes body = encode_at_rest_envelope(aes_gcm_seal(key, c.aad, bytes(c.plaintext)));
    out.push_back("{\"key\":" + jq(hex(key)) +
                  ",\"aad\":" + (c.aad ? jq(hex(*c.aad)) : "null") +
                  ",\"plaintext\":" + jq(hex(bytes(c.plaintext))) +
                  ",\"envelope\":" + jq(hex(body)) + "}");
  }
  return list("envelopes", out);
}

// Builds two lists: nonces for chosen stream positions, then the associated data of chunks and
// manifest children. The result is two members joined by a comma, ready to stand inside the object
// that the test writes.
std::string stream_vectors() {
  std::vector<std::string> nonces;
  std::array<std::uint8_t, 32> dek{};
  dek.fill(0x42);
  struct Case {
    std::string_view stream;
    std::uint64_t epoch;
    std::uint32_t counter;
    bool last;
  };
  // The second case uses an epoch of eight different bytes, so a swapped byte order cannot go
  // unnoticed, and a counter one below the 32-bit maximum. Its stream id holds a two-byte UTF-8
  // character, which goes into the file as raw bytes. The third case has an empty stream id.
  for (const Case& c : {Case{"s1", 0, 0, false}, Case{"stream/\xc3\xa9", 0x0102030405060708ull,
                                                     0xfffffffe, true}, Case{"", 1, 1, false}}) {
    nonces.push_back("{\"dek\":" + jq(hex(dek)) + ",\"stream_id\":" + jq(c.stream) +
                     ",\"epoch\":" + std::to_string(c.epoch) +
                     ",\"counter\":" + std::to_string(c.counter) +
                     ",\"last\":" + (c.last ? "true" : "false") + ",\"nonce\":" +
                     jq(hex(stream_nonce(dek, c.stream, c.epoch, c.counter, c.last))) + "}");
  }
  std::vector<std::string> aads;
  const BlobBytes caller = {0xde, 0xad};
  // Both kinds of associated data are made with and without the caller's bytes, four rows in all.
  // The label written to a row must belong to the function called for it, since the oracle has
  // only the label to tell the kinds apart.
  for (const bool child : {false, true}) {
    for (const std::optional<ByteView>& data : {std::optional<ByteView>(), std::optional(ByteView(caller))}) {
      const BlobBytes aad = child ? manifest_child_aad(data, "s9", 3) : chunk_aad(data, "s9", 3);
      aads.push_back(std::string("{\"label\":") +
                     (child ? "\"fenra-persist:manifest-child:v1\"" : "\"fenra-persist:chunk:v1\"") +
                     ",\"caller\":" + (data ? jq(hex(*data)) : "null") +
                     ",\"stream_id\":\"s9\",\"position\":3,\"aad\":" + jq(hex(aad)) + "}");
    }
  }
  return list("stream_nonces", nonces) + "," + list("chunk_aads", aads);
}

// The ML-KEM secret comes from our decapsulation (checked against published vectors in the
// crypto tests); the oracle recomputes the X25519 half, the key derivation and the open.
std::string wrap_vectors() {
  std::vector<std::string> self_wraps;
  std::vector<std::string> v2;
  std::array<std::uint8_t, 32> master{};
  master.fill(0x11);
  for (std::uint8_t fill : {0x00, 0x7f}) {
    std::array<std::uint8_t, 32> dek{};
    dek.fill(fill);
    // The wrap goes through jq unescaped, so this row is valid JSON only while the wrap text holds
    // no quote or backslash.
    self_wraps.push_back("{\"master\":" + jq(hex(master)) + ",\"dek\":" + jq(hex(dek)) +
                         ",\"wrap\":" + jq(wrap_dek_for_persist(master, dek)) + "}");
    // A new device is generated on each pass, so these rows differ from run to run. The row must
    // therefore carry the private and public values that the oracle needs.
    const test::DeviceKeys device = test::DeviceKeys::generate();
    const std::string envelope = wrap_key_grant_v2(device.x25519_b64, device.ml_kem_b64, dek);
    const base::json::Value doc = base::json::parse(envelope);
    // The wrap call returns only the envelope, so the ML-KEM secret is recovered by taking the
    // ciphertext back out of it and decapsulating with the device's private half.
    const std::vector<std::uint8_t> kem_ciphertext =
        base::base64_decode(doc.find("ml_kem_ciphertext_b64")->as_string());
    const crypto::MlKem768SharedSecret secret =
        crypto::mlkem768_decapsulate(device.halves.ml_kem_768_private, kem_ciphertext);
    std::string escaped;
    // The envelope is JSON carried inside a JSON string, so its quotes need a backslash: {"a":1}
    // becomes {\"a\":1}. Only quotes are handled, which relies on the envelope holding no
    // backslash of its own.
    for (char c : envelope) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    v2.push_back("{\"recipient_x25519_private\":" + jq(hex(device.halves.x25519_private)) +
                 ",\"recipient_ml_kem_public\":" + jq(hex(device.halves.ml_kem_768_public)) +
                 ",\"ml_kem_shared_secret\":" + jq(hex(secret.bytes())) +
                 ",\"dek\":" + jq(hex(dek)) + ",\"envelope\":" + jq(escaped) + "}");
  }
  return list("self_wraps", self_wraps) + "," + list("v2_wraps", v2);
}

TEST(AtRestOracle, FormatsAgreeWithPythonCryptography) {
  const std::string path = ::testing::TempDir() + "/at_rest_vectors.json";
  {
    // The inner scope closes the stream, which flushes it, before the script starts. Without it
    // the oracle could read a file that is still partly in the buffer.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "{" << envelope_vectors() << "," << stream_vectors() << "," << wrap_vectors() << "}";
  }
  const std::string command = "/usr/bin/python3 " + std::string(FENRA_TEST_DATA_DIR) +
                              "/at_rest/at_rest_oracle.py " + path;
  // A disagreement has to reach this test as a nonzero exit status. A missing interpreter or
  // script gives a nonzero status too, so the command is printed to tell the cases apart.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace fenra::federation::at_rest
