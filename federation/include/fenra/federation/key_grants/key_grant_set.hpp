#pragma once

// A key grant set as it travels: the signed attestation of type "key_grant:{axis}:v1" whose
// envelope names one encrypted item (a community DEK epoch, one stored self or family blob, or
// one epoch of a sealed stream) and lists one recipient wrap of that item's DEK per device.
// This header reads a received set back out of its attestation; it checks the envelope's form
// only — signatures, signers and wrap algorithms are admission's business, and a caller that
// projects a set checks the algorithms itself.
//
// Pure functions; any thread.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fenra/records/attestation.hpp"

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

// Reads the set out of `attestation` (its `attestation_type` and `attestation_envelope`). The
// first failing check throws records::FederationError key_grant_refused, reason "malformed",
// with the check's text (e.g. "envelope `kind` is not `key_grant`", "key_grant envelope lacks
// `{member}`", "key_grant `at_rest_sha256` is not 32 hex bytes"). Members not named by the set
// are ignored.
KeyGrant parse_key_grant_envelope(const records::Attestation& attestation);

}  // namespace fenra::federation::key_grants
