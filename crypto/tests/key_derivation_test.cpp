// Self-encryption keys, epoch keys and scope-privacy subkeys against python3-cryptography
// (keys.json) and @noble (key_grant_noble.json), plus the byte layouts the derivations feed.

#include <gtest/gtest.h>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/epoch_keys.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/kex.hpp"
#include "fenra/crypto/scope_privacy.hpp"
#include "fenra/crypto/self_enc.hpp"
#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using base::json::Value;
using test::bytes_member;
using test::bytes_of;
using test::hex;
using test::string_member;
using test::unhex;
using Bytes = std::vector<std::uint8_t>;

// A wrong length is a non-fatal failure, so the copy still runs. Taking the smaller of the two
// lengths keeps it within both buffers: for N = 32, a 31-byte input leaves the last byte zero and
// a 33-byte one loses its last byte.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(const Bytes& bytes) {
  EXPECT_EQ(bytes.size(), N);
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// Expects a decimal string. std::stoull covers the full 64-bit range, and it throws on text that
// starts with no number or exceeds that range.
std::uint64_t u64_member(const Value& v, std::string_view key) {
  return std::stoull(string_member(v, key));
}

// Expected values come from two files joined by index: keys.json supplies the X25519 values and
// the ML-KEM seed, key_grant_noble.json the ML-KEM public key computed from the same
// self-encryption seed.
TEST(SelfEncKeys, MatchTheIndependentDerivation) {
  const Value keys = test::load_vectors("keys.json");
  const Value noble = test::load_vectors("key_grant_noble.json");
  const auto& cases = keys.find("self_enc")->as_array();
  const auto& encapsulation = noble.find("self_enc")->as_array();
  // Fatal, because the loop indexes both lists with one counter.
  ASSERT_EQ(cases.size(), encapsulation.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Value& c = cases[i];
    const auto seed = array_of<32>(bytes_member(c, "seed"));
    // Proves that the two entries describe the same seed before their values are mixed below.
    ASSERT_EQ(string_member(encapsulation[i], "seed"), string_member(c, "seed"));
    const SelfEncKeys derived = derive_self_enc_keys(seed);
    EXPECT_EQ(hex(derived.x25519_private.bytes()), string_member(c, "x25519_private"));
    EXPECT_EQ(hex(derived.ml_kem_seed.bytes()), string_member(c, "ml_kem_seed"));
    const SelfEncPublicKeysB64 published = self_enc_public_keys_from_seed(seed);
    EXPECT_EQ(published.x25519_base64, string_member(c, "x25519_base64"));
    EXPECT_EQ(published.ml_kem_768_base64, string_member(encapsulation[i], "ml_kem_768_base64"));
    // Padded base64 turns each started group of 3 bytes into 4 characters: 32 bytes give 11
    // groups, so 44, and the 1184-byte ML-KEM-768 key gives 395 groups, so 1580.
    EXPECT_EQ(published.x25519_base64.size(), 44u);
    EXPECT_EQ(published.ml_kem_768_base64.size(), 1580u);
    // The X25519-only derivation must agree with the full one above.
    EXPECT_EQ(hex(derive_self_enc_x25519_private(seed).bytes()),
              string_member(c, "x25519_private"));
  }
}

// The published keys are usable: a hybrid handshake towards them is answered with the
// initiator's session key by the re-derived private halves.
TEST(SelfEncKeys, PublishedKeysAnswerAHandshake) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(0x42);
  const SelfEncKeys keys = derive_self_enc_keys(seed);
  const HybridKexInitiation init = kex_initiate(keys.x25519_public, keys.ml_kem_encapsulation_key);
  // ML-KEM decapsulation under a wrong key yields a different secret instead of an error, so
  // comparing the session keys, not merely getting an answer, shows that the halves match.
  const SessionKey answer =
      kex_respond_hybrid(keys.x25519_private.bytes(), keys.ml_kem_seed.bytes(),
                         keys.ml_kem_encapsulation_key, init.message);
  EXPECT_EQ(hex(answer.bytes()), hex(init.session_key.bytes()));
}

