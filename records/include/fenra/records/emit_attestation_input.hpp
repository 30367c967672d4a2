#pragma once

// The request of one attestation this node emits as its own federation-tier row: what the
// emitter chose; the signer, its key id and the instants are added when the row is stamped and
// signed. Rules that build a row for the node to emit (a membership reply, say) answer one.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/envelope_core.hpp"

namespace fenra::records {

struct EmitAttestationInput {
  std::string attestation_type;
  // The row's subject; none makes the row a self-attestation of its signer.
  std::optional<std::string> attested_key_id;
  EnvelopeCore attestation_envelope;
  std::optional<base::Instant> expires_at;
  std::optional<double> weight;
  // An emission is federation-tier unless the emitter names a narrower audience.
  std::string cohort_scope = "federation";
  std::vector<std::string> subject_key_ids;

  bool operator==(const EmitAttestationInput&) const = default;
};

}  // namespace fenra::records
