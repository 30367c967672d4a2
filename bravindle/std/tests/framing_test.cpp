#include "bravindle/std/framing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace bravindle::interfaces {
namespace {

using Bytes = std::vector<std::uint8_t>;

HdlcItem frame(Bytes b) { return {HdlcItem::Kind::Frame, std::move(b)}; }
HdlcItem oversize() { return {HdlcItem::Kind::Oversize, {}}; }

// The framing borrows RFC 1662's octet stuffing (flag 7E, escape 7D, escaped byte XOR 20) and
// nothing else of its frame: no row carries the address (FF), control (03), protocol or FCS
// fields, so a frame is flag, escaped payload, flag and the payload is never checksummed.
// `rfc1662` says, per row, where the bytes differ from what an RFC 1662 sender with the default
// async control character map would write; empty where the stuffing is the same.
TEST(HdlcEncode, WritesFlagsAndEscapesOnlyFlagAndEscape) {
  struct Case {
    Bytes payload;
    Bytes wire;
    const char* rfc1662 = "";
  };
  const std::vector<Case> cases = {
      {{}, {0x7E, 0x7E}, "departs: an empty payload is two bare flags, no header or FCS"},
      {{0x7E}, {0x7E, 0x7D, 0x5E, 0x7E}},
      {{0x7D}, {0x7E, 0x7D, 0x5D, 0x7E}},
      {{0x20}, {0x7E, 0x20, 0x7E}},
      // KISS bytes and the escaped values themselves pass through untouched.
      {{0xC0, 0xDB, 0x5E, 0x5D, 0x00, 0xFF},
       {0x7E, 0xC0, 0xDB, 0x5E, 0x5D, 0x00, 0xFF, 0x7E},
       "departs: 00 goes raw (the default map would send 7D 20)"},
      {{0x01, 0x7E, 0x7D, 0x02},
       {0x7E, 0x01, 0x7D, 0x5E, 0x7D, 0x5D, 0x02, 0x7E},
       "departs: 01 and 02 go raw (the default map would send 7D 21, 7D 22)"},
      {{0x11, 0x13, 0x1F},
       {0x7E, 0x11, 0x13, 0x1F, 0x7E},
       "departs: only 7E and 7D are escaped, never a control byte below 20 (XON, XOFF, 1F)"},
  };
  Bytes out = {0xAA, 0xBB, 0xCC};  // a reused buffer is cleared first
  for (const auto& c : cases) {
    hdlc_encode(c.payload, out);
    EXPECT_EQ(out, c.wire) << c.rfc1662;
  }
}

// `rfc1662` marks the rows where the decoder reads the bytes otherwise than an RFC 1662 receiver
// would (see the encoder's table above); empty where both agree.
TEST(HdlcDecode, CasesFedInOneChunk) {
  struct Case {
    std::string name;
    std::size_t limit;
    Bytes wire;
    std::vector<HdlcItem> items;
    const char* rfc1662 = "";
  };
  const std::vector<Case> cases = {
      {"plain",
       64,
       {0x7E, 0x01, 0x02, 0x7E},
       {frame({0x01, 0x02})},
       "departs: the whole content is payload; no header is stripped, no FCS taken off or "
       "checked (an RFC 1662 receiver would drop two bytes as a short frame)"},
      {"empty frame", 64, {0x7E, 0x7E}, {}},
      {"flag after escape closes the empty frame",
       64,
       {0x7E, 0x7D, 0x7E},
       {},
       "departs: 7D 7E is a plain flag that closes the frame, not an abort sequence"},
      {"flag after escape ends a frame with content",
       64,
       {0x7E, 0x01, 0x7D, 0x7E, 0x02, 0x7E},
       {frame({0x01}), frame({0x02})},
       "departs: RFC 1662 would abort 01 at 7D 7E; here the flag ends 01, which is delivered, "
       "and opens 02"},
      {"escape of any byte xors", 64, {0x7E, 0x7D, 0x41, 0x7E}, {frame({0x61})}},
      {"raw control bytes are payload",
       64,
       {0x7E, 0x00, 0x11, 0x13, 0x7E},
       {frame({0x00, 0x11, 0x13})},
       "departs: control bytes below 20 are kept as sent, none is taken as link noise"},
      // A single flag between two frames closes one and opens the next, as RFC 1662 allows,
      // and both frames are kept. This system's senders write both flags of every frame, but a
      // peer that shares the flag must not lose every second frame.
      {"shared flag yields both",
       64,
       {0x7E, 0x01, 0x7E, 0x02, 0x7E},
       {frame({0x01}), frame({0x02})},
       "agrees with RFC 1662; chosen over reading only the first frame"},
      {"both flags written",
       64,
       {0x7E, 0x01, 0x7E, 0x7E, 0x02, 0x7E},
       {frame({0x01}), frame({0x02})}},
      {"bytes before the first flag", 64, {0x01, 0x7D, 0x55, 0x7E, 0x03, 0x7E}, {frame({0x03})}},
      {"exactly the limit",
       4,
       {0x7E, 0x01, 0x02, 0x03, 0x04, 0x7E},
       {frame({0x01, 0x02, 0x03, 0x04})}},
      {"escapes do not count toward the limit",
       4,
       {0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x03, 0x04, 0x7E},
       {frame({0x7E, 0x7D, 0x03, 0x04})}},
      {"oversize then back in step",
       4,
       {0x7E, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x7E, 0x7E, 0x09, 0x7E},
       {oversize(), frame({0x09})}},
  };
  for (const auto& c : cases) {
    HdlcDecoder decoder(16, c.limit);
    EXPECT_EQ(decoder.feed(c.wire), c.items) << c.name << ": " << c.rfc1662;
  }
}

TEST(HdlcDecode, FrameAndEscapeSplitAtEveryByte) {
  const Bytes payload = {0x10, 0x7E, 0x7D, 0x20, 0x7D, 0x11};
  Bytes wire;
  hdlc_encode(payload, wire);
  const Bytes second = {0x7E, 0x33, 0x7E};
  wire.insert(wire.end(), second.begin(), second.end());
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    HdlcDecoder decoder(4, 64);
    auto items = decoder.feed(std::span(wire).first(cut));
    const auto rest = decoder.feed(std::span(wire).subspan(cut));
    items.insert(items.end(), rest.begin(), rest.end());
    EXPECT_EQ(items, (std::vector<HdlcItem>{frame(payload), frame({0x33})})) << "cut " << cut;
  }
  HdlcDecoder decoder(4, 64);
  EXPECT_TRUE(decoder.feed(Bytes{0x7E, 0x7D}).empty());
  EXPECT_EQ(decoder.feed(Bytes{0x5E, 0x7E}), std::vector<HdlcItem>{frame({0x7E})});
  EXPECT_TRUE(decoder.feed(Bytes{}).empty());
}

