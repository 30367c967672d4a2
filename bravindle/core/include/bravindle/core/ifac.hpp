#pragma once

// Interface access codes: an interface closed to all who lack its network name and passphrase.
//
// A frame on such an interface (code size s, bare frame of n >= 2 bytes):
//   flags | 0x80 (masked, bit 7 set again) | hops (masked) | code (s, clear) | bytes 2.. (masked)
// code = the last s bytes of the Ed25519 signature of the bare frame under the key derived from
// name and passphrase; mask = HKDF-SHA256(ikm = code, salt = derived key, no info), one byte
// per byte of the coded frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bravindle/core/identity.hpp"
#include "bravindle/core/result.hpp"

namespace bravindle {

enum class IfacError : std::uint8_t {
  SizeTooSmall,
  PacketTooShort,
  VerificationFailed,
  MissingIfacFlag,
  IdentityError,
};
// The variant's name, which is also its display: "SizeTooSmall", ...
const char* to_string(IfacError error) noexcept;

// The largest code: the whole 64-byte signature.
inline constexpr std::size_t kIfacMaxSize = 64;

// One access code: its signing identity, its length and the derived key (the mask's salt).
struct IfacCode {
  std::shared_ptr<const Identity> signing;  // none: apply and verify refuse with IdentityError
  std::size_t size = 0;
  std::array<std::uint8_t, 64> key{};
};

// An interface's codes: the primary, and during a rotation a second one that is accepted on
// receive too.
struct IfacConfig {
  IfacCode primary;
  std::optional<IfacCode> alternate;

  // Derives the code from the optional name and passphrase (their UTF-8 bytes). Size 0 gives
  // SizeTooSmall; a size above kIfacMaxSize, which no signature can supply, is refused with
  // SizeTooSmall as well rather than cut short.
  static Result<IfacConfig, IfacError> create(std::optional<ByteView> network_name,
                                              std::optional<ByteView> passphrase, std::size_t size);

  // Makes `next` the alternate (dropping any held before); frames still go out under the
  // primary, both are accepted.
  void install_next(const IfacConfig& next);
  // Swaps primary and alternate when an alternate is held; otherwise nothing changes.
  void activate_next();
  // Ends a rotation: only the primary is accepted afterwards.
  void seal() { alternate.reset(); }
};

// Transmit side: the coded frame (n + s bytes).
Result<std::vector<std::uint8_t>, IfacError> ifac_apply(const IfacCode& code, ByteView frame);
inline Result<std::vector<std::uint8_t>, IfacError> ifac_apply(const IfacConfig& config,
                                                               ByteView frame) {
  return ifac_apply(config.primary, frame);
}

// Receive side: the bare frame, with bit 7 of its flags cleared.
Result<std::vector<std::uint8_t>, IfacError> ifac_verify(const IfacCode& code, ByteView frame);

}  // namespace bravindle
