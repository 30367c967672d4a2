#pragma once

// The link handshake and the link key.
//
//   request data  initiator X25519 public (32) | initiator Ed25519 public (32) | [signalling (3)]
//   signalling    24 bits BE: mode (3 bits, only 1 = AES-256-CBC) | MTU (21 bits, 0 = 500)
//   link id       SHA-256(hashable part of the request, cut to 82 bytes)[0..16]
//   proof         0x0F 00 | link id | 0xFF | Ed25519 signature (64) | responder X25519 (32) |
//                 signalling (3); signed: link id | X25519 | destination Ed25519 | signalling
//   RTT           0x0C 00 | link id | 0xFE | token(0xCB | rtt seconds as BE double)
//   close         0x0C 00 | link id | 0xFC | token(link id)
//   link data     0x2C 00 | link id | context | token(payload)
//   link key      HKDF(X25519(own ephemeral, peer), salt = link id, 64 bytes)
//
// A Link is owned by the node core's link table and used only under the core's lock.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bravindle/core/channel.hpp"
#include "bravindle/core/error.hpp"
#include "bravindle/core/identity.hpp"
#include "bravindle/core/packet.hpp"
#include "bravindle/core/result.hpp"
#include "bravindle/core/token.hpp"
#include "bravindle/core/types.hpp"

namespace bravindle {

inline constexpr std::uint32_t kLinkDefaultMtu = 500;
inline constexpr std::uint8_t kLinkModeAes256Cbc = 1;
inline constexpr std::size_t kLinkRequestBytes = 64;
inline constexpr std::size_t kLinkProofPacketBytes = 118;
inline constexpr std::size_t kLinkRttPacketBytes = 83;
inline constexpr std::size_t kLinkClosePacketBytes = 99;

enum class LinkState : std::uint8_t {
  Pending = 0,
  Handshake = 1,
  Active = 2,
  Stale = 3,
  Closed = 4
};

// The state's name as logs and texts show it.
constexpr const char* link_state_name(LinkState state) noexcept {
  switch (state) {
    case LinkState::Pending:
      return "Pending";
    case LinkState::Handshake:
      return "Handshake";
    case LinkState::Active:
      return "Active";
    case LinkState::Stale:
      return "Stale";
    case LinkState::Closed:
      return "Closed";
  }
  return "Closed";
}

// The link manager's view of the handshake, beside the state.
struct LinkPhase {
  enum class Kind : std::uint8_t { PendingOutgoing, PendingIncoming, Established };
  Kind kind = Kind::Established;
  std::uint64_t created_at_ms = 0;     // PendingOutgoing: when the request was sent
  std::uint64_t proof_sent_at_ms = 0;  // PendingIncoming: when the proof was built
};

enum class LinkCloseReason : std::uint8_t {
  Normal = 0,
  Timeout = 1,
  InvalidProof = 2,
  PeerClosed = 3,
  Stale = 4,
  ChannelExhausted = 5,
  Blackholed = 6,
};

struct LinkSignalling {
  std::uint8_t mode = kLinkModeAes256Cbc;
  std::uint32_t mtu = kLinkDefaultMtu;  // 21 bits on the wire
};
std::array<std::uint8_t, 3> encode_signalling(const LinkSignalling& signalling);
LinkSignalling decode_signalling(std::span<const std::uint8_t, 3> bytes);

// The request's keys and signalling; none below 64 bytes. Signalling is read only from 67
// bytes on; later bytes are ignored.
struct LinkRequestData {
  std::array<std::uint8_t, 32> x25519_public{};
  std::array<std::uint8_t, 32> ed25519_public{};
  std::optional<LinkSignalling> signalling;
};
std::optional<LinkRequestData> parse_link_request_data(ByteView data);
std::vector<std::uint8_t> link_request_data(std::span<const std::uint8_t, 32> x25519_public,
                                            std::span<const std::uint8_t, 32> ed25519_public,
                                            std::optional<LinkSignalling> signalling);

// The link id of a raw link request packet; the same for direct and relayed forms and with or
// without signalling.
LinkId link_id_from_packet(ByteView raw);

// The largest plaintext one encrypted link packet carries: ((mtu - 68) rounded down to 16) - 1.
std::size_t link_mdu(std::uint32_t mtu);

// Keepalive from a round trip: rtt seconds * 360 / 1.75, clamped to 5..360, truncated; or
// max(override, 5) with an override.
std::uint64_t keepalive_from_rtt(double rtt_seconds, std::optional<std::uint64_t> override_s);

struct Link {
  LinkId link_id;
  DestinationHash destination_hash;
  bool initiator = false;
  LinkState state = LinkState::Pending;
  LinkPhase phase;
  // Own ephemeral keys; the X25519 private half is taken when the initiator derives the key.
  std::optional<fenra::crypto::SecretBytes<32>> own_x25519_private;
  std::array<std::uint8_t, 32> own_x25519_public{};
  std::optional<fenra::crypto::Ed25519KeyPair> own_ed25519;
  std::optional<std::array<std::uint8_t, 32>> peer_x25519_public;
  std::optional<std::array<std::uint8_t, 32>> peer_ed25519_public;
  std::optional<fenra::crypto::SecretBytes<64>> link_key;
  // Responder: the destination's identity with its private halves, taken for the proof.
  std::optional<Identity> signing_identity;
  std::optional<Identity> remote_identity;
  std::uint32_t mtu = kLinkDefaultMtu;
  std::uint16_t establishment_jitter = 0;  // per mille, 0..250
  std::optional<InterfaceId> attached_interface;
  std::uint8_t hops = 0;
  std::uint64_t per_part_time_ms = 0;
  std::uint64_t base_time_ms = 0;
  std::uint64_t airtime_per_mtu_ms = 0;  // initiator: extra establishment allowance
  std::optional<std::uint64_t> rtt_us;
  std::optional<std::uint64_t> rtt_sent_at_ms;
  std::uint8_t rtt_attempts = 0;
  bool rtt_confirmed = false;
  std::uint64_t keepalive_s = 360;
  std::uint64_t stale_s = 720;
  std::optional<std::uint64_t> keepalive_override_s;
  std::optional<std::uint64_t> established_at_s;
  std::uint64_t last_inbound_s = 0;
  bool has_inbound = false;
  std::uint64_t last_outbound_s = 0;
  std::uint64_t last_keepalive_s = 0;
  std::uint64_t keepalives_sent = 0;
  std::uint64_t keepalives_acked = 0;
  std::uint64_t pacing_deferrals = 0;
  std::optional<std::vector<std::uint8_t>> cached_proof;
  std::uint8_t proof_strategy = 0x21;
  std::uint8_t resource_strategy = 0x00;
  std::uint64_t completed_resource_bytes = 0;
  std::optional<Channel> channel;