TEST(HdlcDecode, OversizeShrinksAGrownBufferBackTo600) {
  HdlcDecoder decoder(600, 2000);
  Bytes big(1500, 0x01);
  big.insert(big.begin(), 0x7E);
  big.push_back(0x7E);
  ASSERT_EQ(decoder.feed(big).size(), 1u);
  ASSERT_GT(decoder.capacity(), 600u);
  Bytes too_long(2001, 0x02);
  too_long.insert(too_long.begin(), 0x7E);
  too_long.push_back(0x7E);  // the closing flag opens a new frame
  too_long.push_back(0x05);
  too_long.push_back(0x7E);
  EXPECT_EQ(decoder.feed(too_long), (std::vector<HdlcItem>{oversize(), frame({0x05})}));
  EXPECT_EQ(decoder.capacity(), 600u);
}

// The decoding rule one byte at a time, as plainly as it reads: the decoder, which works on runs
// of bytes, must give the same items for any stream cut anywhere.
std::vector<HdlcItem> decode_bytewise(const Bytes& stream, std::size_t limit) {
  std::vector<HdlcItem> items;
  Bytes buffer;
  bool in_frame = false;
  bool escape = false;
  for (const std::uint8_t b : stream) {
    if (b == HDLC_FLAG) {
      if (in_frame && !buffer.empty()) items.push_back(frame(buffer));
      in_frame = true;
      escape = false;
      buffer.clear();
      continue;
    }
    if (!in_frame) continue;
    std::uint8_t value = b;
    if (escape) {
      escape = false;
      value = b ^ HDLC_ESC_MASK;
    } else if (b == HDLC_ESC) {
      escape = true;
      continue;
    }
    if (buffer.size() < limit) {
      buffer.push_back(value);
      continue;
    }
    buffer.clear();
    in_frame = false;
    escape = false;
    items.push_back(oversize());
  }
  return items;
}

