#pragma once

// The content swarm runtime of a node: it tells cohort peers, one holding claim per held
// fountain content unit and peer, what this node holds (the publisher), and it keeps the claims
// peers send in a register that the converger acts on, on a cadence: it prunes stale entries,
// evicts content clearly more nodes hold than the target down to the "t2" tier, hard-deletes
// revoked content and reports content too few nodes hold as needing repair.
//
// Ownership: start() returns a shared handle; the two tasks run on threads of their own and hold
// the shared state, never the handle. shutdown() (or the last handle going away) ends both.
// Threads: every member is callable from any thread. The register is behind a reader-writer
// lock; the configuration and the shutdown flag are one guarded value each, whose changes wake
// both tasks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/cells.hpp"
#include "loops/swarm/holdings_gate.hpp"

namespace fenra::base::json {
class Value;
}
namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::edge::blob_swarm {
class RevocationRegister;
class ScopeAddressTable;
}

namespace fenra::server::loops::swarm {

inline constexpr std::string_view kRuntimeTarget = "fenra_edge::swarm::runtime";
inline constexpr std::string_view kScopeTarget = "fenra_edge::swarm::scope";

struct SwarmRuntimeConfig {
  std::chrono::nanoseconds publish_cadence = std::chrono::seconds(60);
  std::chrono::nanoseconds converge_cadence = std::chrono::seconds(30);
  std::chrono::nanoseconds claim_ttl = std::chrono::seconds(600);
  std::uint32_t aux_count = 20;
  std::uint32_t k_repair_symbols = 6;
  std::uint32_t min_viable_symbols = 5;
  std::uint32_t target_holders = 30;
  std::uint32_t aux_holders = 30;
  std::uint32_t min_viable_holders = 5;
  std::uint8_t aux_percent = 15;
  bool operator==(const SwarmRuntimeConfig&) const = default;
};

struct FountainHoldingClaim {
  std::string peer_id;
  std::string content_id;
  std::vector<std::uint32_t> symbol_ids;
  std::uint64_t observed_at_unix_ms = 0;
  std::uint32_t claim_version = 1;
  std::string signature;
  std::string signature_ml_dsa_65;
  std::string pqc_key_id;