  // A fresh link with new ephemeral keys and jitter drawn from `random`.
  static Link create(bool initiator, const RandomSource& random);

  // Sets keepalive_s and stale_s = 2 * keepalive_s.
  void set_keepalive(std::uint64_t keepalive);
  // stale_s + floor(4 * rtt seconds) + 5 s, in milliseconds, saturating.
  std::uint64_t inactivity_timeout_ms() const;
};

// Responder: derives the link key, signs with the destination's identity and returns the proof
// packet; the link moves to Handshake.
Result<std::vector<std::uint8_t>, LinkError> build_link_proof(Link& link,
                                                              const Identity& signing_identity,
                                                              std::uint32_t mtu, std::uint8_t mode);
// Initiator: checks the 96- or 99-byte proof data, derives the link key and becomes Active.
std::optional<LinkError> validate_link_proof(Link& link, ByteView proof_data);
Result<std::vector<std::uint8_t>, LinkError> build_rtt_packet(Link& link, double rtt_seconds,
                                                              const RandomSource& random);
// Responder: the reported RTT in seconds (clamped to an hour); the link becomes Active.
Result<double, LinkError> handle_rtt_packet(Link& link, ByteView token);
Result<std::vector<std::uint8_t>, LinkError> build_close_packet(const Link& link,
                                                                const RandomSource& random);
std::optional<LinkError> verify_close_packet(Link& link, ByteView token);
Result<std::vector<std::uint8_t>, LinkError> link_encrypt(const Link& link, ByteView payload,
                                                          PacketContext context,
                                                          const RandomSource& random);
// 20 bytes in the clear: 0x0C 00 | link id | 0xFA | 0xFF from the initiator, 0xFE otherwise.
// InvalidState unless Active or Stale.
Result<std::vector<std::uint8_t>, LinkError> build_keepalive_packet(const Link& link);
// Whether the link holds a key to prove packets with: the destination identity copied at
// acceptance (with its private half), else the link's own Ed25519 key.
bool link_can_prove(const Link& link);
// 115 bytes in the clear: 0x0F 00 | link id | 0x00 | packet hash | Ed25519 signature over it,
// made with the key link_can_prove names. InvalidState unless Active, NoIdentity without a key.
Result<std::vector<std::uint8_t>, LinkError> build_data_proof(
    const Link& link, std::span<const std::uint8_t, 32> packet_hash);
// Opens a token received on the link (tag under the signing half, AES under the other).
Result<std::vector<std::uint8_t>, TokenOpenError> link_decrypt(const Link& link, ByteView token);
// 96 bytes: the expected packet hash, then the peer's Ed25519 signature over it.
bool validate_data_proof(const Link& link, ByteView proof_data,
                         std::span<const std::uint8_t, 32> packet_hash);

}  // namespace bravindle