TEST(HdlcDecode, RandomStreamsInRandomChunksMatchTheBytewiseRule) {
  std::mt19937 rng(20261229);
  // Flags and escapes are common so that frames are short, escapes split and limits hit.
  const std::array<std::uint8_t, 6> alphabet{0x7E, 0x7D, 0x5E, 0x5D, 0x01, 0xFF};
  for (int round = 0; round < 2000; ++round) {
    const std::size_t limit = 1 + rng() % 40;
    const std::size_t initial = rng() % 50;
    Bytes stream(rng() % 300);
    for (auto& b : stream)
      b = rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : alphabet[rng() % 6];
    HdlcDecoder decoder(initial, limit);
    std::vector<HdlcItem> items;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 64, stream.size() - at);
      auto got = decoder.feed(std::span(stream).subspan(at, n));
      items.insert(items.end(), got.begin(), got.end());
      at += n;
      // Grown on demand, never past the limit (a larger first buffer is kept as it was).
      ASSERT_LE(decoder.capacity(), std::max({limit, initial, kHdlcShrinkCapacity}));
    }
    ASSERT_EQ(items, decode_bytewise(stream, limit)) << "round " << round;
  }
}

// The encoding rule one byte at a time.
Bytes encode_bytewise(const Bytes& payload) {
  Bytes wire{HDLC_FLAG};
  for (const std::uint8_t b : payload) {
    if (b == HDLC_FLAG || b == HDLC_ESC) {
      wire.push_back(HDLC_ESC);
      wire.push_back(b ^ HDLC_ESC_MASK);
    } else {
      wire.push_back(b);
    }
  }
  wire.push_back(HDLC_FLAG);
  return wire;
}

// Long runs of one kind (no byte to escape, nothing but flags and escapes, escapes alone, a
// mix) so that the block-wise paths of both directions meet every boundary: a run that starts
// or ends mid-block, an escape pair across a block's edge or a chunk's, a buffer that fills
// mid-block.
Bytes long_runs(std::mt19937& rng, std::size_t size) {
  Bytes out;
  while (out.size() < size) {
    const std::size_t run = 1 + rng() % 70;
    const unsigned kind = rng() % 4;
    for (std::size_t i = 0; i < run; ++i) {
      std::uint8_t b = static_cast<std::uint8_t>(rng());
      if (kind == 0 && (b == HDLC_FLAG || b == HDLC_ESC)) b = 0x00;
      if (kind == 1) b = rng() % 2 ? HDLC_FLAG : HDLC_ESC;
      if (kind == 2) b = HDLC_ESC;
      out.push_back(b);
    }
  }
  out.resize(size);
  return out;
}

TEST(HdlcFraming, LongRunsMatchTheBytewiseRulesBothWays) {
  std::mt19937 rng(1229);
  Bytes wire = {0x01};  // a reused buffer is cleared first
  for (int round = 0; round < 400; ++round) {
    const Bytes payload = long_runs(rng, rng() % 600);
    hdlc_encode(payload, wire);
    ASSERT_EQ(wire, encode_bytewise(payload)) << "round " << round;
    // Every frame comes back in any chunking, and the decoder at a limit within the frame's
    // length drops it at the same byte as the bytewise rule.
    HdlcDecoder whole(600, 700);
    Bytes stream = wire;
    stream.insert(stream.end(), wire.begin() + 1, wire.end());  // the flag shared
    std::vector<HdlcItem> items;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 300, stream.size() - at);
      whole.feed(std::span(stream).subspan(at, n), items);
      at += n;
    }
    const std::vector<HdlcItem> expected =
        payload.empty() ? std::vector<HdlcItem>{}
                        : std::vector<HdlcItem>{frame(payload), frame(payload)};
    ASSERT_EQ(items, expected) << "round " << round;
    // Escapes and flags as payload, decoded at limits and first buffers that end mid-block.
    const std::size_t limit = 1 + rng() % 400;
    HdlcDecoder limited(rng() % 64, limit);
    items.clear();
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 300, stream.size() - at);
      limited.feed(std::span(stream).subspan(at, n), items);
      at += n;
    }
    ASSERT_EQ(items, decode_bytewise(stream, limit)) << "round " << round;
    // Raw runs as a stream (bare flags and escapes anywhere, an escape right before a flag or
    // a chunk's end) decode as the rule says.
    Bytes raw = long_runs(rng, 1 + rng() % 800);
    raw.insert(raw.begin(), HDLC_FLAG);
    const std::size_t raw_limit = 1 + rng() % 700;
    HdlcDecoder any(rng() % 700, raw_limit);
    items.clear();
    for (std::size_t at = 0; at < raw.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 300, raw.size() - at);
      any.feed(std::span(raw).subspan(at, n), items);
      at += n;
    }
    ASSERT_EQ(items, decode_bytewise(raw, raw_limit)) << "round " << round;
  }
}

