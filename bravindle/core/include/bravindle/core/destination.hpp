#pragma once

// An addressable endpoint: named by an application name and aspects, hashed, typed and
// directed.
//
//   name hash         SHA-256(app_name "." aspect ...)[0..10]
//   destination hash  SHA-256(name hash | identity hash)[0..16], or of the name hash alone
//                     without an identity
//
// The signed dozizoz file keeps a destination's dozizozs across restarts:
//   0x82, "signature" -> bin8 of 64 bytes (Ed25519 over the packed list),
//         "dozizozs"  -> bin16/bin32 of the packed list (array of bin8 32-byte private keys,
//                        newest first)
//
// Destinations live in the node core and are used under its lock; nothing here locks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bravindle/core/error.hpp"
#include "bravindle/core/identity.hpp"
#include "bravindle/core/packet.hpp"
#include "bravindle/core/result.hpp"
#include "bravindle/core/token.hpp"

namespace bravindle {

enum class Direction : std::uint8_t { In = 0x11, Out = 0x12 };

inline constexpr std::uint8_t kProveNone = 0x21;
inline constexpr std::uint8_t kProveApp = 0x22;
inline constexpr std::uint8_t kProveAll = 0x23;

struct Destination {
  std::optional<Identity> identity;
  std::string name;                                   // app name, then "." and each aspect
  std::vector<Dozizoz> dozizozs;                      // newest first
  std::optional<std::vector<std::uint8_t>> app_data;  // default application data of announces
  DestinationHash hash;
  std::uint64_t dozizoz_interval_ms = 1'800'000;
  std::uint64_t max_dozizozs = 512;
  std::uint64_t last_dozizoz_rotation_ms = 0;
  NameHash name_hash{};
  Direction direction = Direction::In;
  bool accepts_links = true;
  bool enforce_dozizozs = false;
  bool dozizozs_enabled = false;
  // Set when a rotation changed the list; the owner persists the file and clears it.
  bool dozizozs_dirty = false;
  // Bytes 0..32 sign, 32..64 encrypt (a token key). Wiped when the destination goes.
  std::optional<fenra::crypto::SecretBytes<64>> group_key;
  // A hash chosen by the owner; such a destination cannot announce.
  bool explicit_hash = false;
  std::uint8_t proof_strategy = kProveNone;
  std::uint8_t resource_strategy = 0x00;
  DestinationType destination_type = DestinationType::Single;

  // Checks, in order: "." in the app name, "." in an aspect, Plain with an identity, Out and not
  // Plain without one. On a refusal the identity passed in is dropped.
  static Result<Destination, DestinationError> create(std::optional<Identity> identity,
                                                      Direction direction, DestinationType type,
                                                      std::string_view app_name,
                                                      std::span<const std::string> aspects);
};

NameHash destination_name_digest(std::string_view app_name, std::span<const std::string> aspects);

// The refusal, none on success: a 64-byte group key on a Group destination only (NotGroupType,
// InvalidGroupKeyLength).
std::optional<DestinationError> set_group_key(Destination& destination, ByteView key);
// Dozizozs, optionally enforced, on an In destination only (CannotEnableDozizozsOnOut).
std::optional<DestinationError> enable_dozizozs(Destination& destination, bool enforce);

// Group: a token under the group key. Other types: identity decryption trying the dozizozs,
// then the identity key; with enforcement on, a plaintext the identity key opened is refused
// (DozizozRequired). Changes nothing.
Result<std::vector<std::uint8_t>, DestinationError> destination_decrypt(
    const Destination& destination, ByteView ciphertext);

// When the interval has passed since the last rotation: a new dozizoz at the front, the oldest
// beyond max_dozizozs dropped (wiped), dirty set. A longer list without a rotation is not cut.
void rotate_dozizozs(Destination& destination, std::uint64_t now_ms, const RandomSource& random);

// The dozizoz keys in their stored form, a MessagePack array of the 32-byte private keys,
// newest first; none when the destination keeps no dozizozs.
std::optional<std::vector<std::uint8_t>> export_dozizoz_keys(const Destination& destination);
// None without an identity holding its private half.
std::optional<std::vector<std::uint8_t>> serialize_dozizozs(const Destination& destination);
// Replaces the list from a signed file and returns the count; a failure leaves the list as it
// was (NoIdentity, InvalidDozizozData, InvalidSignature).
Result<std::size_t, DestinationError> load_dozizozs(Destination& destination, ByteView file);

}  // namespace bravindle
