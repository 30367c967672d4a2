/*
 * Checks the packet codec from several sides: hand-written wire bytes against parsed fields,
 * fields packed back to bytes, context byte names, size limits, the part of a packet that is
 * hashed, and the AX.25 address header. Most tests go through unpack_packet and pack_packet, and
 * the round trips hold the two to the same layout. That layout is a flags byte, a hops byte, a
 * 16-byte transport id in Header2 only, a 16-byte destination, a context byte and then the
 * payload. The tests share only constant hex strings, so they can run in any order.
 */
#include "bravindle/core/packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/tests/test_support.hpp"
#include "fenra/crypto/hash.hpp"

namespace bravindle {
namespace {

using fenra::crypto::test::hex;
using fenra::crypto::test::unhex;

// Lowercase and without separators, because the tests compare these strings directly with the
// output of to_string and hex.
const std::string kDest = "00112233445566778899aabbccddeeff";
const std::string kTransport = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

// Wire bytes written by hand from the layout, against the fields that make them.
struct FrameCase {
  // The expected fields are spelled out beside the bytes, so an error made the same way in packing
  // and unpacking still shows against the wire string.
  const char* name;
  std::string wire;
  bool ifac;
  HeaderType header;
  bool context_flag;
  TransportType transport;
  DestinationType dest_type;
  PacketType type;
  std::uint8_t hops;
  std::uint8_t context;
  std::string payload;
};

// The flags byte reads from the top bit down: ifac, header type, context flag, transport type, two
// bits of destination type, two bits of packet type. For example 0x5c is 0101 1100: Header2, no
// context flag, Transport, destination 3 (Link), packet type 0 (Data). The cases cover the four
// destination types and the four packet types, and the last one sets all eight bits with the
// highest hop count, 255.
std::vector<FrameCase> frame_cases() {
  return {
      {"header1 data",
       "00"
       "00" +
           kDest +
           "00"
           "cafe",
       false, HeaderType::Header1, false, TransportType::Broadcast, DestinationType::Single,
       PacketType::Data, 0, 0x00, "cafe"},
      {"header1 announce with dozizoz, 3 hops",
       "21"
       "03" +
           kDest +
           "00"
           "01",
       false, HeaderType::Header1, true, TransportType::Broadcast, DestinationType::Single,
       PacketType::Announce, 3, 0x00, "01"},
      {"header1 group path response",
       "05"
       "00" +
           kDest + "0b",
       false, HeaderType::Header1, false, TransportType::Broadcast, DestinationType::Group,
       PacketType::Announce, 0, 0x0B, ""},
      {"header1 plain link request",
       "0a"
       "00" +
           kDest +
           "00"
           "aa",
       false, HeaderType::Header1, false, TransportType::Broadcast, DestinationType::Plain,
       PacketType::LinkRequest, 0, 0x00, "aa"},
      {"header1 link proof lrproof",
       "0f"
       "00" +
           kDest +
           "ff"
           "bb",
       false, HeaderType::Header1, false, TransportType::Broadcast, DestinationType::Link,
       PacketType::Proof, 0, 0xFF, "bb"},
      {"header2 transport data",
       "50"
       "07" +
           kTransport + kDest +
           "0e"
           "0102",
       false, HeaderType::Header2, false, TransportType::Transport, DestinationType::Single,
       PacketType::Data, 7, 0x0E, "0102"},
      {"header2 empty payload",
       "5c"
       "01" +
           kTransport + kDest + "fa",
       false, HeaderType::Header2, false, TransportType::Transport, DestinationType::Link,
       PacketType::Data, 1, 0xFA, ""},
      {"every flag set",
       "ff"
       "ff" +
           kTransport + kDest +
           "fe"
           "00",
       true, HeaderType::Header2, true, TransportType::Transport, DestinationType::Link,
       PacketType::Proof, 255, 0xFE, "00"},
  };
}

TEST(PacketFormat, FramesPackAndUnpackToTheirHandWrittenBytes) {
  for (const FrameCase& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    const auto wire = unhex(c.wire);
    const auto parsed = unpack_packet(wire);
    ASSERT_TRUE(parsed.ok()) << parsed.error().display();
    const Packet& p = parsed.value();
    EXPECT_EQ(p.ifac_flag, c.ifac);
    EXPECT_EQ(p.header_type, c.header);
    EXPECT_EQ(p.context_flag, c.context_flag);
    EXPECT_EQ(p.transport_type, c.transport);
    EXPECT_EQ(p.destination_type, c.dest_type);
    EXPECT_EQ(p.packet_type, c.type);
    EXPECT_EQ(p.hops, c.hops);
    EXPECT_EQ(p.context.byte(), c.context);
    EXPECT_EQ(to_string(p.destination_hash), kDest);
    // Presence of the transport id follows the header type alone; the optional is empty for
    // Header1.
    EXPECT_EQ(p.transport_id.has_value(), c.header == HeaderType::Header2);
    if (p.transport_id) {
      EXPECT_EQ(hex(*p.transport_id), kTransport);
    }
    EXPECT_EQ(hex(packet_payload(p)), c.payload);
    // Parsed payloads are owned; an empty one allocates nothing.
    EXPECT_EQ(p.payload.is_inline(), c.payload.empty());

    // Built from the fields alone, with an inline payload, the packet writes the same bytes.
    Packet built;
    built.ifac_flag = c.ifac;
    built.header_type = c.header;
    built.context_flag = c.context_flag;
    built.transport_type = c.transport;
    built.destination_type = c.dest_type;
    built.packet_type = c.type;
    built.hops = c.hops;
    built.context = PacketContext::from_byte(c.context);
    // Both hashes can be taken from the parsed packet because they were compared with the expected
    // hex just above.
    built.destination_hash = p.destination_hash;
    built.transport_id = p.transport_id;
    const auto payload = unhex(c.payload);
    built.payload = PacketPayload(payload);
    EXPECT_TRUE(built.payload.is_inline());
    // Sized to exactly the expected length, so packing has to succeed without any spare room.
    std::vector<std::uint8_t> out(wire.size());
    const auto n = pack_packet(built, out);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), wire.size());
    EXPECT_EQ(hex(out), c.wire);
  }
}

