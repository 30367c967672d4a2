#pragma once

// One packet as it travels on every interface, in memory and on the wire.
//
// Wire form: flags, hops, [transport id (16), Header2 only], destination hash (16), context
// byte, payload. Flags = ifac << 7 | header_type << 6 | context_flag << 5 |
// transport_type << 4 | destination_type << 2 | packet_type; every byte decodes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bravindle/core/error.hpp"
#include "bravindle/core/result.hpp"
#include "bravindle/core/types.hpp"

namespace bravindle {

inline constexpr std::size_t MTU = 500;
inline constexpr std::size_t HEADER_1_SIZE = 19;
inline constexpr std::size_t HEADER_2_SIZE = 35;
inline constexpr std::size_t MDU = 464;

enum class HeaderType : std::uint8_t { Header1 = 0, Header2 = 1 };
enum class TransportType : std::uint8_t { Broadcast = 0, Transport = 1 };
enum class DestinationType : std::uint8_t { Single = 0, Group = 1, Plain = 2, Link = 3 };
enum class PacketType : std::uint8_t { Data = 0, Announce = 1, LinkRequest = 2, Proof = 3 };
// "Data", "Announce", "LinkRequest" or "Proof".
const char* debug_name(PacketType type) noexcept;

// The named contexts; a byte 0x0F..0xF9 is Unknown and keeps its value.
enum class ContextKind : std::uint8_t {
  None,
  Resource,
  ResourceAdv,
  ResourceReq,
  ResourceHmu,
  ResourcePrf,
  ResourceIcl,
  ResourceRcl,
  CacheRequest,
  Request,
  Response,
  PathResponse,
  Command,
  CommandStatus,
  Channel,
  Keepalive,
  LinkIdentify,
  LinkClose,
  LinkProof,
  Lrrtt,
  Lrproof,
  Unknown,
};

// The context byte, decoded. It holds the raw byte, so an Unknown context is written back as
// it came.
class PacketContext {
 public:
  constexpr PacketContext() = default;
  // A named context (Unknown has no byte of its own and gives 0x0F).
  constexpr PacketContext(ContextKind kind) : byte_(byte_of(kind)) {}
  static constexpr PacketContext from_byte(std::uint8_t byte) {
    PacketContext c;
    c.byte_ = byte;
    return c;
  }

  constexpr std::uint8_t byte() const { return byte_; }
  constexpr ContextKind kind() const {
    if (byte_ <= 0x0E) return static_cast<ContextKind>(byte_);
    if (byte_ >= 0xFA) return static_cast<ContextKind>(byte_ - 0xFA + 15);
    return ContextKind::Unknown;
  }
  // The variant name; "Unknown(<byte in decimal>)" for an unnamed byte.
  std::string debug() const;

  constexpr bool operator==(const PacketContext&) const = default;

 private:
  static constexpr std::uint8_t byte_of(ContextKind kind) {
    const auto k = static_cast<std::uint8_t>(kind);
    if (k <= 14) return k;
    if (k <= 20) return static_cast<std::uint8_t>(0xFA + (k - 15));
    return 0x0F;
  }
  std::uint8_t byte_ = 0x00;
};

// The bytes after the context byte: held inline up to MDU bytes (no heap allocation), or owned
// on the heap at any length. unpack_packet and the announce builder make the owned form.
class PacketPayload {
 public:
  PacketPayload() = default;
  // Inline when the bytes fit in MDU, owned otherwise.
  explicit PacketPayload(std::span<const std::uint8_t> bytes);
  static PacketPayload owned(std::vector<std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const;
  std::size_t size() const { return owned_form_ ? owned_.size() : inline_length_; }
  bool is_inline() const { return !owned_form_; }

 private:
  std::array<std::uint8_t, MDU> inline_{};
  std::uint16_t inline_length_ = 0;
  bool owned_form_ = false;
  std::vector<std::uint8_t> owned_;
};

struct Packet {
  PacketPayload payload;
  DestinationHash destination_hash;
  bool ifac_flag = false;
  HeaderType header_type = HeaderType::Header1;
  bool context_flag = false;
  TransportType transport_type = TransportType::Broadcast;
  DestinationType destination_type = DestinationType::Single;
  PacketType packet_type = PacketType::Data;
  PacketContext context;
  // The next hop's transport identity hash; written only with Header2.
  std::optional<Hash16> transport_id;
  std::uint8_t hops = 0;

  std::uint8_t flags_byte() const;
};

// Writes the wire form into `buffer` and returns its length (payload + 19, or + 35 with
// Header2). TooShort when the buffer cannot hold it (an MTU-sized buffer therefore refuses any
// packet above MTU); InvalidFlags for Header2 without a transport id. Allocates nothing.
Result<std::size_t, PacketError> pack_packet(const Packet& packet, std::span<std::uint8_t> buffer);

// Parses one packet; the payload is copied into the owned form. TooShort below 19 bytes, or
// below 35 with Header2. The length is not checked against MTU.
Result<Packet, PacketError> unpack_packet(std::span<const std::uint8_t> bytes);

std::span<const std::uint8_t> packet_payload(const Packet& packet);

// The bytes a packet's hash covers: flags AND 0x0F, then everything from offset 2 (18 when bit 6
// of the flags is set). Empty when the input is shorter than 2 bytes or than that offset. Hops,
// the transport id and the upper flag bits stay outside, so a relayed packet keeps its hash.
std::vector<std::uint8_t> hashable_part(std::span<const std::uint8_t> raw);

// SHA-256 of hashable_part(raw), computed without building it.
Hash32 full_packet_hash(std::span<const std::uint8_t> raw);
// The packet's 16-byte hash: the first 16 bytes of full_packet_hash.
std::array<std::uint8_t, 16> packet_hash(std::span<const std::uint8_t> raw);

// The 16-byte addressing header in front of each packet on an AX.25 KISS interface:
// destination "APZRNS" SSID 0, the source callsign (3..6 bytes) and SSID (0..15), UI frame,
// no layer 3.
enum class Ax25AddressError : std::uint8_t { CallsignLength, SsidRange };
const char* debug_name(Ax25AddressError error) noexcept;
Result<std::array<std::uint8_t, 16>, Ax25AddressError> build_ax25_header(std::string_view callsign,
                                                                         unsigned ssid);

}  // namespace bravindle
