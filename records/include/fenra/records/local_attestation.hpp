#pragma once

// The request of a local-tier self-attestation and the keyset cursor of the attestation lists.
//
// A local row is private to the producing occurrence until promoted, replaces the producer's
// earlier local row of the same dimension, and is written with its signature deferred.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/envelope_core.hpp"

namespace fenra::records {

struct LocalAttestationInput {
  std::optional<std::string> attestation_id;  // none: the store picks one
  std::string attesting_key_id;               // the producing occurrence
  std::optional<std::string> attested_key_id;
  std::string attestation_type;
  std::optional<double> weight;
  std::optional<base::Instant> expires_at;
  EnvelopeCore attestation_envelope;  // the store requires its `dimension`
  std::vector<std::string> subject_key_ids;
  std::string cohort_scope = "self";
  // Signatures the caller already holds, as base64 text.
  std::optional<std::string> scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  // The RFC 8785 bytes of the envelope's value (codecs::envelope_core_value of
  // attestation_envelope), when the caller has just made them: the write takes them in place of
  // canonicalizing the envelope again. Whoever sets it answers for it matching the envelope;
  // none: the write makes them itself.
  std::optional<std::string> canonical_envelope;

  bool operator==(const LocalAttestationInput&) const = default;
};

// Marks the last row of the page just delivered. Pages run newest first by (asserted_at,
// attestation_id) descending; the next page holds the rows strictly before this pair.
struct AttestationCursor {
  // The list operations accept only kAttestationCursorVersion; the codec carries any text so
  // that they can refuse it by name.
  std::string version;
  base::Instant last_asserted_at;
  std::string last_attestation_id;

  bool operator==(const AttestationCursor&) const = default;
};

inline constexpr std::string_view kAttestationCursorVersion = "v1";

// The asserted time of a local row, fixed from its envelope before anything is written: the
// envelope's `asserted_at` (RFC 3339, any offset, fraction kept as written) in UTC, or `now` cut
// down to whole milliseconds when the envelope is not an object or has no such member or it is
// null. Throws FederationError (invalid argument) when the member is not such a text; the store
// then writes nothing.
base::Instant check_local_envelope_asserted_at(const base::json::Value& envelope,
                                               base::Instant now);

}  // namespace fenra::records