// The last three rows are bytes without a name: 0x0F comes right after Channel, 0xF9 right before
// Keepalive. Their debug text gives the byte in decimal, and byte() must still return it, or a
// packet with an unfamiliar context would change when packed again.
TEST(PacketFormat, ContextBytesDecodeToTheirNamesAndUnknownKeepsItsByte) {
  const std::vector<std::pair<std::uint8_t, std::string>> named = {
      {0x00, "None"},        {0x01, "Resource"},      {0x02, "ResourceAdv"},
      {0x03, "ResourceReq"}, {0x04, "ResourceHmu"},   {0x05, "ResourcePrf"},
      {0x06, "ResourceIcl"}, {0x07, "ResourceRcl"},   {0x08, "CacheRequest"},
      {0x09, "Request"},     {0x0A, "Response"},      {0x0B, "PathResponse"},
      {0x0C, "Command"},     {0x0D, "CommandStatus"}, {0x0E, "Channel"},
      {0xFA, "Keepalive"},   {0xFB, "LinkIdentify"},  {0xFC, "LinkClose"},
      {0xFD, "LinkProof"},   {0xFE, "Lrrtt"},         {0xFF, "Lrproof"},
      {0x0F, "Unknown(15)"}, {0x80, "Unknown(128)"},  {0xF9, "Unknown(249)"},
  };
  for (const auto& [byte, name] : named) {
    SCOPED_TRACE(name);
    // In both header forms: the context byte sits at 18 or 34.
    for (const std::string& head : {"00"
                                    "00" +
                                        kDest,
                                    "40"
                                    "00" +
                                        kTransport + kDest}) {
      // The 0x99 is a one-byte payload after the context, so reading the context one place too
      // late would give 0x99 instead of the expected byte.
      const auto wire = unhex(head + hex(std::vector<std::uint8_t>{byte}) + "99");
      const auto p = unpack_packet(wire);
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p->context.debug(), name);
      EXPECT_EQ(p->context.byte(), byte);
      std::vector<std::uint8_t> out(wire.size());
      ASSERT_TRUE(pack_packet(p.value(), out).ok());
      EXPECT_EQ(out, wire);
    }
  }
  EXPECT_EQ(PacketContext(ContextKind::Keepalive).byte(), 0xFA);
  EXPECT_EQ(PacketContext(ContextKind::Lrproof).byte(), 0xFF);
  EXPECT_EQ(PacketContext::from_byte(0x0B).kind(), ContextKind::PathResponse);
  EXPECT_EQ(PacketContext::from_byte(0x10).kind(), ContextKind::Unknown);
}

