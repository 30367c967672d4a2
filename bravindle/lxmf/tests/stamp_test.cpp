/*
 * Checks the proof-of-work stamps from derivation to search. A message is hashed to its material,
 * the material expands to a workblock, and the digest of workblock and stamp decides whether a
 * cost is met. The first test pins those stages to fixed values, the second pins the cost rule at
 * its edges, and the third runs the generator and verifies its result through the same functions.
 */
#include "bravindle/lxmf/stamp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bravindle/core/token.hpp"
#include "fenra/base/encoding.hpp"

namespace bravindle::lxmf {
namespace {

using fenra::base::hex_encode;

const std::string kMessage = "fenra stamp";
// Returns a view, so the string must outlive the span; kMessage has static storage.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A fixed stamp of bytes 0, 1, 2 and so on, which keeps the expected digests constant.
Stamp counting() {
  Stamp s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Expected values from python3-cryptography's HKDF and python3-msgpack's packb for the index.
TEST(StampWorkblock, BlocksAndDigestsMatchTheIndependentDerivation) {
  const Hash32 material = sha256(bytes_of(kMessage));
  EXPECT_EQ(hex_encode(material),
            "7d8e73fc5f498f2fab555b3fd6077420256c2d590cacc962cc19f7a9dc9fea00");
  const auto wb = stamp_workblock(material, kDiscoveryWorkblockBlocks);
  ASSERT_EQ(wb.size(), 20u * 256u);
  EXPECT_EQ(hex_encode(std::span(wb).first(16)), "147fad50bc8856a6bc2b68b2b42e9628");
  // The last of the 20 blocks, at offset 4864, shows that the index reaches each salt and not just
  // the first.
  EXPECT_EQ(hex_encode(std::span(wb).subspan(19 * 256, 16)), "a0828b8c228bf4b4bfbec91f664dddc4");
  EXPECT_EQ(hex_encode(sha256(wb)),
            "e1f116c4738218ea3ec63b07bc99ba2123c8b5cf91c7c70f25ef283dcdd47f64");

  const Stamp stamp = counting();
  EXPECT_EQ(hex_encode(stamp_digest(workblock_state(material, kDiscoveryWorkblockBlocks), stamp)),
            "5c1d7784c5297a1029124e95ad00217352e35feb83d01c397d091f53b9b22c04");
  // 1000 blocks: indexes past 127 and 255 take the 0xCC and 0xCD forms in their salts.
  const auto state = workblock_state(material, kPropagationWorkblockBlocks);
  const std::string d1000 = "fc517454a98eefe842809c606855be389731b404819f0ef197a38292d046798f";
  EXPECT_EQ(hex_encode(stamp_digest(state, stamp)), d1000);
  EXPECT_EQ(hex_encode(stamp_digest(state, stamp)), d1000) << "the state is reusable";
}

TEST(StampValue, LeadingZerosAndTheCostBoundary) {
  StampDigest zero{};
  EXPECT_EQ(stamp_value(zero), 256u);
  StampDigest d{};
  d[0] = 0x80;
  EXPECT_EQ(stamp_value(d), 0u);
  d[0] = 0x01;  // exactly 2^248
  EXPECT_EQ(stamp_value(d), 7u);
  StampDigest above = d;
  above[31] = 0x01;  // 2^248 + 1
  StampDigest one{}, two{};
  one[31] = 1;
  two[31] = 2;
  struct Case {
    StampDigest digest;
    unsigned cost;
    bool valid;
  };
  // A digest, read as a big-endian number, passes when it is at most 2^(256 - cost). For cost 8
  // the limit is 2^248, so d passes although its value is only 7, and above fails by one. At cost
  // 256 the limit is 1, and 257 fails even for zero.
  for (const Case& c : {Case{d, 8, true}, Case{above, 8, false}, Case{above, 7, true},
                        Case{d, 0, true}, Case{zero, 257, false}, Case{one, 256, true},
                        Case{two, 256, false}, Case{zero, 256, true}}) {
    EXPECT_EQ(stamp_digest_valid(c.digest, c.cost), c.valid)
        << hex_encode(c.digest) << " cost " << c.cost;
  }
  // The whole-workblock form agrees with the state form.
  const Hash32 material = sha256(bytes_of(kMessage));
  const auto wb = stamp_workblock(material, kDiscoveryWorkblockBlocks);
  const Stamp stamp = counting();
  // The digest pinned in the first test begins 5c, binary 01011100, so this value is 1.
  const unsigned value =
      stamp_value(stamp_digest(workblock_state(material, kDiscoveryWorkblockBlocks), stamp));
  EXPECT_TRUE(stamp_valid(stamp, value, wb));
  // Cost 0 is accepted even with an empty workblock.
  EXPECT_TRUE(stamp_valid(stamp, 0, {}));
  EXPECT_FALSE(stamp_valid(stamp, 257, wb));
}

TEST(GeneratePropagationStamp, FindsAStampOfTheCostAndRefusesWhatItCannotDo) {
  const auto message = bytes_of(kMessage);
  const auto stamp = generate_propagation_stamp(message, 8);
  ASSERT_TRUE(stamp.ok());
  const auto state = workblock_state(sha256(message), kPropagationWorkblockBlocks);
  const StampDigest digest = stamp_digest(state, stamp.value());
  EXPECT_TRUE(stamp_digest_valid(digest, 8));
  // Not 8: a digest of exactly 2^248 meets cost 8 with seven leading zero bits.
  EXPECT_GE(stamp_value(digest), 7u);

  EXPECT_TRUE(generate_propagation_stamp(message, 0).ok());
  // Any candidate meets cost 0, so a search starting from a fixed stamp would return equal results
  // here.
  EXPECT_NE(generate_propagation_stamp(message, 0).value(),
            generate_propagation_stamp(message, 0).value());
  ASSERT_FALSE(generate_propagation_stamp(message, 255).ok());
  EXPECT_STREQ(display(generate_propagation_stamp(message, 255).error()), "InvalidCost");
  // Set before the call, so the outcome does not depend on how fast a stamp is found.
  const std::atomic<bool> cancel{true};
  const auto cancelled = generate_propagation_stamp(message, 8, &cancel);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), StampError::Cancelled);
}

}  // namespace
}  // namespace bravindle::lxmf
