// Link frames: the splitting rule at its budget boundaries, the fragment header bytes,
// reassembly out of order, with repeats, a changed count, the memory bounds (the bytes of one
// frame, the bytes of all, their number), and the acceptance rules of the announce and bundle
// frames.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "fenra/crypto/hash.hpp"
#include "fenra/edge/transport/link_frames.hpp"

namespace fenra::edge::transport {
namespace {

// Splits frames into fragments, puts them back together and checks the byte layouts of announce
// and bundle frames. Bytes made here go through fragment_frame, and the messages it returns go
// into a FrameReassembler, whose push_fragment gives nothing until a frame is whole. The
// reassembler keeps state between pushes, so within a test the order of the pushes decides the
// expected counts of partial frames and buffered bytes. The bytes step by 7, so a chunk put in the
// wrong place changes the result, and the seed gives frames of equal length different contents.
FrameBytes pattern(std::size_t n, std::uint8_t seed = 0) {
  FrameBytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

TEST(TransportLinkFrames, SplittingFollowsTheBudgetAtEveryBoundary) {
  struct Case {
    std::size_t frame, mdu;
    std::optional<std::vector<std::size_t>> sizes;  // message sizes, none = refused
  };
  // The 100,000 budget is cut to the 65,535-byte message limit: the first message carries 65,519
  // frame bytes, the second the other 4,481 plus a 16-byte header, 4,497 in all. The last row
  // would need 65,537 chunks of 16 bytes, more than the two-byte count can hold.
  const std::vector<Case> cases = {
      {100, 100, std::vector<std::size_t>{100}},          // exactly cap: unfragmented
      {101, 100, std::vector<std::size_t>{100, 16 + 17}},  // one more: chunk 84 and the rest
      {31, 31, std::vector<std::size_t>{31}},
      {32, 31, std::nullopt},                              // below the fragmentable budget
      {40, 32, std::vector<std::size_t>{32, 32, 16 + 8}},  // 16-byte chunks
      {70'000, 100'000, std::vector<std::size_t>{65'535, 16 + 70'000 - 65'519}},
      {65'536 * 16 + 1, 32, std::nullopt},                 // would need 65,536+ fragments
  };
  for (const auto& c : cases) {
    const FrameBytes frame = pattern(c.frame);
    const auto out = fragment_frame(frame, c.mdu);
    SCOPED_TRACE(std::to_string(c.frame) + " over " + std::to_string(c.mdu));
    // Stops the test on a mismatch, because the size comparison below dereferences c.sizes.
    ASSERT_EQ(out.has_value(), c.sizes.has_value());
    if (!out) continue;
    std::vector<std::size_t> sizes;
    for (const auto& m : *out) sizes.push_back(m.size());
    EXPECT_EQ(sizes, *c.sizes);
    FrameReassembler r;
    std::optional<FrameBytes> whole;
    // Each push overwrites the result, so only a frame completed by the last message passes. An
    // unfragmented frame comes straight back, since the pattern starts with 0, 7, 14, 21 and not
    // with the fragment mark.
    for (const auto& m : *out) whole = r.push_fragment(m);
    EXPECT_EQ(whole, frame) << "the messages reassemble to the frame";
    EXPECT_EQ(r.partial_frames(), 0u);
    EXPECT_EQ(r.buffered_bytes(), 0u);
  }
}

TEST(TransportLinkFrames, FragmentHeaderBytes) {
  const FrameBytes frame = pattern(50, 3);
  // A budget of 40 leaves 24 bytes after the header, so 50 bytes split into 24, 24 and 2.
  const auto out = fragment_frame(frame, 40);
  ASSERT_TRUE(out && out->size() == 3);
  // The id is the first eight bytes of the SHA-256 of the whole frame, not of the chunk, so it is
  // the same in the three fragments.
  const auto digest = crypto::sha256(frame);
  for (std::uint8_t i = 0; i < 3; ++i) {
    const auto& m = (*out)[i];
    EXPECT_EQ(std::string(m.begin(), m.begin() + 4), "FFRG");
    EXPECT_TRUE(std::equal(m.begin() + 4, m.begin() + 12, digest.begin())) << "frame id";
    EXPECT_EQ(m[12], 0);
    EXPECT_EQ(m[13], 3) << "count, big-endian";
    EXPECT_EQ(m[14], 0);
    EXPECT_EQ(m[15], i) << "index, big-endian";
  }
  EXPECT_EQ(classify_link_frame((*out)[0]), LinkFrameKind::Fragment);
  // Equal fragments on a second split mean that a repeated send carries the same id and can fill
  // the gaps of a frame already partly held.
  EXPECT_EQ(fragment_frame(frame, 40), out) << "the same frame gives the same fragments";
}

TEST(TransportLinkFrames, ReassemblyOrderRepeatsAndChangedCount) {
  const FrameBytes frame = pattern(60, 9);
  const auto parts = *fragment_frame(frame, 36);  // 20-byte chunks: 3 fragments
  ASSERT_EQ(parts.size(), 3u);
  FrameReassembler r;
  EXPECT_FALSE(r.push_fragment(parts[2]));
  EXPECT_FALSE(r.push_fragment(parts[0]));
  EXPECT_FALSE(r.push_fragment(parts[0])) << "a repeat replaces and does not count twice";
  // Two chunks of 20 bytes: headers are not counted, and the repeated fragment adds nothing.
  EXPECT_EQ(r.buffered_bytes(), 40u);
  EXPECT_EQ(r.push_fragment(parts[1]), frame) << "completed on the last, in index order";
  EXPECT_EQ(r.buffered_bytes(), 0u);

  // A fragment announcing another count for the same frame id discards the frame.
  EXPECT_FALSE(r.push_fragment(parts[0]));
  FrameBytes other = parts[1];
  // Byte 13 is the low byte of the count, so this fragment claims 4 where the held frame has 3.
  other[13] = 4;
  EXPECT_FALSE(r.push_fragment(other));
  // The conflicting fragment is dropped together with what was held. The chunk of parts[0] is gone
  // too and has to be sent again below.
  EXPECT_EQ(r.partial_frames(), 0u);
  EXPECT_EQ(r.buffered_bytes(), 0u);
  EXPECT_FALSE(r.push_fragment(parts[1])) << "starts afresh";
  EXPECT_FALSE(r.push_fragment(parts[2]));
  EXPECT_EQ(r.push_fragment(parts[0]), frame);

  // An index at or past the count (a count of 0 included) is dropped.
  FrameBytes bad = parts[0];
  // Index 3 with count 3 is the first value out of range, as the indexes run from 0 to 2.
  bad[15] = 3;
  EXPECT_FALSE(r.push_fragment(bad));
  // With the count and the index both 0, the index is still not below the count.
  bad[12] = bad[13] = bad[15] = 0;
  EXPECT_FALSE(r.push_fragment(bad));
  EXPECT_EQ(r.partial_frames(), 0u);

  // A single-fragment frame completes at once; non-fragments come back unchanged.
  FrameBytes single = parts[0];
  // Index 0 of a count of 1 leaves nothing to wait for, so the 20 bytes after the header come
  // back.
  single[13] = 1;
  EXPECT_EQ(r.push_fragment(single), FrameBytes(parts[0].begin() + 16, parts[0].end()));
  // The empty frame and the 10-byte one are shorter than a fragment header. The third has 17
  // bytes, long enough for one, and is told apart by its first four.
  for (const FrameBytes& plain : {FrameBytes{}, pattern(10), FrameBytes{'F', 'R', 'P', 'L', 1, 2, 3, 4,
                                                                       5, 6, 7, 8, 9, 10, 11, 12, 13}})
    EXPECT_EQ(r.push_fragment(plain), plain);
}

TEST(TransportLinkFrames, ReassemblyMemoryStaysWithinItsBounds) {
  FrameReassembler r;
  // 257 frames that never complete: the oldest is evicted.
  std::vector<FrameBytes> firsts;
  for (int i = 0; i < 257; ++i) {
    // A budget of 48 gives 32-byte chunks, so 64 bytes make two fragments. Only the first is
    // pushed, which leaves 32 bytes held per frame. The seed wraps at 256, so frames 0 and 256
    // have the same bytes and would share an id without the edit below.
    const auto parts = *fragment_frame(pattern(64, static_cast<std::uint8_t>(i)) , 48);
    FrameBytes f = parts[0];
    f[4] = static_cast<std::uint8_t>(i);  // distinct ids even where patterns collide
    f[5] = static_cast<std::uint8_t>(i >> 8);
    firsts.push_back(f);
    EXPECT_FALSE(r.push_fragment(f));
  }
  EXPECT_EQ(r.partial_frames(), kMaxPartialFrames);
  EXPECT_EQ(r.buffered_bytes(), kMaxPartialFrames * 32);
  // Frame 0 was pushed first and is therefore the one evicted. Its fragment now counts as a new
  // frame and puts the number over the limit again.
  EXPECT_FALSE(r.push_fragment(firsts[0])) << "the evicted frame starts a new partial frame";
  EXPECT_EQ(r.partial_frames(), kMaxPartialFrames) << "and evicts the next oldest";

  // Past 32 MiB over all partial frames the oldest go first, until the total is back within
  // it; the frame just extended stays when dropping older ones is enough.
  {
    // A separate reassembler, so that the partial frames held above do not count towards the
    // totals here.
    FrameReassembler total;
    const FrameBytes chunk = pattern(kMaxFragmentBytes - kFragmentHeaderBytes);
    const std::size_t per_frame = 120;  // 7.86 MB each, under the one-frame bound
    // Builds fragments by hand: the first id byte tells the frames apart, and the count of 200 is
    // not reached by the 121 indexes used, so no frame completes.
    auto fragment = [&](std::uint8_t frame, std::uint16_t index) {
      FrameBytes f{'F', 'F', 'R', 'G', frame, 0, 0, 0, 0, 0, 0, 0, 0, 200,
                   static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
      f.insert(f.end(), chunk.begin(), chunk.end());
      return f;
    };
    // Four frames hold 31,449,120 bytes, under the 33,554,432 allowed. The 33rd fragment of the
    // fifth passes the bound, and dropping frame 1 makes room for the rest.
    for (std::uint8_t frame = 1; frame <= 5; ++frame)
      for (std::uint16_t i = 0; i < per_frame; ++i)
        EXPECT_FALSE(total.push_fragment(fragment(frame, i)));
    EXPECT_EQ(total.partial_frames(), 4u) << "the first frame went when the fifth passed 32 MiB";
    EXPECT_EQ(total.buffered_bytes(), 4 * per_frame * chunk.size());
    EXPECT_LE(total.buffered_bytes(), kMaxBufferedBytes);
    // Frame 2 is now the oldest. One more chunk brings the total to 31,514,639 bytes, still inside
    // the bound, so nothing is evicted.
    EXPECT_FALSE(total.push_fragment(fragment(2, per_frame)));
    EXPECT_EQ(total.partial_frames(), 4u) << "a later fragment of a held frame keeps it";
    EXPECT_FALSE(total.push_fragment(fragment(1, 0)));
    EXPECT_EQ(total.partial_frames(), 5u) << "the evicted frame starts afresh";
  }

  // One frame past 8 MiB is discarded; exactly 8 MiB completes.
  for (const std::size_t size : {kMaxFrameBytes, kMaxFrameBytes + 1}) {
    FrameReassembler big;
    const FrameBytes frame = pattern(size);
    // Both sizes make 129 fragments: 128 full chunks cover 8,386,432 bytes, and the last carries
    // 2,176 or 2,177. The bound is therefore crossed only by the final push, and no later fragment
    // can start the frame again.
    const auto parts = *fragment_frame(frame, 65'535);
    std::optional<FrameBytes> whole;
    for (const auto& p : parts) whole = big.push_fragment(p);
    EXPECT_EQ(whole.has_value(), size == kMaxFrameBytes) << size;
    EXPECT_EQ(big.partial_frames(), 0u);
    EXPECT_EQ(big.buffered_bytes(), 0u);
  }
}

TEST(TransportLinkFrames, AnnounceAndBundleFramesAcceptByLayout) {
  OwnAnnounce a;
  // The starts 1, 101 and 201 mark the first byte of each field, so the checks at offsets 5, 37
  // and 69 catch fields that are swapped or shifted.
  std::iota(a.x25519_public.begin(), a.x25519_public.end(), 1);
  std::iota(a.ed25519_public.begin(), a.ed25519_public.end(), 101);
  std::iota(a.named_destination.begin(), a.named_destination.end(), 201);
  EXPECT_FALSE(encode_fann_frame(a)) << "no frame without app data";
  a.app_data = {0xAA};
  const FrameBytes frame = *encode_fann_frame(a);
  // Mark 4, version 1, two keys of 32 and a destination of 16 make 85 bytes, and the single app
  // data byte makes 86.
  ASSERT_EQ(frame.size(), 86u);
  EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "FANN");
  EXPECT_EQ(frame[4], 1);
  EXPECT_EQ(frame[5], 1);
  EXPECT_EQ(frame[37], 101);
  EXPECT_EQ(frame[69], 201);
  EXPECT_EQ(frame[85], 0xAA);
  const auto back = decode_fann_frame(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ed25519_public, a.ed25519_public);
  EXPECT_EQ(back->named_destination, a.named_destination);
  EXPECT_EQ(back->app_data, a.app_data);

  FrameBytes at_max = frame;
  // 385 bytes leave 300 for the app data, the largest amount accepted; 386 is one too many.
  at_max.resize(385, 0x11);
  EXPECT_TRUE(decode_fann_frame(at_max));
  FrameBytes over = frame;
  over.resize(386, 0x11);
  EXPECT_FALSE(decode_fann_frame(over));
  // The first 85 bytes are the fixed fields alone. Decoding refuses a frame without app data, just
  // as encoding does.
  EXPECT_FALSE(decode_fann_frame(std::span(frame).first(85)));
  FrameBytes version = frame;
  version[4] = 2;
  EXPECT_FALSE(decode_fann_frame(version));
  EXPECT_TRUE(is_identity_plane_frame(frame));

  const FrameBytes bundle = encode_fbnd_frame(pattern(10));
  EXPECT_EQ(std::string(bundle.begin(), bundle.begin() + 5), std::string("FBND\x01", 5));
  EXPECT_EQ(decode_fbnd_frame(bundle).refusal, BundleFrame::Refusal::None);
  EXPECT_EQ(decode_fbnd_frame(bundle).bundle.size(), 10u);
  // Five bytes are the mark and version with no bundle behind them, which counts as malformed and
  // not as an empty bundle.
  EXPECT_EQ(decode_fbnd_frame(std::span(bundle).first(5)).refusal, BundleFrame::Refusal::Malformed);
  EXPECT_EQ(decode_fbnd_frame(encode_fbnd_frame(pattern(kMaxBundleBytes))).refusal,
            BundleFrame::Refusal::None);
  // Encoding puts no limit on the size; the bound is applied on decoding, with its own refusal so
  // that it can be told from a bad layout.
  EXPECT_EQ(decode_fbnd_frame(encode_fbnd_frame(pattern(kMaxBundleBytes + 1))).refusal,
            BundleFrame::Refusal::Oversized);
  // Three bytes cannot hold a four-byte mark, so the frame falls to the envelope kind.
  EXPECT_EQ(classify_link_frame(pattern(3)), LinkFrameKind::Envelope);
  EXPECT_FALSE(is_identity_plane_frame(pattern(30)));
}

}  // namespace
}  // namespace fenra::edge::transport