TEST(PacketFormat, ShortInputsAndSmallBuffersAreRefused) {
  const auto h1 = unhex(
      "00"
      "00" +
      kDest + "00");
  // 19 bytes is the shortest Header1 packet: 2 + 16 + 1. Cutting it to 18 removes the context
  // byte, while the full 19 parse with an empty payload.
  EXPECT_EQ(unpack_packet(std::span(h1).first(18)).error(), PacketError::Kind::TooShort);
  const auto empty = unpack_packet(h1);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->payload.size(), 0u);

  const auto h2 = unhex(
      "40"
      "00" +
      kTransport + kDest + "00");
  // Header2 adds 16 bytes for the transport id, which makes 35 the minimum and 34 one too few.
  EXPECT_EQ(unpack_packet(std::span(h2).first(34)).error(), PacketError::Kind::TooShort);
  ASSERT_TRUE(unpack_packet(h2).ok());
  EXPECT_EQ(unpack_packet({}).error(), PacketError::Kind::TooShort);

  // A 481-byte payload packs to 500 bytes and fits an MTU buffer; 482 bytes do not.
  Packet p;
  std::vector<std::uint8_t> buffer(MTU);
  p.payload = PacketPayload(std::vector<std::uint8_t>(481, 0x11));
  // A default Packet packs as Header1, so the size is 19 + 481 = 500.
  EXPECT_EQ(pack_packet(p, buffer).value(), 500u);
  p.payload = PacketPayload(std::vector<std::uint8_t>(482, 0x11));
  EXPECT_FALSE(p.payload.is_inline());
  // The output buffer being too small is reported with the same kind as truncated input.
  EXPECT_EQ(pack_packet(p, buffer).error(), PacketError::Kind::TooShort);

  // Header2 needs its transport id; Header1 drops one it holds.
  Packet h2p;
  h2p.header_type = HeaderType::Header2;
  EXPECT_EQ(pack_packet(h2p, buffer).error(), PacketError::Kind::InvalidFlags);
  Packet h1p;
  h1p.transport_id = Hash16{1, 2, 3};
  h1p.destination_hash.bytes[0] = 0xAB;
  // 19 bytes means no transport id was written, and the destination's first byte sits at offset 2,
  // where a Header2 packet would have the transport id.
  ASSERT_EQ(pack_packet(h1p, buffer).value(), 19u);
  EXPECT_EQ(buffer[2], 0xAB);
}

TEST(PacketFormat, UnpackThenPackReproducesEveryInput) {
  // Every flags byte, with and without a payload, in the shortest form each allows and longer.
  for (unsigned flags = 0; flags < 256; ++flags) {
    const bool header2 = (flags & 0x40) != 0;
    // With 470 extra bytes the packets are 489 and 505 long. The second is larger than the 500
    // bytes an MTU buffer takes, so unpacking sets no such upper limit, and packing is bounded by
    // the buffer it is given.
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}, std::size_t{470}}) {
      std::vector<std::uint8_t> wire((header2 ? 35 : 19) + extra);
      // Multiplying by 37 makes neighbouring bytes differ, so a field copied from a shifted offset
      // is noticed. The context becomes 0x9a at offset 18 and 0xea at offset 34, both unnamed
      // values that must survive the trip.
      for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<std::uint8_t>(i * 37);
      wire[0] = static_cast<std::uint8_t>(flags);
      const auto p = unpack_packet(wire);
      ASSERT_TRUE(p.ok());
      // The three spare bytes show that the returned length is what was written and not the buffer
      // size; the resize below depends on it.
      std::vector<std::uint8_t> out(wire.size() + 3);
      const auto n = pack_packet(p.value(), out);
      ASSERT_TRUE(n.ok());
      out.resize(n.value());
      ASSERT_EQ(out, wire) << flags;
    }
  }
}