TEST(EpochKeys, MatchTheIndependentDerivation) {
  const Value keys = test::load_vectors("keys.json");
  for (const Value& c : keys.find("epoch")->as_array()) {
    const auto root = array_of<32>(bytes_member(c, "stream_root"));
    const Bytes id = bytes_member(c, "stream_id");
    const std::uint64_t epoch = u64_member(c, "epoch");
    // The checks below are non-fatal, so the trace tells which stream and epoch a mismatch belongs
    // to.
    SCOPED_TRACE(string_member(c, "stream_id") + " @ " + string_member(c, "epoch"));
    EXPECT_EQ(hex(derive_epoch_dek(root, id, epoch).bytes()), string_member(c, "dek"));
    EXPECT_EQ(hex(derive_epoch_stream_nonce(root, id, epoch)), string_member(c, "nonce"));
  }
}

TEST(EpochKeys, InfoLayoutAndSeparation) {
  // The info is the label, the id length as 4 big-endian bytes, the id, then the epoch as 8
  // big-endian bytes. For "ab" and 258 that is 00000002, 6162 and 0000000000000102 after the
  // label. An empty id still writes its four length bytes.
  const struct {
    const char* id;
    std::uint64_t epoch;
    const char* info_after_label;
  } layouts[] = {
      {"", 0,
       "00000000"
       "0000000000000000"},
      {"", ~std::uint64_t{0},
       "00000000"
       "ffffffffffffffff"},
      {"ab", 258,
       "00000002"
       "6162"
       "0000000000000102"},
  };
  for (const auto& l : layouts) {
    // The one-letter label "L" becomes 4c, with no length in front of it.
    const Bytes info = epoch_info(bytes_of("L"), bytes_of(l.id), l.epoch);
    EXPECT_EQ(hex(info), "4c" + std::string(l.info_after_label));
  }

  std::array<std::uint8_t, 32> root;
  root.fill(7);
  auto other_root = root;
  // Turns the last byte from 7 into 6, so the two roots differ in a single bit.
  other_root[31] ^= 1;
  const auto dek = derive_epoch_dek(root, bytes_of("stream"), 5);
  const auto nonce = derive_epoch_stream_nonce(root, bytes_of("stream"), 5);
  // The nonce is not a prefix of the key: only the label differs.
  EXPECT_NE(hex(nonce), hex(dek.bytes()).substr(0, 48));
  // Every row changes one input of the baseline (root, "stream", 5). The shorter and longer ids
  // show that the length and all id bytes count, not just a common prefix.
  const struct {
    const char* what;
    std::array<std::uint8_t, 32> root;
    const char* id;
    std::uint64_t epoch;
  } changes[] = {
      {"epoch", root, "stream", 6},      {"one id byte", root, "streaM", 5},
      {"prefix id", root, "strea", 5},   {"extended id", root, "streamx", 5},
      {"root", other_root, "stream", 5},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(hex(derive_epoch_dek(c.root, bytes_of(c.id), c.epoch).bytes()), hex(dek.bytes()));
    EXPECT_NE(hex(derive_epoch_stream_nonce(c.root, bytes_of(c.id), c.epoch)), hex(nonce));
  }
}

