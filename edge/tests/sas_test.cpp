// The short authentication string: the built-in word list, the digest and its two renderings
// against values worked out independently (big-integer arithmetic over the same hash), their
// independence of the key order and of anything but the multiset of key bytes, the count
// ranges, and the gathering of the two keys from a signer and a directory.

#include "fenra/edge/sas.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/directory_verifier.hpp"
#include "fenra/edge/edge.hpp"

namespace fenra::edge {
namespace {

// Builds a 32-byte test key from one starting value. With counting on, byte i is first + i, cut to
// eight bits, so 0xa0 runs up to 0xbf at index 31. With counting off, every byte equals first,
// which the leading-zero test uses to get two uniform keys.
SasKey key_of(std::uint8_t first, bool counting = true) {
  SasKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(counting ? first + i : first);
  }
  return key;
}

// local 00..1f, peer a0..bf.
const SasKey kLocal = key_of(0x00);
// The two ranges share no byte value, so an answer that mixes up or drops part of either key
// cannot match by accident.
const SasKey kPeer = key_of(0xa0);
// The expected words for kLocal and kPeer at the largest count. The shorter answers below are cut
// from the front of this list, so its order matters as much as its content.
const std::vector<std::string> kTwentyThree = {
    "base",     "install", "comfort", "position", "spot",   "brand", "present", "artwork",
    "sell",     "case",    "wheel",   "frown",    "ice",    "tower", "fortune", "letter",
    "universe", "leisure", "clever",  "drop",     "family", "life",  "advice"};

// The list must hold exactly 2048 words, since 2048 is 2^11 and one word then stands for 11 bits.
// Any reordering or respelling would make two peers with the same keys show different words.
TEST(SasWordList, IsTheStandardEnglishListByteForByte) {
  const auto words = sas_word_list();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words.back(), "zoo");
  const std::string_view text = sas_word_list_text();
  // Hashing the raw text also covers what the split list cannot show, such as separators and line
  // endings.
  const auto digest =
      crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(base::hex_encode(digest),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

// Pins the digest and both renderings for one key pair, so a change in hashing, bit order or word
// lookup shows up here even if both peers would still agree with each other.
TEST(SasDerivation, MatchesIndependentlyComputedValues) {
  EXPECT_EQ(base::hex_encode(sas_digest(kLocal, kPeer)),
            "12eeacb8d43d2c362a8069c36467e82ec703cc56e404edcff4aa21b529028104");
  // 23 words use bits 0..252; each shorter answer is a prefix of the longer one.
  EXPECT_EQ(sas_words(kLocal, kPeer, 23), kTwentyThree);
  EXPECT_EQ(sas_words(kLocal, kPeer, 5),
            std::vector<std::string>(kTwentyThree.begin(), kTwentyThree.begin() + 5));
  EXPECT_EQ(sas_words(kLocal, kPeer, 1), std::vector<std::string>{"base"});
  // The digits are the low decimal digits of the first 8 digest bytes read as a big-endian number.
  // 0x12eeacb8d43d2c36 is 1364217646974577718, so six digits give 577718 and one digit gives 8.
  // Unlike words, a shorter answer is therefore a suffix of the longer one, not a prefix.
  EXPECT_EQ(sas_digits(kLocal, kPeer, 6), "577718");
  EXPECT_EQ(sas_digits(kLocal, kPeer, 19), "1364217646974577718");
  EXPECT_EQ(sas_digits(kLocal, kPeer, 1), "8");
}

// The remainder has to be padded to the requested width. 9449421100931000299 modulo 10^6 is 299,
// which must be shown as 000299 and not as a three-digit string.
TEST(SasDerivation, KeepsLeadingZeros) {
  // All 0x7e against all 0x5a: the first 8 digest bytes end in ...1000299 as a decimal.
  const SasKey local = key_of(0x7e, false);
  const SasKey peer = key_of(0x5a, false);
  EXPECT_EQ(sas_digits(local, peer, 6), "000299");
  EXPECT_EQ(sas_digits(local, peer, 7), "1000299");
  EXPECT_EQ(sas_digits(local, peer, 19), "9449421100931000299");
}

TEST(SasDerivation, DependsOnlyOnTheMultisetOfKeyBytes) {
  // Swapped keys, and two other pairs holding the same 64 byte values spread differently.
  SasKey mixed_local = kLocal;
  SasKey mixed_peer = kPeer;
  // Each step trades an even position of one key for the mirrored odd position of the other, first
  // 0x00 against 0xbf. After 16 swaps both keys hold bytes from both ranges, yet the 64 values
  // taken together are unchanged.
  for (std::size_t i = 0; i < 32; i += 2) std::swap(mixed_local[i], mixed_peer[31 - i]);
  SasKey reversed_local = kPeer;
  SasKey reversed_peer = kLocal;
  std::reverse(reversed_local.begin(), reversed_local.end());
  std::reverse(reversed_peer.begin(), reversed_peer.end());
  const std::pair<SasKey, SasKey> pairs[] = {
      {kPeer, kLocal}, {mixed_local, mixed_peer}, {reversed_local, reversed_peer}};
  // All three outputs are checked for each pair, so neither rendering can depend on key order by a
  // path that bypasses the digest.
  for (const auto& [local, peer] : pairs) {
    EXPECT_EQ(sas_digest(local, peer), sas_digest(kLocal, kPeer));
    EXPECT_EQ(sas_words(local, peer, 23), kTwentyThree);
    EXPECT_EQ(sas_digits(local, peer, 19), "1364217646974577718");
  }
  // One byte value changed is another string.
  SasKey changed = kPeer;
  // 0xa0 becomes 0xa1, a value the peer key already holds, so 0xa1 now occurs twice and 0xa0 not
  // at all.
  changed[0] ^= 0x01;
  EXPECT_NE(sas_digest(kLocal, changed), sas_digest(kLocal, kPeer));
}

// Both ends of each range are tried from just outside. The count stays 64 bits wide, and the
// UINT64_MAX row shows that it is compared and printed without being narrowed or wrapped first.
TEST(SasDerivation, RefusesCountsOutOfRange) {
  struct Case {
    // Chooses the function under test: true calls sas_words, false calls sas_digits.
    bool words;
    std::uint64_t count;
    SasError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {true, 0, SasError::Kind::WordsOutOfRange, "peer_sas words must be in 1..=23, got 0"},
      {true, 24, SasError::Kind::WordsOutOfRange, "peer_sas words must be in 1..=23, got 24"},
      {true, UINT64_MAX, SasError::Kind::WordsOutOfRange,
       "peer_sas words must be in 1..=23, got 18446744073709551615"},
      {false, 0, SasError::Kind::DigitsOutOfRange,
       "peer_sas_digits digits must be in 1..=19, got 0"},
      {false, 20, SasError::Kind::DigitsOutOfRange,
       "peer_sas_digits digits must be in 1..=19, got 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      if (c.words) {
        sas_words(kLocal, kPeer, c.count);
      } else {
        sas_digits(kLocal, kPeer, c.count);
      }
      // Reached only if the call returned. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const SasError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_EQ(SasError::peer_not_found("k-1").message(),
            "peer key_id not found in federation directory: k-1");
}

// A directory link answering from a table, or failing every lookup.
class TableKeys final : public DirectoryVerifier {
 public:
  std::map<std::string, std::array<std::uint8_t, 32>> keys;
  std::optional<std::string> failure;
  // Mutable because the lookup is const. The gathering tests read it to prove whether the
  // directory was asked at all.
  mutable int lookups = 0;

  records::VerifyOutcome verify_hybrid_via_directory(
      std::span<const std::uint8_t>, std::string_view, std::string_view,
      std::optional<std::string_view>, records::HybridPolicy,
      std::optional<std::chrono::nanoseconds>) const override {
    // The gathering needs only the key lookup, so a call to either of the other two functions
    // surfaces as an error instead of passing with a made-up answer.
    throw std::logic_error("not used");
  }
  std::vector<AccordHolderKey> list_accord_holders() const override {
    throw std::logic_error("not used");
  }
  std::optional<std::array<std::uint8_t, 32>> lookup_public_key(
      std::string_view key_id) const override {
    // Counted before the failure is raised, so a lookup that throws still counts as one.
    ++lookups;
    if (failure) throw std::runtime_error(*failure);
    const auto found = keys.find(std::string(key_id));
    // An unknown key is an empty result, while a broken directory throws. The gathering reports
    // these as two different error kinds.
    if (found == keys.end()) return std::nullopt;
    return found->second;
  }
};

// Stands in for a signer's key read. The lambda owns its copy of the bytes, so it can be stored in
// a case table and called after the argument is gone.
std::function<std::vector<std::uint8_t>()> reads(std::vector<std::uint8_t> bytes) {
  return [bytes] { return bytes; };
}

TEST(SasKeys, GathersTheSignersKeyAndThePeersDirectoryKey) {
  TableKeys directory;
  directory.keys.emplace("peer-1", kPeer);
  const SasKeys keys = gather_sas_keys(reads({kLocal.begin(), kLocal.end()}), directory, "peer-1");
  EXPECT_EQ(keys.local, kLocal);
  EXPECT_EQ(keys.peer, kPeer);
}

// Every stage that can fail has its own kind and text. The order is signer read, local length
// check, directory lookup, then missing peer, and the first failure ends the gathering.
TEST(SasKeys, NamesWhereTheGatheringFailed) {
  using Kind = SasKeyError::Kind;
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> local;
    std::optional<std::string> directory_failure;
    Kind kind;
    std::string text;
    int lookups;  // a bad local key is refused before the directory is asked
  };
  const std::vector<std::uint8_t> good(kLocal.begin(), kLocal.end());
  const Case cases[] = {
      {"signer fails", []() -> std::vector<std::uint8_t> { throw std::runtime_error("hsm gone"); },
       std::nullopt, Kind::LocalSigner, "local signer public_key: hsm gone", 0},
      {"signer without an Ed25519 half", reads(std::vector<std::uint8_t>(65, 4)), std::nullopt,
       Kind::LocalKeyLength, "local pubkey must be 32 bytes for SAS derivation, got 65", 0},
      {"empty key", reads({}), std::nullopt, Kind::LocalKeyLength,
       "local pubkey must be 32 bytes for SAS derivation, got 0", 0},
      {"directory fails", reads(good), "disk on fire", Kind::DirectoryLookup,
       "directory lookup: disk on fire", 1},
      {"peer unknown", reads(good), std::nullopt, Kind::PeerNotFound, "peer not found: ghost", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableKeys directory;
    directory.failure = c.directory_failure;
    try {
      gather_sas_keys(c.local, directory, "ghost");
      ADD_FAILURE() << "gathered";
    } catch (const SasKeyError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.text);
      // The peer's id is carried only when the peer itself is missing; for the other kinds it
      // stays empty.
      EXPECT_EQ(e.peer_key_id(), c.kind == Kind::PeerNotFound ? "ghost" : "");
    }
    EXPECT_EQ(directory.lookups, c.lookups);
  }
}

// Over a built edge: its own signer's key and the peer's key as the directory stores it.
TEST(SasKeys, OverAnEdgeReadTheSignerAndTheStoredKey) {
  auto store = testing::open_store(testing::Backend::Sqlite);
  const testing::Node self = testing::make_node(0x31, *store->directory);
  const testing::Node peer = testing::make_node(0x52, *store->directory);
  Edge edge = EdgeBuilder()
                  .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                  .directory(store->directory)
                  .outbound_queue(store->queue)
                  .local_signer(self.signer)
                  .build();

  // This overload takes both sources from the edge: its local signer and its directory. The peer
  // is named by key id alone.
  const SasKeys keys = gather_sas_keys(edge, peer.key_id);
  EXPECT_EQ(keys.local, self.signer->public_key());
  EXPECT_EQ(keys.peer, peer.signer->public_key());
  // The peer's edge computes the same string from its side.
  EXPECT_EQ(sas_words(keys.local, keys.peer, 5), sas_words(keys.peer, keys.local, 5));

  try {
    gather_sas_keys(edge, "nobody-here");
    ADD_FAILURE() << "gathered";
  } catch (const SasKeyError& e) {
    EXPECT_EQ(e.message(), "peer not found: nobody-here");
  }
}

}  // namespace
}  // namespace fenra::edge
