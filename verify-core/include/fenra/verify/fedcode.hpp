#pragma once

// Federation codes: the short text by which a user, agent or node hands its federation identity
// to another party (pasted, typed or shown as a QR code).
//
// Text form: a prefix, then the RFC 4648 base32 text (A-Z 2-7, no padding) of the binary
// payload followed by its CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final
// XOR), high byte first. "FENRA-V3-" is written for a payload of version 3 (owned nodes or a
// PQC commitment), "FENRA-V2-" otherwise; "FENRA-V1-" is only read. The display form cuts the
// base32 text into groups of four joined by '-'; the compact form does not.
//
// Payload, versions 2 and 3 (offsets in bytes):
//   0 version (2 or 3) | 1 kind byte (user 1, agent 2, node 3, family 4, community 5)
//   2..33 SHA-256 of key_id (written, skipped on read) | 34..65 raw Ed25519 public key
//   66 len(key_id) | key_id | hint | label | extra_hint      (optional texts: 0x00, or len+bytes)
//   version 3 only: node count (0..16) | per node: len (1..255), key_id, 32-byte transport key
//                   | commitment tag 0x00, or 0x01 and the 32 raw bytes of the SHA-256
// Version 1 (read only): 0x01 | 32 skipped | 32-byte key at 33 | len(key_id) at 65 | key_id |
// hint | label; always a node.
// The payload (without its checksum) is limited to 1024 bytes so the code stays scannable.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::verify {

enum class FedcodeKind : std::uint8_t { User = 0, Agent = 1, Node = 2, Family = 3, Community = 4 };

// "user", "agent", "node", "family", "community".
std::string_view fedcode_kind_name(FedcodeKind kind) noexcept;

struct OwnedNode {
  std::string key_id;            // 1 to 255 bytes
  std::string transport_pubkey;  // standard base64 of the 32-byte transport key
  bool operator==(const OwnedNode&) const = default;
};

struct Fedcode {
  std::string key_id;  // 0 to 255 bytes
  std::string pubkey;  // standard base64 of the 32-byte Ed25519 key
  std::vector<OwnedNode> owned_nodes;
  std::optional<std::string> hint;
  std::optional<std::string> label;
  std::optional<std::string> extra_hint;
  std::optional<std::string> ml_dsa_65_pubkey_sha256;  // lower-case hex
  FedcodeKind kind = FedcodeKind::User;
  bool operator==(const Fedcode&) const = default;
};

class FedcodeError : public base::Error {
 public:
  enum class Kind : std::uint8_t { UnsupportedVersion, Malformed, ChecksumMismatch };

  // "unsupported fedcode version: {message}"
  static FedcodeError unsupported_version(std::string message);
  // "malformed fedcode: {message}"
  static FedcodeError malformed(std::string message);
  // "fedcode checksum mismatch: declared 0x{declared:04x}, computed 0x{computed:04x}"
  static FedcodeError checksum_mismatch(std::uint16_t declared, std::uint16_t computed);

  Kind kind() const noexcept { return kind_; }
  // UnsupportedVersion, Malformed: the message after the prefix.
  const std::string& detail() const noexcept { return detail_; }
  std::uint16_t declared() const noexcept { return declared_; }
  std::uint16_t computed() const noexcept { return computed_; }

 private:
  FedcodeError(Kind kind, std::string detail, std::string display);

  Kind kind_;
  std::string detail_;
  std::uint16_t declared_ = 0;
  std::uint16_t computed_ = 0;
};

// CRC-16/CCITT-FALSE of `bytes`.
std::uint16_t fedcode_crc16(std::span<const std::uint8_t> bytes) noexcept;

// Validates `fedcode` and returns the base32 text (no prefix) of its payload and checksum,
// together with the payload version it chose (2 or 3).
struct EncodedFedcodePayload {
  std::string base32;
  std::uint8_t version = 2;
};
EncodedFedcodePayload encode_fedcode_payload(const Fedcode& fedcode);

// The display form ("FENRA-V3-ABCD-EFGH-..."). Throws FedcodeError.
std::string encode_fedcode(const Fedcode& fedcode);
// Prefix and base32 text without grouping. Throws FedcodeError.
std::string encode_fedcode_compact(const Fedcode& fedcode);

// Reads a code in any of its text forms: white space anywhere, any letter case, the prefix with
// or without its hyphens. Throws FedcodeError.
Fedcode parse_fedcode(std::string_view text);

// The 32 bytes of a commitment text: exactly 64 characters 0-9 a-f. Throws FedcodeError.
std::vector<std::uint8_t> decode_pqc_commitment(std::string_view text);

// Admits an ML-DSA-65 public key pulled from the mesh as the code's identity's key only when the
// code commits to exactly that key. Throws FedcodeError (Malformed) otherwise.
void admit_pulled_pqc_key(const Fedcode& fedcode, std::span<const std::uint8_t> pulled_key);

}  // namespace fenra::verify
