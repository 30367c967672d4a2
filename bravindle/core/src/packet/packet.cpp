/*
 * Converts packets between the Packet struct and their wire bytes, hashes raw packets and builds a
 * 16-byte AX.25 header. pack_packet and unpack_packet mirror each other: flags, hops, an optional
 * 16-byte transport id, a 16-byte destination hash, a context byte, then the payload. Bit 0x40 of
 * the flags decides whether the transport id is present, and both parsing and hashing take their
 * offsets from it through header_end. The hash functions work on raw bytes and need no parsed
 * Packet.
 */
#include "bravindle/core/packet.hpp"

#include <algorithm>
#include <cstring>

#include "fenra/crypto/hash.hpp"

namespace bravindle {
namespace {

// Indexed by the numeric value of ContextKind, so the order must follow that enum; debug() deals
// with Unknown before it looks here.
constexpr const char* kContextNames[] = {
    "None",        "Resource",      "ResourceAdv",  "ResourceReq", "ResourceHmu",  "ResourcePrf",
    "ResourceIcl", "ResourceRcl",   "CacheRequest", "Request",     "Response",     "PathResponse",
    "Command",     "CommandStatus", "Channel",      "Keepalive",   "LinkIdentify", "LinkClose",
    "LinkProof",   "Lrrtt",         "Lrproof",
};

// Where the destination hash starts: after the transport id with Header2.
std::size_t header_end(std::uint8_t flags) { return (flags & 0x40) ? 18 : 2; }

}  // namespace

std::string PacketContext::debug() const {
  const ContextKind k = kind();
  if (k == ContextKind::Unknown) return "Unknown(" + std::to_string(byte_) + ")";
  return kContextNames[static_cast<std::size_t>(k)];
}

PacketPayload::PacketPayload(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= MDU) {
    std::copy(bytes.begin(), bytes.end(), inline_.begin());
    inline_length_ = static_cast<std::uint16_t>(bytes.size());
  } else {
    owned_form_ = true;
    owned_.assign(bytes.begin(), bytes.end());
  }
}

// Takes over the vector without copying its bytes and stays in the owned form even when they would
// fit inline, unlike the constructor.
PacketPayload PacketPayload::owned(std::vector<std::uint8_t> bytes) {
  PacketPayload p;
  p.owned_form_ = true;
  p.owned_ = std::move(bytes);
  return p;
}

// The span points into this object or its vector, so it holds only while the payload lives and is
// not changed.
std::span<const std::uint8_t> PacketPayload::bytes() const {
  if (owned_form_) return owned_;
  return std::span<const std::uint8_t>(inline_.data(), inline_length_);
}

// Values are shifted into place without masking, so an enumerator wider than its field would spill
// into the neighbouring bits. Header type 1, transport type 1 and packet type 1 with the rest zero
// give 0x40 | 0x10 | 0x01 = 0x51.
std::uint8_t Packet::flags_byte() const {
  return static_cast<std::uint8_t>(
      (ifac_flag ? 0x80 : 0) | (static_cast<std::uint8_t>(header_type) << 6) |
      (context_flag ? 0x20 : 0) | (static_cast<std::uint8_t>(transport_type) << 4) |
      (static_cast<std::uint8_t>(destination_type) << 2) | static_cast<std::uint8_t>(packet_type));
}

Result<std::size_t, PacketError> pack_packet(const Packet& packet, std::span<std::uint8_t> buffer) {
  const bool header2 = packet.header_type == HeaderType::Header2;
  const auto payload = packet.payload.bytes();
  const std::size_t size = payload.size() + (header2 ? HEADER_2_SIZE : HEADER_1_SIZE);
  // Both checks come before the first write, so a failed call leaves the buffer untouched. The
  // buffer may be larger than needed; the returned size tells how much was filled.
  if (buffer.size() < size) return Err{PacketError(PacketError::Kind::TooShort)};
  if (header2 && !packet.transport_id) return Err{PacketError(PacketError::Kind::InvalidFlags)};
  std::uint8_t* out = buffer.data();
  *out++ = packet.flags_byte();
  *out++ = packet.hops;
  if (header2) out = std::copy(packet.transport_id->begin(), packet.transport_id->end(), out);
  out = std::copy(packet.destination_hash.bytes.begin(), packet.destination_hash.bytes.end(), out);
  *out++ = packet.context.byte();
  // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
  if (!payload.empty()) std::memcpy(out, payload.data(), payload.size());
  return size;
}