// KISS framing owes nothing to RFC 1662: its own delimiter (C0) and escape (DB, then DC or DD,
// no XOR), a raw command byte after the opening delimiter and no checksum. Its rows below are
// read against the KISS TNC protocol only; where RFC 1662 bytes appear (7E) they are payload.
TEST(KissEncode, WritesCommandRawAndEscapesPayload) {
  Bytes out = {0x01};
  kiss_encode(0x00, Bytes{0xC0, 0xDB, 0x01}, out);
  EXPECT_EQ(out, (Bytes{0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xC0}));
  kiss_encode(0x0F, Bytes{}, out);
  EXPECT_EQ(out, (Bytes{0xC0, 0x0F, 0xC0}));
  kiss_encode(0xDB, Bytes{0x7E, 0xDC}, out);
  EXPECT_EQ(out, (Bytes{0xC0, 0xDB, 0x7E, 0xDC, 0xC0}));
}

TEST(KissDecode, CasesFedInOneChunk) {
  struct Case {
    std::string name;
    std::size_t limit;
    Bytes wire;
    std::vector<KissFrame> frames;
  };
  const std::vector<Case> cases = {
      {"shared FEND",
       64,
       {0xC0, 0x00, 0x01, 0xC0, 0x00, 0x02, 0xC0},
       {{0x00, {0x01}}, {0x00, {0x02}}}},
      {"doubled FEND",
       64,
       {0xC0, 0x00, 0x01, 0xC0, 0xC0, 0x00, 0x02, 0xC0},
       {{0x00, {0x01}}, {0x00, {0x02}}}},
      {"FEND FEND", 64, {0xC0, 0xC0}, {}},
      {"command only", 64, {0xC0, 0x0F, 0xC0}, {{0x0F, {}}}},
      {"command byte is never an escape", 64, {0xC0, 0xDB, 0xDC, 0xC0}, {{0xDB, {0xDC}}}},
      {"unknown escape keeps the byte", 64, {0xC0, 0x00, 0xDB, 0x41, 0xC0}, {{0x00, {0x41}}}},
      {"escapes", 64, {0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, {{0x00, {0xC0, 0xDB}}}},
      {"FEND after FESC ends the frame", 64, {0xC0, 0x00, 0x05, 0xDB, 0xC0}, {{0x00, {0x05}}}},
      {"bytes before the first FEND", 64, {0x00, 0x01, 0xC0, 0x06, 0x07, 0xC0}, {{0x06, {0x07}}}},
      {"too long is cut, not dropped",
       4,
       {0xC0, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xC0},
       {{0x00, {0x01, 0x02, 0x03, 0x04}}}},
  };
  for (const auto& c : cases) {
    KissDecoder decoder(c.limit);
    EXPECT_EQ(decoder.feed(c.wire), c.frames) << c.name;
  }
}

TEST(KissDecode, RoundTripSplitAtEveryByte) {
  const Bytes payload = {0xC0, 0x01, 0xDB, 0xDC, 0xDD, 0xC0};
  Bytes wire;
  kiss_encode(0x00, payload, wire);
  Bytes second;
  kiss_encode(0x23, Bytes{0x99}, second);
  wire.insert(wire.end(), second.begin(), second.end());
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    KissDecoder decoder(508);
    auto frames = decoder.feed(std::span(wire).first(cut));
    const auto rest = decoder.feed(std::span(wire).subspan(cut));
    frames.insert(frames.end(), rest.begin(), rest.end());
    EXPECT_EQ(frames, (std::vector<KissFrame>{{0x00, payload}, {0x23, {0x99}}})) << "cut " << cut;
  }
}

TEST(KissDecode, ResetAbandonsThePartialFrame) {
  KissDecoder decoder(64);
  EXPECT_TRUE(decoder.feed(Bytes{0xC0, 0x00, 0x01, 0x02}).empty());
  decoder.reset();
  // Without the reset the 03 would join the abandoned frame.
  EXPECT_EQ(decoder.feed(Bytes{0x03, 0xC0, 0x00, 0x04, 0xC0}),
            (std::vector<KissFrame>{{0x00, {0x04}}}));
}

}  // namespace
}  // namespace bravindle::interfaces
