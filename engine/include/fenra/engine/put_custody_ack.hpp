#pragma once

// This node's custody report for one blob of its own cohort: the check of the claim against the
// node's own store (no `here` for a row it lacks, for a chunk DAG missing chunks, or for a sealed
// manifest it cannot open), the envelope of the custody rules, and the emission that signs the
// report as this node and stores it. Every refusal comes before the emission, so a refused
// report stores nothing.
//
// Written once over whichever backend the engine runs (the AdoptEngine view: its BlobStorage,
// FederationDirectory and audience). Blocking: runs on the caller's thread (async callers go
// through the blocking pool). Holds no lock of its own across steps: the report reflects what
// the store held at each read.

#include <optional>
#include <string>

#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/federation/blob/custody_report.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::engine {

struct EngineServices;

// Files the report and answers its attestation id. `cohort_scope`, when given, must be the held
// row's cohort (and is the cohort of a `none` report for a blob with no row); `cohort_target` is
// the family key id or community id the report names (for a community blob without one, its
// community binding's key id); `aad` is the data a sealed manifest or blob was sealed under.
// The report is signed with the engine's LocalSigner (this node's hybrid identity) when it has
// one, else by the composed emission of emit_attestation_self.
// Throws FederationError: invalid argument for every refusal ("custody_ack_here_not_held: ...",
// "custody_ack_here_dag_incomplete: ...", "custody_ack_here_dag_unverifiable: ...",
// "custody_ack_here_seal_did_not_open: ...", the custody rules' malformed refusal), backend
// "custody report: {error}" for a failed store read, backend "custody report envelope: {error}"
// when the envelope does not read as an emission envelope; the emission's errors unchanged.
std::string put_custody_ack(const AdoptEngine& engine, const EngineServices& services,
                            const federation::BlobHash& blob,
                            federation::blob::CustodyAckState state,
                            const std::optional<std::string>& cohort_scope,
                            const std::optional<std::string>& cohort_target,
                            const std::optional<federation::BlobBytes>& aad);

}  // namespace fenra::engine
