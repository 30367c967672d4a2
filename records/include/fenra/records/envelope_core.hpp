#pragma once

// The typed view of an attestation envelope (`attestation_envelope`, the document the attester
// signs) and of the row mirror that the node's own writers place under its `row` member.
//
// The view is lossless: members it does not name stay in `extra`, as parsed JSON, and are
// written back, so a signature over the envelope still holds after a read and a write. The row
// mirror copies the row's typed columns into the signed document so that the signature binds
// them too; its readers refuse members it does not name, since an unsigned extra column in a
// mirror would pass for a signed one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::records {

// Copy of an attestation row's typed columns.
struct RowMirror {
  std::string attestation_id;
  std::string attesting_key_id;
  std::string attestation_type;
  std::string attested_key_id;
  std::vector<std::string> subject_key_ids;
  std::string cohort_scope;
  // The row's weight as decimal text, digits kept exactly as read: the signature covers that
  // text, so it is never re-rendered through a double.
  std::optional<base::json::Number> weight;

  bool operator==(const RowMirror&) const = default;
};

// One scope word, or a list of them; written back in the form it was read (a list of one stays
// a list).
using ScopeSet = std::variant<std::string, std::vector<std::string>>;

// Every named member is optional. The three time members are texts held verbatim: their format
// is enforced where envelopes are emitted, not here.
struct EnvelopeCore {
  std::optional<std::string> dimension;
  std::optional<std::string> references_attestation_id;
  std::optional<ScopeSet> scope;
  std::optional<std::string> pre_rotation_commitment;
  std::optional<std::string> recovers;
  std::optional<std::vector<std::string>> successor_keys;
  std::optional<std::string> withdrawal_reason;
  std::optional<std::string> consent_supersedes;
  std::optional<std::string> delivery_mode;
  std::optional<std::string> deletion_window;
  std::optional<std::string> listed;
  std::optional<base::json::Value> media;
  std::optional<std::string> asserted_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> widened_at;
  std::optional<RowMirror> row;
  std::optional<std::string> accord_root;
  std::optional<std::uint64_t> attach_window_secs;
  std::optional<std::uint64_t> witness_cadence_secs;
  std::optional<std::uint32_t> witness_quorum;
  std::optional<std::string> attached_head_digest;
  std::optional<std::map<std::string, std::string>> recovery_commitments;
  // Every member the view does not name, by member name; a name repeated on input keeps its
  // last value. A name that is also a named member is never written from here: the typed member
  // is authoritative.
  std::map<std::string, base::json::Value> extra;

  bool operator==(const EnvelopeCore&) const = default;
};

}  // namespace fenra::records
