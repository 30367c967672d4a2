#pragma once

// The consent sweep: carries every row that a live egress grant of this node covers from the
// local tier into the mesh, and on to the audience the grant names. One idempotent procedure
// with four triggers (a trace-ingest batch, a consent grant this node emitted, the server's
// replication reconcile tick, an on-demand call); the store is its only state, so a second run
// over an unchanged store counts nothing.
//
// Blocking: every directory call and crossing step blocks the calling thread; async callers run
// the sweep on the blocking pool. No lock is held between store calls; concurrent sweeps are
// safe because mesh entry and widening are idempotent per row.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/consent_policy.hpp"

namespace fenra::records {
struct Attestation;
struct ContextualIntegrity;
struct PlacedCohortScope;
}  // namespace fenra::records

namespace fenra::engine {
struct EngineServices;
}

namespace fenra::engine {

// The counts of one run. `declined_grants` stays internal: the Python dict leaves it out.
struct ConsentSweepReport {
  std::uint64_t promoted = 0;
  std::uint64_t widened = 0;
  std::uint64_t awaiting_actor = 0;
  std::uint64_t awaiting_roster = 0;
  std::uint64_t skipped = 0;
  std::uint64_t declined_grants = 0;
  std::uint64_t skipped_unmatched_dimension = 0;
  std::vector<std::string> unmatched_dimension_examples;  // at most kMaxUnmatchedExamples

  bool operator==(const ConsentSweepReport&) const = default;
};

inline constexpr std::size_t kMaxUnmatchedExamples = 8;
inline constexpr std::uint32_t kSweepPageSize = 512;

// A live egress grant this run acts on.
struct ActiveEgressGrant {
  std::string attestation_id;
  records::ConsentTransferPolicy policy;
  std::optional<std::string> cohort_target;  // from the grant's envelope; unreadable = none
};

// How one covered row travels: the chosen grant's audience, id and cohort target, and the
// sorted, de-duplicated strip paths of every covering grant.
struct CoveringPlan {
  std::string audience;
  std::string grant_attestation_id;
  std::vector<std::string> strip;
  std::optional<std::string> cohort_target;

  bool operator==(const CoveringPlan&) const = default;
};

// The outcome of one mesh entry or widening, as far as the sweep counts it.
enum class CrossingResult { Crossed, AlreadyInMesh, AlreadyWidened, AwaitingActor };

// The crossing description of a row; the sweep only carries it from `describe` to the verb.
using CrossingDescription = std::shared_ptr<const records::ContextualIntegrity>;

// What the sweep uses beyond the engine's directory and identity: the namespace grammar, the
// steward reads and the crossing verbs. The Engine binds each member to the procedure that owns
// it; every member must be set. Errors are thrown as base::Error subclasses (FederationError for
// the directory's and the verbs' refusals).
struct ConsentSweepSteps {
  // The namespace grammar accepts the dimension unchanged (canonicalize_dimension's verdict).
  std::function<bool(std::string_view dimension)> dimension_conforms;
  // The user-role keys that steward-bind `key_id`: this node's human principals.
  std::function<std::vector<std::string>(std::string_view key_id)> steward_bindings_of;
  // The description a truthful caller states for `row` at `scope`, the basis being the consent
  // grant `grant_attestation_id`.
  std::function<CrossingDescription(const records::Attestation& row,
                                    const records::PlacedCohortScope& scope,
                                    std::string_view grant_attestation_id)>
      describe;
  // The engine's mesh entry and widening, called without an actor signer.
  std::function<CrossingResult(std::string_view attestation_id,
                               const CrossingDescription& description)>
      enter_mesh;
  std::function<CrossingResult(std::string_view prior_attestation_id,
                               const CrossingDescription& description,
                               const std::vector<std::string>& strip)>
      widen_audience;
};

// The engine's binding of `dimension_conforms`: the built-in namespace registry's matcher
// refuses nothing in the dimension exactly as written (nothing trimmed or case-folded).
bool dimension_conforms_to_registry(std::string_view dimension);

// The live egress grants of this node, newest `asserted_at` first, after the grant filter.
// Counts declined grants in `report`. Throws FederationError: Backend
// "load_active_egress_grants derive key_id: ..." and the directory's errors unchanged.
std::vector<ActiveEgressGrant> load_active_egress_grants(const EngineServices& services,
                                                         const ConsentSweepSteps& steps,
                                                         ConsentSweepReport& report);

// The distinct prefixes of all grants, in byte order.
std::vector<std::string> prefix_set_of(const std::vector<ActiveEgressGrant>& grants);

// The plan of one row, or none when no grant covers its dimension (a text that starts with a
// prefix and that the grammar accepts unchanged).
std::optional<CoveringPlan> covering_plan(const std::vector<ActiveEgressGrant>& grants,
                                          const std::vector<std::string>& prefixes,
                                          const records::Attestation& row,
                                          const ConsentSweepSteps& steps);

// Counts a row that a prefix covers byte-wise but whose dimension the grammar refuses.
void record_unmatched_dimension(const std::vector<std::string>& prefixes,
                                const records::Attestation& row, const ConsentSweepSteps& steps,
                                ConsentSweepReport& report);

// One run. Throws FederationError for a key-id, grant-listing or page-read failure; per-row
// failures are logged and counted instead.
ConsentSweepReport promote_consented_backlog(const EngineServices& services,
                                             const ConsentSweepSteps& steps);

// The refusal of a sweep on an engine without a local software signing identity: its crossings
// would have nothing to sign this node's rows with.
inline constexpr std::string_view kSweepNeedsLocalSigner =
    "promote_consented_backlog requires a local software signing identity";

// The steps as the engine binds them over `services`: the built-in namespace registry, the
// directory's steward bindings, the crossing description under the consent grant, and the
// engine's own mesh entry and widening, both without an actor signer. The steps borrow
// `services`, which must outlive them.
ConsentSweepSteps engine_consent_sweep_steps(const EngineServices& services);

// The sweep every trigger runs: one run over the engine's own steps, as the local signer's key
// (the key id this node's emitted rows stand under, whatever key the engine's key store holds).
// Throws EngineError (environment) kSweepNeedsLocalSigner when `services` holds no local signer,
// and what promote_consented_backlog throws.
ConsentSweepReport run_consent_sweep(const EngineServices& services);

// The sweep an emission door hands to the emission (which runs it after a consent grant of this
// node and logs its failure): a run over `services`, which must outlive it; none when the
// engine holds no local software signing identity, whose sweep could not run.
std::function<void()> emission_consent_sweep(const EngineServices& services);

}  // namespace fenra::engine
