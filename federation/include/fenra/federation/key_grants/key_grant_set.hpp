#pragma once

// A key grant set as it travels: the signed attestation of type "key_grant:{axis}:v1" whose
// envelope names one encrypted item (a community DEK epoch, one stored self or family blob, or
// one epoch of a sealed stream) and lists one recipient wrap of that item's DEK per device.
// This header renders a set into the unsigned attestation its emitter signs, and reads a
// received set back out of its attestation; the read checks the envelope's form only —
// signatures, signers and wrap algorithms are admission's business, and a caller that projects
// a set checks the algorithms itself.
//
// Pure functions; any thread.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/emit_attestation_input.hpp"

namespace fenra::federation::key_grants {

// The item a set carries keys for; the JSON member `axis` names the variant.
namespace key_grant_axis {
struct Epoch {
  std::string community_key_id;
  std::string minter_key_id;  // the node that minted the epoch
  std::uint64_t epoch = 0;
  bool operator==(const Epoch&) const = default;
};
struct Content {
  std::string at_rest_sha256;  // hexadecimal text exactly as received (decodes to 32 bytes)
  std::string cohort_scope;    // "self" or "family"
  std::string owner_key_id;    // the blob's author
  bool operator==(const Content&) const = default;
};
struct Stream {
  std::string stream_id;
  std::uint64_t epoch = 0;
  std::string cohort_scope;  // "self" or "family"
  std::string owner_key_id;  // the stream's owner
  bool operator==(const Stream&) const = default;
};
}  // namespace key_grant_axis
using KeyGrantAxis =
    std::variant<key_grant_axis::Epoch, key_grant_axis::Content, key_grant_axis::Stream>;

// One recipient device's wrap of the DEK.
struct KeyGrantRecipientWrap {
  std::string recipient_occurrence_key_id;
  std::string wrap_algorithm;
  std::string wrapped_dek;  // for v2 wraps, the KeyGrantWrapV2 JSON text as produced
  bool operator==(const KeyGrantRecipientWrap&) const = default;
};

// One key grant set; an empty `wraps` list parses but is never emitted.
struct KeyGrant {
  KeyGrantAxis axis;
  std::vector<KeyGrantRecipientWrap> wraps;
  bool operator==(const KeyGrant&) const = default;
};

// The only wrap algorithm a received set may carry: the hybrid X25519 + ML-KEM-768 wrap.
inline constexpr std::string_view kKeyGrantWrapV2Algorithm =
    "x25519_mlkem768_aes256_gcm_hkdf_sha256";

// "key_grant:epoch:v1", "key_grant:content:v1" or "key_grant:stream:v1".
std::string_view key_grant_attestation_type(const KeyGrantAxis& axis);

// The set's members of its attestation envelope: `kind`, `axis`, the axis's fields, then
// `family_key_id` (= `owner_key_id`, only on a "family" content or stream set) and `wraps`.
base::json::Value key_grant_envelope(const KeyGrant& grant);

// The unsigned attestation of a set, for the emitting node to stamp, hybrid-sign and store:
// the axis's type, attestation cohort scope "community" (epoch) or the set's own scope, the
// envelope members above and no subjects. Never fails.
records::EmitAttestationInput build_key_grant_attestation(const KeyGrant& grant);

// The axis in its wire form: the tag `axis` first, then the variant's fields in declaration
// order.
base::json::Value key_grant_axis_json(const KeyGrantAxis& axis);

// A malformed KeyGrantAxis text; what() is the decoder's text ("missing field `epoch`",
// "duplicate field `axis`", "unknown variant `x`, expected one of `epoch`, `content`, `stream`",
// "invalid type: ..., expected ...", or the JSON reader's own).
class KeyGrantAxisDecodeError : public base::Error {
 public:
  using base::Error::Error;
};

// Decodes one KeyGrantAxis JSON text; only white space may follow the value. Members not named
// by the variant are ignored. Throws KeyGrantAxisDecodeError.
KeyGrantAxis decode_key_grant_axis(std::string_view text);

// The axis as messages print it: `Epoch { community_key_id: "c", minter_key_id: "m", epoch: 3 }`
// (fields in declaration order, text quoted, numbers in decimal).
std::string key_grant_axis_debug(const KeyGrantAxis& axis);

// Reads the set out of `attestation` (its `attestation_type` and `attestation_envelope`). The
// first failing check throws records::FederationError key_grant_refused, reason "malformed",
// with the check's text (e.g. "envelope `kind` is not `key_grant`", "key_grant envelope lacks
// `{member}`", "key_grant `at_rest_sha256` is not 32 hex bytes"). Members not named by the set
// are ignored.
KeyGrant parse_key_grant_envelope(const records::Attestation& attestation);

}  // namespace fenra::federation::key_grants
