#pragma once

// The one admission gate every attestation passes before any backend stores it, local or
// replicated. The backends call admit_attestation from put_attestation_with_origin, before they
// touch their own state, and then act on its answer: AlreadyHeld ends the write (after the depth
// repair it names, if any); Admit carries the row exactly as it must be written, with the depth
// row of a withdrawal and the wire-index key of a federation-tier row.
//
// The steps run in a fixed order and the first refusal ends the call: a records::FederationError
// passed up unchanged, nothing written. The gate keeps no state and holds no lock; its directory
// reads are synchronous and one at a time. Threads: the caller's; concurrent calls for one
// attestation_id both pass and meet at the store's unique key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/admission_gate.hpp"
#include "fenra/federation/attestation_write_origin.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/admission/write_budgets.hpp"
#include "fenra/federation/rules/rendition_placement.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::admission {

// What the gate needs besides the directory and the row; everything optional is absent by
// default, and an absent facility is not asked.
struct AttestationGateContext {
  const AdmissionGate* trust_gate = nullptr;
  WriteBudgets* budgets = nullptr;
  // False for local writes whose `trust:accepts:v1` rows are not held to the attach rule.
  bool acceptance_attach_check = true;
  // The node's clock; the skew tolerance is measured from it.
  base::Instant now = base::Instant::now();
  // The cohort scope of a blob this node holds, for the rendition placement rule; empty on a
  // store that holds no blobs (every rendition's original is then not held here).
  rules::HeldBlobScope held_blob_scope;
  // This node's own federation key id as declared to the store (set_self_key_id); the peer
  // de-admission rule is dormant while it is none.
  std::optional<std::string> self_key_id;
};

namespace attestation_admission {

// Nothing new to write: a settled re-offer or a structural-composer replay. A replayed
// withdrawal names its own attestation_id: when the store holds that row without a depth row,
// the backend writes one with `depth`.
struct AlreadyHeld {
  std::optional<std::string> repair_depth_for;
  std::uint32_t depth = 0;
  bool operator==(const AlreadyHeld&) const = default;
};

// The row to insert. `persist_row_hash` is recomputed and `withdraws_admission_rule` derived;
// a withdrawal carries its depth row, a federation-tier row its wire-index key
// {"attestation_id": ...}. When the store already holds the id the backend compares the held
// content (equal content is AlreadyHeld, else its conflict).
struct Admit {
  records::Attestation row;
  std::optional<std::uint32_t> withdraws_depth;
  std::optional<base::json::Value> wire_key;
  bool operator==(const Admit&) const = default;
};

}  // namespace attestation_admission

using AttestationAdmission =
    std::variant<attestation_admission::AlreadyHeld, attestation_admission::Admit>;

// The envelope byte cap: a larger envelope is refused as EnvelopeTooLarge.
inline constexpr std::uint64_t kEnvelopeByteCap = 1'048'576;

AttestationAdmission admit_attestation(const FederationDirectory& directory,
                                       records::Attestation row,
                                       const AttestationWriteOrigin& origin,
                                       const AttestationGateContext& context);

// The row's content hash and the hybrid signatures of its attester and every co-scrub, against
// the keys the directory holds (FederationTierUnverified naming the row).
void verify_row_content_hash(const FederationDirectory& directory, const records::Attestation& row);

// The dimension gate of a "scores" row: its envelope dimension, trimmed of white space, must not
// be empty (DimensionRejected "empty_or_missing_dimension") and passes the scores dimension gate
// for the author's identity type. Rows of other types pass; a composer row whose dimension the
// scores gate would refuse is counted and logged (row_type_report.hpp). Admission and every
// backend's local write run it.
void gate_composer_dimension(std::string_view attestation_type,
                             std::optional<std::string_view> dimension,
                             std::string_view identity_type);

// A consent record (envelope `subject_kind` "consent_record") must ride "scores", carry
// non-empty `subject_key_id`, `stance` and `asserted_at`, and a stance of granted or revoked
// ("expired" is the substrate's alone). Answers whether the row revokes consent at the local
// tier; a row that is no consent record answers false unread.
bool check_consent_record(std::string_view attestation_type, const base::json::Value& envelope,
                          std::string_view tier);

}  // namespace fenra::federation::admission