Result<Packet, PacketError> unpack_packet(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < HEADER_1_SIZE) return Err{PacketError(PacketError::Kind::TooShort)};
  const std::uint8_t flags = bytes[0];
  Packet p;
  p.ifac_flag = (flags & 0x80) != 0;
  p.header_type = static_cast<HeaderType>((flags >> 6) & 1);
  p.context_flag = (flags & 0x20) != 0;
  p.transport_type = static_cast<TransportType>((flags >> 4) & 1);
  p.destination_type = static_cast<DestinationType>((flags >> 2) & 3);
  p.packet_type = static_cast<PacketType>(flags & 3);
  p.hops = bytes[1];
  // With Header1 the hash starts at 2, the context byte is at 18 and the payload at 19; with
  // Header2 these are 18, 34 and 35.
  const std::size_t at = header_end(flags);
  if (p.header_type == HeaderType::Header2) {
    if (bytes.size() < HEADER_2_SIZE) return Err{PacketError(PacketError::Kind::TooShort)};
    Hash16 id;
    std::copy_n(bytes.begin() + 2, 16, id.begin());
    p.transport_id = id;
  }
  std::copy_n(bytes.begin() + at, 16, p.destination_hash.bytes.begin());
  p.context = PacketContext::from_byte(bytes[at + 16]);
  const auto rest = bytes.subspan(at + 17);
  if (!rest.empty()) p.payload = PacketPayload::owned({rest.begin(), rest.end()});
  return p;
}

std::span<const std::uint8_t> packet_payload(const Packet& packet) {
  return packet.payload.bytes();
}

// Keeps only the low four flag bits (destination and packet type) and drops the hop count and
// transport id, so the result is the same after a packet is forwarded with other values there.
// Flags 0x51 and 0x01 both contribute 0x01.
std::vector<std::uint8_t> hashable_part(std::span<const std::uint8_t> raw) {
  if (raw.size() < 2) return {};
  const std::size_t from = header_end(raw[0]);
  if (raw.size() < from) return {};
  std::vector<std::uint8_t> out;
  out.reserve(1 + raw.size() - from);
  out.push_back(raw[0] & 0x0F);
  out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(from), raw.end());
  return out;
}

// Feeds SHA-256 the same bytes that hashable_part returns, without building the vector, so the two
// must change together. Input too short for its header gives the digest of no bytes.
Hash32 full_packet_hash(std::span<const std::uint8_t> raw) {
  fenra::crypto::Sha256 h;
  if (raw.size() >= 2 && raw.size() >= header_end(raw[0])) {
    const std::uint8_t first = raw[0] & 0x0F;
    h.update(std::span<const std::uint8_t>(&first, 1));
    h.update(raw.subspan(header_end(raw[0])));
  }
  return h.finish();
}

std::array<std::uint8_t, 16> packet_hash(std::span<const std::uint8_t> raw) {
  const Hash32 full = full_packet_hash(raw);
  std::array<std::uint8_t, 16> out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

const char* debug_name(PacketType type) noexcept {
  constexpr const char* kNames[] = {"Data", "Announce", "LinkRequest", "Proof"};
  return kNames[static_cast<std::size_t>(type) & 3];
}

const char* debug_name(Ax25AddressError error) noexcept {
  return error == Ax25AddressError::CallsignLength ? "CallsignLength" : "SsidRange";
}

Result<std::array<std::uint8_t, 16>, Ax25AddressError> build_ax25_header(std::string_view callsign,
                                                                         unsigned ssid) {
  if (callsign.size() < 3 || callsign.size() > 6) return Err{Ax25AddressError::CallsignLength};
  if (ssid > 15) return Err{Ax25AddressError::SsidRange};
  std::array<std::uint8_t, 16> h{};
  constexpr std::string_view kDestination = "APZRNS";
  // AX.25 address characters sit in the upper seven bits: 'A' (0x41) becomes 0x82.
  for (std::size_t i = 0; i < 6; ++i) h[i] = static_cast<std::uint8_t>(kDestination[i] << 1);
  h[6] = 0x60;
  for (std::size_t i = 0; i < 6; ++i) {
    // Padding is 0x20 itself, not a shifted space.
    h[7 + i] = i < callsign.size() ? static_cast<std::uint8_t>(callsign[i] << 1) : 0x20;
  }
  // The SSID goes in bits 1 to 4 and bit 0 marks the last address, which is why h[6] leaves it
  // clear. SSID 5 gives 0x60 | 0x0A | 0x01 = 0x6B.
  h[13] = static_cast<std::uint8_t>(0x60 | (ssid << 1) | 0x01);
  h[14] = 0x03;
  h[15] = 0xF0;
  return h;
}

}  // namespace bravindle
