#pragma once

// The content swarm runtime of a node: it tells cohort peers, one holding claim per held
// fountain content unit and peer, what this node holds (the publisher), and it keeps the claims
// peers send in a register whose stale entries it prunes on a cadence (the converger).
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

namespace fenra::base::json {
class Value;
}

namespace fenra::server::swarm {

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
};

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
  enum class Kind : std::uint8_t { Announced };
  Kind kind = Kind::Announced;
  std::string content_id;
  std::uint64_t peers = 0;
};
using SwarmEventSink = std::function<void(const SwarmEvent&)>;
// A fresh copy of the cohort's peer key ids on every call.
using CohortSource = std::function<std::vector<std::string>()>;

struct SwarmRuntimeOptions {
  std::optional<ClaimSigner> signer;  // none: claims go out as their canonical bytes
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

  // This node runs without a scope-address table, so every inbound claim of a parsed content id
  // is allowed (the unarmed warning goes out once per process).
  bool check_inbound_holding_claim(std::string_view claimant, std::string_view content_id);
  // Records an admitted claim under its content id and holder, replacing that holder's earlier
  // entry for the content.
  void record_claim(FountainHoldingClaim claim);
  // The holders recorded per content id, in order.
  std::map<std::string, std::vector<std::string>> claim_holders() const;
  // Removes the entries older than `ttl` and the content ids left empty; answers how many.
  std::size_t prune_stale_claims(std::chrono::nanoseconds ttl);

  // One publish pass now, as a tick runs it.
  void publish_pass();

  Timings timings() const override;
  const std::string& local_peer_id() const;

 private:
  explicit SwarmRuntime(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace fenra::server::swarm