  // The JSON body: the five claim members, then each signature member that is not empty.
  base::json::Value to_json() const;
  // None when the value is not an object carrying the five claim members with their types.
  static std::optional<FountainHoldingClaim> from_json(const base::json::Value& value);
  // Domain tag, then length-prefixed ids, the sorted symbol ids, the time and the version, all
  // integers big-endian.
  std::vector<std::uint8_t> canonical_bytes() const;
  bool operator==(const FountainHoldingClaim&) const = default;
};

inline constexpr std::string_view kClaimDomainTag = "fenra-edge/holding-claim/v1";

struct HeldContent {
  std::string content_id;
  std::string corpus_kind;
  std::vector<std::uint32_t> symbol_ids;
};

// What this node holds. list() throws base::Error when the holdings cannot be read.
class FountainHoldingsSource {
 public:
  virtual ~FountainHoldingsSource() = default;
  virtual std::vector<HeldContent> list() = 0;
  // One content id's scope, answered at once; none when the source cannot say.
  virtual std::optional<HoldingScope> content_scope(std::string_view content_id) const {
    (void)content_id;
    return std::nullopt;
  }
};

// How long a holder has held what it claims, as the converger weighs it; none: unknown.
class HolderWeigher {
 public:
  virtual ~HolderWeigher() = default;
  virtual std::optional<std::chrono::nanoseconds> holder_weight(std::string_view holder) const = 0;
};

// The weigher in force when none is configured: no holder has a weight.
class NoHolderWeights final : public HolderWeigher {
 public:
  std::optional<std::chrono::nanoseconds> holder_weight(std::string_view) const override {
    return std::nullopt;
  }
};

// A mesh-config relief of the redundancy knobs: each present value lowers its knob.
struct RedundancyRelief {
  std::optional<std::uint32_t> k_repair_symbols;
  std::optional<std::uint32_t> min_viable_symbols;
  std::optional<std::uint32_t> target_holders;  // caps aux_holders as well
  std::optional<std::uint32_t> min_viable_holders;
};
// Answers the relief in force now; it fails open (an empty relief) rather than throwing.
using ReliefSource = std::function<RedundancyRelief()>;

// The configuration in force for a converger tick: the base, each knob lowered (never raised)
// by the relief's value when one is present.
SwarmRuntimeConfig effective_config(const SwarmRuntimeConfig& base, const ReliefSource& relief);
// The sum of the holders' durations in seconds, a holder without one counted at the median of
// the known ones; 0.0 for no holders, none when no holder has a duration.
std::optional<double> holder_weight_sum(const HolderWeigher& weigher,
                                        const std::vector<std::string>& holders);
// The median of the known weights (the mean of the two middle ones for an even count).
std::optional<double> median_weight(std::vector<double> weights);

// Sends one payload to a peer; throws base::Error with the failure's text.
class ClaimTransport {
 public:
  virtual ~ClaimTransport() = default;
  virtual void send(const std::string& peer_key_id, const std::vector<std::uint8_t>& payload) = 0;
};

// Builds the signed envelope carrying a claim body to a peer; throws base::Error with the
// failing step's text. `key_id` is the key the envelopes are signed with.
struct ClaimSigner {
  std::string key_id;
  std::function<std::vector<std::uint8_t>(const std::string& peer_key_id,
                                          const base::json::Value& body)>
      envelope;
};

struct SwarmEvent {
  enum class Kind : std::uint8_t { Announced, Evicted, RepairNeeded, HardDeleted, Holding };
  Kind kind = Kind::Announced;
  std::string content_id;
  std::uint64_t peers = 0;     // Announced
  std::string tier;            // Evicted: always "t2"
  std::uint32_t observed = 0;  // Evicted, RepairNeeded, Holding
  std::uint32_t wanted = 0;    // RepairNeeded
};
using SwarmEventSink = std::function<void(const SwarmEvent&)>;
// A fresh copy of the cohort's peer key ids on every call.
using CohortSource = std::function<std::vector<std::string>()>;

struct SwarmRuntimeOptions {
  std::optional<ClaimSigner> signer;  // none: claims go out as their canonical bytes
  // The converger's eviction operations and audience reads and the holdings gate's reads; none:
  // the converger never evicts and keeps self and family content as if their audience were
  // unreadable, and every gate path that needs the directory withholds.
  std::shared_ptr<const federation::FederationDirectory> directory;
  // The table of scope-native addressing; its presence arms the holdings gate.
  std::shared_ptr<const edge::blob_swarm::ScopeAddressTable> scope_address_table;
  std::shared_ptr<const HolderWeigher> weigher;  // none: NoHolderWeights
  // Consulted for revoked blobs, whose content the converger hard-deletes; none: no deletes.
  std::shared_ptr<const edge::blob_swarm::RevocationRegister> revocations;
  ReliefSource mesh_config_relief;  // none: the configuration set is the one in force
};

class SwarmRuntime final : public edge::SwarmRuntime {
 public:
  struct State;

  static std::shared_ptr<SwarmRuntime> start(SwarmRuntimeConfig config,
                                             std::shared_ptr<FountainHoldingsSource> holdings,
                                             std::shared_ptr<ClaimTransport> transport,
                                             CohortSource cohort, std::string local_peer_id,
                                             SwarmEventSink events, SwarmRuntimeOptions options);
  ~SwarmRuntime() override;

  // Replaces the configuration; a configuration with a zero duration is refused
  // (std::invalid_argument), as neither task can tick on a zero period.
  void set_config(const SwarmRuntimeConfig& config);
  SwarmRuntimeConfig config() const;
  // Both tasks end; the publish pass under way completes first. Returns once both ended.
  void shutdown();

  // Judges a claim that arrived: a claim for grouped self or family content is admitted only
  // from a claimant inside the content's own recipient set (a refusal is logged); every other
  // claim is allowed. None: allowed.
  HoldingVerdict check_inbound_holding_claim(std::string_view claimant,
                                             std::string_view content_id);
  // Records an admitted claim under its content id and holder, replacing that holder's earlier
  // entry for the content.
  void record_claim(FountainHoldingClaim claim);
  // The holders recorded per content id, in order.
  std::map<std::string, std::vector<std::string>> claim_holders() const;
  // Removes the entries older than `ttl` and the content ids left empty; answers how many.
  std::size_t prune_stale_claims(std::chrono::nanoseconds ttl);

  // One publish pass now, as a tick runs it.
  void publish_pass();
  // One converger tick now over the configuration in force, as the converger's tick runs it.
  void converge_tick();

  Timings timings() const override;
  // The dispatch's admission of a claimant: the check above, its verdict's name as the reason.
  std::optional<std::string> admit_inbound_holding_claim(std::string_view content_id,
                                                         std::string_view claimant) override;
  // The dispatch's storage of an admitted claim: record_claim.
  void store_holding_claim(const edge::HoldingClaim& claim) override;
  const std::string& local_peer_id() const;

 private:
  explicit SwarmRuntime(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace fenra::server::loops::swarm
