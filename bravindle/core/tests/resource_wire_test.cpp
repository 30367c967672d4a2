/*
 * Pins the byte layouts of resource messages: the advertisement map, part requests, hashmap
 * updates, and the packets that carry parts and proofs. Encoders are compared with hand-written
 * hex, so a matching error in an encoder and its decoder cannot cancel out. Decoders are also fed
 * altered input to fix what is tolerated, such as extra keys and trailing bytes, and what is
 * refused. The last test covers the derived values that both ends must compute alike: digests,
 * part size and segment count.
 */
#include "bravindle/core/resource_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bravindle/core/token.hpp"
#include "crypto/tests/test_support.hpp"

namespace bravindle {
namespace {

using fenra::crypto::test::hex;
using fenra::crypto::test::unhex;

// Repeats a hex pair, so times counts encoded bytes, not characters.
std::string rep(const char* byte, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += byte;
  return s;
}

// Only compressed is set among the flags, yet the expected flag byte is 03, because bit 0 is on by
// default. The 12-byte hashmap holds one 4-byte hash for each of the 3 parts.
ResourceAdvertisement sample_advertisement() {
  ResourceAdvertisement a;
  a.transfer_size = 1000;
  a.data_size = 900;
  a.num_parts = 3;
  a.resource_hash.fill(0x11);
  a.random_hash = {0xAA, 0xBB, 0xCC, 0xDD};
  a.first_segment_hash.fill(0x22);
  a.segment_index = 1;
  a.total_segments = 1;
  a.flags.compressed = true;
  a.hashmap = unhex("0102030405060708090a0b0c");
  return a;
}

// The hand-written bytes of sample_advertisement(): fixmap of 11, then each one-letter key.
const std::string kSampleAdvertisement =
    "8b" "a174cd03e8" "a164cd0384" "a16e03" "a168c420" + rep("11", 32) + "a172c404aabbccdd" +
    "a16fc420" + rep("22", 32) + "a16901" "a16c01" "a171c0" "a16603" +
    "a16dc40c0102030405060708090a0b0c";

TEST(ResourceAdvertisementForm, EncodesTheLayoutByteForByteAndDecodesBack) {
  const ResourceAdvertisement a = sample_advertisement();
  EXPECT_EQ(hex(encode_advertisement(a)), kSampleAdvertisement);
  EXPECT_EQ(decode_advertisement(unhex(kSampleAdvertisement)).value(), a);

  // Wide integers, a request id and every flag: the long forms and the bin of the hashmap.
  ResourceAdvertisement b = a;
  // Each value is large enough to need a longer MessagePack form: 2^32 takes cf, 70 000 takes ce,
  // 200 takes cc and 300 takes cd. The hashmap's 296 bytes exceed the 255 that a one-byte bin
  // length can hold, so it switches to c5.
  b.transfer_size = 0x100000000;
  b.data_size = 70000;
  b.num_parts = 200;
  b.segment_index = 2;
  b.total_segments = 300;
  b.request_id = std::vector<std::uint8_t>(16, 0x33);
  b.flags = {true, true, true, true, true, true};
  b.hashmap = std::vector<std::uint8_t>(296, 0x44);
  const std::string wide = "8b" "a174cf0000000100000000" "a164ce00011170" "a16eccc8" "a168c420" +
                           rep("11", 32) + "a172c404aabbccdd" + "a16fc420" + rep("22", 32) +
                           "a16902" "a16ccd012c" "a171c410" + rep("33", 16) + "a1663f" +
                           "a16dc50128" + rep("44", 296);
  EXPECT_EQ(hex(encode_advertisement(b)), wide);
  EXPECT_EQ(decode_advertisement(unhex(wide)).value(), b);
}

TEST(ResourceAdvertisementForm, DecodingAcceptsOnlyTheDocumentedForm) {
  // Each case replaces one piece of the sample (or adds one) and says whether it decodes.
  const std::string base = kSampleAdvertisement;
  // Swaps the first occurrence of a piece and then overwrites the map header. A case that changes
  // the number of entries must pass a matching header, 8a for 10 or 8c for 12, or it would fail on
  // the count and not on the piece under test. A piece that is not in the sample makes replace
  // throw.
  const auto with = [&](const std::string& from, const std::string& to, const char* map = "8b") {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    s.replace(0, 2, map);
    return s;
  };
  struct Case {
    const char* name;
    std::string wire;
    bool accepted;
  };
  // The header must be a one-byte map, while values may use wider forms, such as a bin16 length
  // for "h". "q" may be nil but not absent. Unknown keys are skipped with their nested values; c1
  // is a byte MessagePack never assigns, so it has no length to skip. A header of 8f promises 15
  // entries where 11 follow, and decoding fails at the end of the input.
  const std::vector<Case> cases = {
      {"empty map", "80", false},
      {"map16", "de000b" + base.substr(2), false},
      {"not a map", "93010203", false},
      {"q missing", with("a171c0", "", "8a"), false},
      {"q as bin", with("a171c0", "a171c40401020304"), true},
      {"q as a string", with("a171c0", "a171a3616263"), false},
      {"h of 31 bytes", with("a168c420" + rep("11", 32), "a168c41f" + rep("11", 31)), false},
      {"h of 33 bytes", with("a168c420" + rep("11", 32), "a168c421" + rep("11", 33)), false},
      {"h as bin16", with("a168c420", "a168c50020"), true},
      {"r of 3 bytes", with("a172c404aabbccdd", "a172c403aabbcc"), false},
      {"m of 0 bytes", with("a16dc40c0102030405060708090a0b0c", "a16dc400"), true},
      {"n at 2^32", with("a16e03", "a16ecf0000000100000000"), false},
      {"n negative", with("a16e03", "a16eff"), false},
      {"t as float", with("a174cd03e8", "a174ca3f800000"), false},
      {"extra key x with a nested map",
       with("a171c0", "a171c0a178" "81a161" "81a162" "01", "8c"), true},
      {"extra key meta", with("a171c0", "a171c0a46d657461" "920102", "8c"), true},
      {"extra key whose value cannot be skipped", with("a171c0", "a171c0a178c1", "8c"), false},
      {"key as bin", with("a16901", "c40169" "01"), false},
      {"str8 key", with("a16901", "d9016901"), true},
      {"later key replaces earlier", with("a16e03", "a16e05a16e03", "8c"), true},
      {"truncated in the hashmap", base.substr(0, base.size() - 2), false},
      {"entry count beyond the input", with("a16603", "a16603", "8f"), false},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_advertisement(unhex(c.wire));
    // Uses EXPECT so that one wrong case does not hide the rest of the table.
    EXPECT_EQ(decoded.ok(), c.accepted) << c.name;
    if (!decoded.ok()) {
      EXPECT_EQ(decoded.error().display(), "invalid resource advertisement") << c.name;
    }
  }
  EXPECT_FALSE(decode_advertisement({}).ok());

  // f: the low 16 bits are read, of them bits 0 to 5.
  const auto f = decode_advertisement(unhex(with("a16603", "a166ce0001ff21"))).value();
  EXPECT_EQ(f.flags.byte(), 0x21);
  // The table shows only that a repeated key decodes; this checks that the later value, 3,
  // replaces 5.
  EXPECT_EQ(decode_advertisement(unhex(with("a16e03", "a16e05a16e03", "8c"))).value().num_parts,
            3u);
}

TEST(ResourceRequestForm, BothHeaderFormsByteForByte) {
  ResourceRequest r;
  r.resource_hash.fill(0x55);
  r.map_hashes = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  const std::string plain = "00" + rep("55", 32) + "0102030405060708";
  EXPECT_EQ(hex(encode_request(r)), plain);
  r.exhausted = true;
  // The last map hash goes between the FF byte and the resource hash, so the header grows from 1
  // byte to 5 and everything after it shifts.
  r.last_map_hash = {9, 9, 9, 9};
  r.map_hashes.pop_back();
  const std::string exhausted = "ff09090909" + rep("55", 32) + "01020304";
  EXPECT_EQ(hex(encode_request(r)), exhausted);

  // Map hashes are read in whole groups of 4, which is why three extra bytes do not produce
  // another hash.
  const auto back = decode_request(unhex(exhausted + "aabbcc")).value();  // trailing 3 ignored
  EXPECT_TRUE(back.exhausted);
  EXPECT_EQ(back.last_map_hash, (MapHash{9, 9, 9, 9}));
  EXPECT_EQ(back.resource_hash, r.resource_hash);
  ASSERT_EQ(back.map_hashes.size(), 1u);
  // A first byte other than 0xFF is a 1-byte header.
  const auto one = decode_request(unhex("01" + rep("55", 32))).value();
  EXPECT_FALSE(one.exhausted);
  EXPECT_TRUE(one.map_hashes.empty());

  // Each header form needs all 32 bytes of the resource hash behind it, so the minimum is 33 bytes
  // for the short form and 37 for the long one.
  for (const std::string& wire : {std::string(), "00" + rep("55", 31), "ff01020304" + rep("55", 31)}) {
    const auto bad = decode_request(unhex(wire));
    ASSERT_FALSE(bad.ok()) << wire;
    EXPECT_EQ(bad.error().kind, ResourceError::Kind::InvalidRequest);
  }
}

TEST(ResourceHashmapUpdateForm, LayoutAndEveryMalformedPiece) {
  Hash32 rh;
  rh.fill(0x66);
  const auto hashes = unhex("0102030405060708");
  // After the resource hash comes a two-element array, 92, with the segment number and a bin of
  // joined map hashes.
  const std::string wire = rep("66", 32) + "92" "01" "c408" "0102030405060708";
  EXPECT_EQ(hex(encode_hashmap_update(rh, 1, hashes)), wire);
  // An empty hashmap is still written as a zero-length bin, c400, and not left out.
  EXPECT_EQ(hex(encode_hashmap_update(rh, 300, {})), rep("66", 32) + "92cd012cc400");

  // Bytes after the bin are ignored.
  const auto padded = unhex(wire + "ffff");
  const auto update = decode_hashmap_update(padded, rh).value();
  EXPECT_EQ(update.segment, 1u);
  EXPECT_EQ(hex(update.map_hashes), "0102030405060708");
  // A bin whose length is not a multiple of 4 gives its whole map hashes only.
  const auto odd_wire = unhex(rep("66", 32) + "92cd0100c406010203040506");
  const auto odd = decode_hashmap_update(odd_wire, rh);
  EXPECT_EQ(odd.value().segment, 256u);
  EXPECT_EQ(hex(odd.value().map_hashes), "01020304");

  Hash32 other = rh;
  // Only the last byte differs, so a comparison that stopped short of all 32 bytes would let this
  // update through.
  other[31] = 0;
  struct Case {
    const char* name;
    std::string wire;
  };
  // The resource hash is correct in every case, so each refusal comes from the array, the segment
  // number or the bin. In the case of the bin beyond the payload, the length says 8 and only 4
  // bytes follow.
  for (const Case& c : std::vector<Case>{
           {"32 bytes", rep("66", 32)},
           {"no array marker", rep("66", 32) + "9301c400"},
           {"segment missing", rep("66", 32) + "92"},
           {"segment truncated", rep("66", 32) + "92cd01"},
           {"negative segment", rep("66", 32) + "92ffc400"},
           {"bin missing", rep("66", 32) + "9201"},
           {"bin beyond the payload", rep("66", 32) + "9201c40801020304"},
           {"string in place of bin", rep("66", 32) + "9201a401020304"},
       }) {
    const auto bytes = unhex(c.wire);
    const auto bad = decode_hashmap_update(bytes, rh);
    ASSERT_FALSE(bad.ok()) << c.name;
    EXPECT_EQ(bad.error().display(), "invalid resource hashmap") << c.name;
  }
  const auto bare = unhex(wire);
  EXPECT_FALSE(decode_hashmap_update(bare, other).ok());
}

TEST(ResourceLinkFrames, PartAndProofPacketsByteForByte) {
  LinkId id;
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  const std::string link = "000102030405060708090a0b0c0d0e0f";
  EXPECT_EQ(hex(resource_part_packet(id, unhex("deadbeef"))), "2c00" + link + "01deadbeef");

  Hash32 rh;
  rh.fill(0x77);
  Hash32 proof;
  proof.fill(0x88);
  const auto payload = resource_proof_payload(rh, proof);
  EXPECT_EQ(hex(payload), rep("77", 32) + rep("88", 32));
  const auto packet = resource_proof_packet(id, payload);
  // The size is fixed: 2 header bytes, 16 of link id, 1 context byte and 64 of payload make 83.
  EXPECT_EQ(packet.size(), kResourceProofPacketBytes);
  EXPECT_EQ(hex(packet), "2f00" + link + "05" + rep("77", 32) + rep("88", 32));
}

TEST(ResourceDerivedValues, HashesSizesAndSegments) {
  const auto data = unhex("68656c6c6f");  // "hello"
  const RandomHash r = {1, 2, 3, 4};
  const Hash32 rh = resource_hash_of(data, r);
  // The random hash is appended after the data. The proof appends the resource hash instead, so
  // computing it takes the data itself and not just the advertised hash.
  EXPECT_EQ(rh, sha256(unhex("68656c6c6f01020304")));
  EXPECT_EQ(resource_proof_of(data, rh), sha256_parts({ByteView(data), ByteView(rh)}));
  // Both digests from one pass over D give the two separate ones, for a D shorter than a
  // SHA-256 block and one that ends part-way into its third block.
  std::vector<std::uint8_t> longer(130);
  for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<std::uint8_t>(i * 7);
  for (const auto& d : {data, longer}) {
    const ResourceDigests both = resource_digests_of(d, r);
    EXPECT_EQ(both.resource_hash, resource_hash_of(d, r));
    EXPECT_EQ(both.proof, resource_proof_of(d, resource_hash_of(d, r)));
  }
  const Hash32 full = sha256(unhex("68656c6c6f01020304"));
  // Given the same bytes and random hash, a map hash is the first 4 bytes of the resource hash,
  // since both digest the same input.
  EXPECT_EQ(hex(map_hash_of(data, r)), hex(std::span(full).first(4)));

  EXPECT_EQ(resource_sdu(500), 464u);
  // At or below the 36 bytes of overhead the result stays at 0; a plain unsigned subtraction would
  // wrap to a huge part size.
  EXPECT_EQ(resource_sdu(36), 0u);
  EXPECT_EQ(resource_sdu(20), 0u);
  struct SegCase {
    std::uint64_t d;
    std::uint64_t l;
  };
  // Empty data still takes one segment. The other pairs sit on either side of a boundary: 2 x 1
  // 048 575 = 2 097 150 fits in two, and one byte more needs a third.
  for (const SegCase c : {SegCase{0, 1}, SegCase{1, 1}, SegCase{1'048'575, 1},
                          SegCase{1'048'576, 2}, SegCase{2'097'150, 2}, SegCase{2'097'151, 3}}) {
    EXPECT_EQ(resource_segment_count(c.d), c.l) << c.d;
  }
}

}  // namespace
}  // namespace bravindle
