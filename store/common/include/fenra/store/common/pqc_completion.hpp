#pragma once

// The rules every directory backend applies when a hybrid-pending row gets its ML-DSA-65 half:
// what may be attached, the row as it is to be stored (signature, completion instant, new row
// hash), and the pending batches as the sweep reads them. A backend keeps only its reads, its
// guarded update (matching the row only while pqc_completed_at is unset, so of two completions
// the second changes nothing and reports the concurrent completion it lost to) and its serve
// positions.
//
// Only the key attach verifies what it stores: it also stores the ML-DSA-65 public key, and a
// key that nothing proves possession of would hand the identity's post-quantum half to whoever
// supplied it. The attestation and revocation attaches store the signature as given.
//
// Threads: the caller's; nothing here locks or keeps state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/hybrid_pending_row.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// The key row `key_id` read through `directory`, completed with the given key and signature at
// `completed_at` cut to whole microseconds (what the relational stores keep), its row hash
// recomputed. FederationError: the missing-row refusal, conflict
// "federation_keys row {id} is already PQC-complete", signature_invalid "attach_key_pqc_signature
// refused for {id}: ..." when the envelope does not bind the key or the row does not verify
// with it; the lookup's own failures pass unchanged.
records::KeyRecord completed_key_row(const federation::FederationDirectory& directory,
                                     std::string_view key_id,
                                     std::string_view pubkey_ml_dsa_65_base64,
                                     std::string_view scrub_signature_pqc,
                                     const base::Instant& completed_at);

// The stored row completed with the signature at `completed_at`, its row hash recomputed; the
// missing-row refusal when `stored` is none, conflict "... is already PQC-complete" when it has
// both halves.
records::Attestation completed_attestation_row(std::optional<records::Attestation> stored,
                                               std::string_view attestation_id,
                                               std::string_view scrub_signature_pqc,
                                               const base::Instant& completed_at);
records::Revocation completed_revocation_row(std::optional<records::Revocation> stored,
                                             std::string_view revocation_id,
                                             std::string_view scrub_signature_pqc,
                                             const base::Instant& completed_at);

// The conflict of an update that matched nothing: "{table} row was concurrently completed".
[[noreturn]] void throw_concurrently_completed(std::string_view table);

// A pending row as stored: its id, its envelope text and its classical signature.
struct StoredPendingRow {
  std::string id;
  std::string envelope_text;
  std::string scrub_signature_classical;

  bool operator==(const StoredPendingRow&) const = default;
};

// The rows with their envelopes parsed; the first envelope that is not JSON fails the batch
// with FederationError backend "{envelope column} decode: {parser's message}".
std::vector<records::HybridPendingRow> parsed_pending_rows(std::vector<StoredPendingRow> rows,
                                                           std::string_view envelope_column);

}  // namespace fenra::store
