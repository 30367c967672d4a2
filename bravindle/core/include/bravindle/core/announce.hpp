#pragma once

// Announces: a destination makes itself reachable.
//
// Packet: Header1, Broadcast, the destination's type, Announce, context None (PathResponse for
// a path response), hops 0, context flag set when a dozizoz key is present. Payload:
//
//   X25519 public (32) | Ed25519 public (32) | name hash (10) |
//   random hash (10: SHA-256(16 random bytes)[0..5] | emission seconds, low 40 bits, BE) |
//   [dozizoz public key (32)] | Ed25519 signature (64) | application data
//
// The signature covers destination hash | public key | name hash | random hash | [dozizoz] |
// application data. Budget for application data: 332 bytes, 300 with a dozizoz, so an
// announce stays within MTU.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bravindle/core/destination.hpp"
#include "bravindle/core/error.hpp"
#include "bravindle/core/packet.hpp"
#include "bravindle/core/result.hpp"

namespace bravindle {

inline constexpr std::size_t kAnnounceMinPayload = 148;
inline constexpr std::size_t kAnnounceMinPayloadWithDozizoz = 180;
inline constexpr std::size_t kAnnounceAppDataBudget = 332;
inline constexpr std::size_t kAnnounceAppDataBudgetWithDozizoz = 300;

struct ReceivedAnnounce {
  std::vector<std::uint8_t> app_data;
  DestinationHash destination_hash;
  PublicKeyBytes public_key{};
  std::array<std::uint8_t, 64> signature{};
  NameHash name_hash{};
  std::array<std::uint8_t, 10> random_hash{};
  bool has_dozizoz = false;
  std::array<std::uint8_t, 32> dozizoz{};  // meaningful only with has_dozizoz
  bool is_path_response = false;
};

// "ReceivedAnnounce { destination_hash: [0a, 1b, 2c, 3d], has_dozizoz: false, app_data_len: 12 }"
std::string debug_string(const ReceivedAnnounce& announce);

// Refusals in order: explicit hash, not Single, not In, no identity; then the application data
// (given data different from the stored value replaces it), the dozizoz rotation when enabled,
// the budget (PacketTooLarge) and signing (SigningFailed without the private half). A refused
// build keeps a rotation or a replaced application data that happened before the refusal.
Result<Packet, AnnounceError> build_announce(Destination& destination, const RandomSource& random,
                                             std::uint64_t now_ms, std::uint64_t emission_secs,
                                             std::optional<ByteView> app_data);
// With the destination's stored application data.
Result<Packet, AnnounceError> build_announce(Destination& destination, const RandomSource& random,
                                             std::uint64_t now_ms, std::uint64_t emission_secs);

// Splits an announce packet (NotAnnounce, PayloadTooShort); verifies nothing.
Result<ReceivedAnnounce, AnnounceError> parse_announce(const Packet& packet);

std::vector<std::uint8_t> announce_signed_data(
    const DestinationHash& destination_hash, std::span<const std::uint8_t, 64> public_key,
    std::span<const std::uint8_t, 10> name_hash, std::span<const std::uint8_t, 10> random_hash,
    std::optional<std::span<const std::uint8_t, 32>> dozizoz, ByteView app_data);

// The signature check the routing engine runs: the Ed25519 half must be a valid point (else the
// key is refused and the signature is not checked), then the signature over the signed data.
struct AnnounceSignatureCheck {
  bool key_refused = false;
  bool signature_valid = false;
};
AnnounceSignatureCheck verify_announce_signature(const ReceivedAnnounce& announce);

// Parses, checks that the destination hash is SHA-256(name hash | identity hash)[0..16], that
// the key is a valid point and that the signature verifies; false at the first failure.
bool validate_announce(const Packet& packet);

// Reads of a stored announce packet; none when it does not unpack or parse.
std::optional<std::vector<std::uint8_t>> stored_announce_app_data(ByteView raw);
std::optional<Hash16> announced_identity_hash(ByteView raw);

// Whether a path entry belongs to a peer with identity hash `peer` that went away: one of the
// two hashes recorded with the entry equals it, or, when the entry lacks the first, the identity
// of the destination's stored announce does.
bool path_belongs_to_lost_peer(const std::optional<Hash16>& first_recorded,
                               const std::optional<Hash16>& second_recorded,
                               const std::optional<ByteView>& stored_announce, const Hash16& peer);

}  // namespace bravindle