// Follows the whole chain: the exporter secret gives three keys, the record-id key gives a record
// id, and that id together with the symbol key gives the per-index keys. Destinations branch off
// through the third key.
TEST(ScopePrivacy, MatchesTheIndependentDerivation) {
  const Value keys = test::load_vectors("keys.json");
  for (const Value& c : keys.find("scope_privacy")->as_array()) {
    const auto secret = array_of<32>(bytes_member(c, "exporter_secret"));
    const ScopeKey sym = k_symbol(secret);
    const ScopeKey rid = k_record_id(secret);
    const ScopeKey dst = k_destination(secret);
    EXPECT_EQ(hex(sym.bytes()), string_member(c, "k_symbol"));
    EXPECT_EQ(hex(rid.bytes()), string_member(c, "k_record_id"));
    EXPECT_EQ(hex(dst.bytes()), string_member(c, "k_destination"));
    for (const Value& r : c.find("records")->as_array()) {
      const Bytes iid = bytes_member(r, "iid");
      const auto typ = static_cast<std::uint8_t>(test::integer_member(r, "typ"));
      const std::uint64_t epoch = u64_member(r, "epoch");
      // Checking the preimage first separates an encoding error from a keying error in the record
      // id below.
      EXPECT_EQ(hex(record_id_preimage(iid, typ, epoch)), string_member(r, "preimage"));
      const auto record_id =
          derive_record_id(rid.bytes(), iid, static_cast<ScopeRecordType>(typ), epoch);
      EXPECT_EQ(hex(record_id), string_member(r, "record_id"));
      for (const Value& s : r.find("symbols")->as_array()) {
        const auto index = static_cast<std::uint16_t>(test::integer_member(s, "index"));
        EXPECT_EQ(hex(derive_symbol_key(sym.bytes(), record_id, index).bytes()),
                  string_member(s, "key"));
      }
    }
    for (const Value& d : c.find("destinations")->as_array()) {
      const Bytes member = bytes_member(d, "member");
      EXPECT_EQ(hex(derive_destination(dst.bytes(), member)), string_member(d, "destination"));
      // The one-step form starts from the exporter secret and must equal the two-step derivation
      // above.
      EXPECT_EQ(hex(scope_destination(secret, member)), string_member(d, "destination"));
    }
  }
}

TEST(ScopePrivacy, PreimageEncodesTheEpochInItsShortestForm) {
  const Bytes iid = unhex("0102");
  // The preimage is a CBOR map of four pairs, hence a4, with the text keys v, epc, iid and typ in
  // that order. The epoch sits between head and tail; in the tail, 42 announces the two identifier
  // bytes.
  const std::string head =
      "a4"
      "6176"
      "01"
      "63657063";
  const std::string tail =
      "63696964"
      "420102"
      "63747970"
      "03";
  // These epochs sit at the edges of CBOR's integer sizes: 23 still fits in the first byte, 24
  // needs one more byte (18), 256 two (19), 65536 four (1a) and 2^32 eight (1b). A longer form
  // would change the record id.
  const struct {
    std::uint64_t epoch;
    const char* encoded;
  } cases[] = {
      {23, "17"},      {24, "1818"},          {255, "18ff"},
      {256, "190100"}, {65536, "1a00010000"}, {std::uint64_t{1} << 32, "1b0000000100000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(record_id_preimage(iid, 3, c.epoch)), head + c.encoded + tail) << c.epoch;
  }
  // An empty identifier is the zero-length byte string 40.
  EXPECT_EQ(hex(record_id_preimage({}, 1, 0)), "a4617601636570630063696964406374797001");
}

TEST(ScopePrivacy, SubkeysAreDistinctBareExpansions) {
  std::array<std::uint8_t, 32> secret;
  secret.fill(0x11);
  const std::string sym = hex(k_symbol(secret).bytes());
  const std::string rid = hex(k_record_id(secret).bytes());
  const std::string dst = hex(k_destination(secret).bytes());
  EXPECT_NE(sym, rid);
  EXPECT_NE(sym, dst);
  EXPECT_NE(rid, dst);
  // Not an HKDF with an extract step (empty salt) over the same secret and label.
  EXPECT_NE(sym, hex(hkdf_sha256(secret, {}, bytes_of(kScopeLabelSymbol), 32)));

  const auto record_id =
      derive_record_id(k_record_id(secret).bytes(), bytes_of("x"), ScopeRecordType::Community, 1);
  const ScopeKey key = k_symbol(secret);
  // Index 0 and 256 differ only in the info's two index bytes (00 00 against 01 00).
  Bytes info(kScopeLabelSymbol.begin(), kScopeLabelSymbol.end());
  // The index is appended big-endian: 256 is 0x0100, so 01 goes in before 00.
  info.push_back(1);
  info.push_back(0);
  EXPECT_EQ(hex(derive_symbol_key(key.bytes(), record_id, 256).bytes()),
            hex(hkdf_sha3_256(key.bytes(), record_id, info, 32)));
  // An index cut to its low byte would make these two keys equal.
  EXPECT_NE(hex(derive_symbol_key(key.bytes(), record_id, 0).bytes()),
            hex(derive_symbol_key(key.bytes(), record_id, 256).bytes()));
}

}  // namespace
}  // namespace fenra::crypto
