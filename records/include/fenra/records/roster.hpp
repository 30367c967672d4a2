#pragma once

// One party's hybrid signature inside a record that several parties sign. Both halves are
// standard padded base64 text, held as given: decoding and verifying them is the work of the
// records' users, so a malformed half travels intact until someone checks it.

#include <optional>
#include <string>

namespace fenra::records {

// A further authority key's co-signature on a signed group record (a family, a community, or a
// membership widening or revocation), beside the record's own authority signature. The halves
// use the same base64 form as the row's own scrub signatures.
struct RosterCosignature {
  std::string authority_key_id;
  std::string scrub_signature_classical;           // Ed25519
  std::optional<std::string> scrub_signature_pqc;  // ML-DSA-65; absent when it has none

  bool operator==(const RosterCosignature&) const = default;
};

// One member's share of a quorum signature: 88 base64 characters of Ed25519 signature and, when
// present, 4412 of ML-DSA-65, as producers write them.
struct ThresholdSignature {
  std::string member_id;  // the key id of the member whose share this is
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;  // absent when the share has none

  bool operator==(const ThresholdSignature&) const = default;
};

}  // namespace fenra::records