// The hashable part is the low four bits of the flags followed by everything from the destination
// on. 0xb1 and 0x51 both reduce to 0x01, so a packet keeps its hash when a relay raises the hops
// or inserts a transport id.
TEST(PacketFormat, HashablePartLeavesOutHopsTransportIdAndUpperFlags) {
  const std::string body = kDest +
                           "00"
                           "0102";
  // Header1 with hops 0, the same with hops 9 and ifac/transport bits, the Header2 relay form.
  const auto h1 = unhex(
      "01"
      "00" +
      body);
  const auto h1_moved = unhex(
      "b1"
      "09" +
      body);
  const auto h2 = unhex(
      "51"
      "04" +
      kTransport + body);
  const std::string expected = "01" + body;
  for (const auto* wire : {&h1, &h1_moved, &h2}) {
    EXPECT_EQ(hex(hashable_part(*wire)), expected);
    EXPECT_EQ(hex(full_packet_hash(*wire)), hex(fenra::crypto::sha256(unhex(expected))));
    // packet_hash is the first 16 bytes of the full SHA-256, hence 32 hex digits.
    EXPECT_EQ(hex(packet_hash(*wire)), hex(fenra::crypto::sha256(unhex(expected))).substr(0, 32));
  }
  EXPECT_TRUE(hashable_part(unhex("01")).empty());
  // Two bytes are enough for a Header1 result: the masked flags alone, since nothing follows the
  // hops.
  EXPECT_EQ(hex(hashable_part(unhex("0100"))), "01");
  // Bit 6 set but shorter than 18: nothing.
  EXPECT_TRUE(hashable_part(unhex("41"
                                  "00"
                                  "0102"))
                  .empty());
  EXPECT_EQ(full_packet_hash(unhex("41")), fenra::crypto::sha256({}));
  // One byte, and a Header2 packet of 10 bytes: the hash of nothing.
  const std::string of_nothing = hex(fenra::crypto::sha256({})).substr(0, 32);
  EXPECT_EQ(hex(packet_hash(unhex("01"))), of_nothing);
  EXPECT_EQ(hex(packet_hash(unhex("41000102030405060708"))), of_nothing);
}

// Callsign characters are shifted left by one bit: 'N' is 0x4e and becomes 0x9c. The source SSID
// byte is 0x60 plus the SSID shifted by one, plus a low bit of 1 that ends the address block, so
// 15 gives 0x7f and 0 gives 0x61.
TEST(Ax25Header, WritesTheAddressBlockAndRefusesBadCallsignsAndSsids) {
  // "APZRNS" shifted: 82 a0 b4 a4 9c a6; SSID 0x60; source shifted and padded with 0x20.
  const auto six = build_ax25_header("N0CALL", 15);
  ASSERT_TRUE(six.ok());
  EXPECT_EQ(hex(six.value()),
            "82a0b4a49ca6"
            "60"
            "9c6086829898"
            "7f"
            "03"
            "f0");
  const auto three = build_ax25_header("AB1", 0);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(hex(three.value()),
            "82a0b4a49ca6"
            "60"
            "828462202020"
            "61"
            "03"
            "f0");
  // Three to six characters are accepted, and these two calls fall just outside. SSID 16 is the
  // first value that no longer fits four bits.
  EXPECT_EQ(build_ax25_header("AB", 1).error(), Ax25AddressError::CallsignLength);
  EXPECT_EQ(build_ax25_header("ABCDEFG", 1).error(), Ax25AddressError::CallsignLength);
  EXPECT_EQ(build_ax25_header("ABC", 16).error(), Ax25AddressError::SsidRange);
  EXPECT_STREQ(debug_name(Ax25AddressError::SsidRange), "SsidRange");
  const char* const types[] = {"Data", "Announce", "LinkRequest", "Proof"};
  // The array index is the numeric value of the packet type, the same value the low two flag bits
  // carry.
  for (std::uint8_t v = 0; v < 4; ++v) {
    EXPECT_STREQ(debug_name(static_cast<PacketType>(v)), types[v]) << int(v);
  }
}

}  // namespace
}  // namespace bravindle
