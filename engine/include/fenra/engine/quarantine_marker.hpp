#pragma once

// The one door by which a quarantine marker (marker_payload.hpp) enters this node's federation
// directory. The checks run in a fixed order and the first that fails refuses the marker with
// its reason word; nothing is written before the last step, so a refusal leaves the directory
// untouched. Whether the key is already withheld or released is not asked: the fold orders the
// stored markers.
//
// Blocking: runs on the caller's thread over any FederationDirectory (async callers go through
// the blocking pool). Holds no lock of its own.

#include <optional>
#include <string_view>

#include "fenra/records/attestation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::engine {

// In the order their checks run.
enum class QuarantineMarkerRefusal {
  DimensionMismatch,       // "dimension_mismatch"
  MalformedEnvelope,       // "malformed_envelope"
  Unattributed,            // "unattributed"
  NotFiledAgainstSubject,  // "not_filed_against_subject"
  SubjectKeyUnknown,       // "subject_key_unknown"
  UnverifiableSignature,   // "unverifiable_signature"
  MarkerUnknown,           // "marker_unknown"
  SlashUnauthorized,       // "slash_unauthorized"
};
std::string_view quarantine_marker_refusal_word(QuarantineMarkerRefusal refusal);

// Admitted when `refused` is empty.
struct QuarantineMarkerVerdict {
  std::optional<QuarantineMarkerRefusal> refused;
  bool admitted() const noexcept { return !refused.has_value(); }
  bool operator==(const QuarantineMarkerVerdict&) const = default;
};

// Judges `marker` and, when every check passes, stores it with put_attestation. Directory errors
// of the subject key lookup, the released-marker read and the write, and any error of the
// authority rule other than its refusal, are thrown as they came (FederationError); nothing is
// written unless the write completed.
QuarantineMarkerVerdict record_quarantine_marker(const federation::FederationDirectory& directory,
                                                 const records::SignedAttestation& marker);

}  // namespace fenra::engine
