#pragma once

// A node's NodeCode: a short, typeable and scannable text carrying its key id, its Ed25519 public
// key and two optional hints (how to reach it, what to call it). It is guarded against typing
// errors by a CRC-16/CCITT-FALSE and against a key id that does not belong to the key by the
// SHA-256 of the key id; it is not signed.
//
// Payload (version 1): 0x01, SHA-256(key_id), the 32 key bytes, then key_id, transport_hint and
// alias_hint each as a length byte and its bytes, then the CRC of everything before, high byte
// first. Text: "FENRA-V1-" and the unpadded RFC 4648 base32 of the payload in groups of four
// joined by "-"; the QR payload is the same without group dashes.
//
// Pure functions; any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::federation::peers {

struct NodeCode {
  std::string key_id;
  std::string pubkey_ed25519_base64;  // standard base64 with padding
  std::optional<std::string> transport_hint;
  std::optional<std::string> alias_hint;

  bool operator==(const NodeCode&) const = default;
};

class NodeCodeError : public base::Error {
 public:
  enum class Kind : std::uint8_t { UnsupportedVersion, ChecksumMismatch, Malformed };
  static NodeCodeError unsupported_version(std::string_view detail);
  static NodeCodeError checksum_mismatch(std::uint16_t declared, std::uint16_t computed);
  static NodeCodeError malformed(std::string_view detail);

  Kind kind() const noexcept { return kind_; }

 private:
  NodeCodeError(Kind kind, std::string text) : base::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

inline constexpr std::string_view kNodeCodePrefix = "FENRA-V1-";

// The base32 form of the payload, without prefix. Throws NodeCodeError (malformed).
std::string encode_node_code(const NodeCode& code);
// "FENRA-V1-" and the grouped base32 form. Throws NodeCodeError.
std::string format_node_code(const NodeCode& code);
// The code text, the QR payload or the undashed "FENRAV1..." form, in any letter case and with
// white space anywhere. Throws NodeCodeError.
NodeCode parse_node_code(std::string_view text);
// The node-code route's body: {"alias_hint","code","key_id","qr_payload"} compact, in that order.
std::string node_code_response(const NodeCode& code);

// GET /v1/federation/node-code: answers `document` unchanged (computed once, at start).
http::Router node_code_router(std::shared_ptr<const std::string> document);

}  // namespace fenra::server::routes::federation::peers
