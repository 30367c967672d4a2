// The swarm runtime: its claim forms, its claims register and its two tasks.

#include "loops/swarm/swarm_runtime.hpp"

#include "fenra/edge/holding_claims.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/blob_swarm/revocation.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/federation/audience/audience_nodes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/fountain_tier.hpp"

namespace fenra::server::loops::swarm {

namespace json = base::json;
namespace log = base::log;
using Clock = std::chrono::steady_clock;

namespace {

// Appends the low `bytes` bytes of value, highest first: 258 in 4 bytes becomes 00 00 01 02.
// `bytes` must be at most 8, as a larger count would shift a 64-bit value by its full width.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A JSON number that is a whole non-negative integer no larger than `max`.
std::optional<std::uint64_t> whole(const json::Value* value, std::uint64_t max) {
  // The number's source text is parsed rather than a double, so values above 2^53 keep their exact
  // digits. Parsing must consume the whole text: "-1", "1.5" and "1e3" are refused, as is a value
  // too large for 64 bits.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const std::string& text = value->as_number().text;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || out > max) return std::nullopt;
  return out;
}

// The returned pointer refers into `object` and is valid only as long as that is. Null covers both
// an absent member and one that is not a string.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 reads as 0, since the negative count would turn into a huge unsigned
  // value.
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(
      std::min<std::int64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

double seconds_of(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// Called before a configuration is put to use, by start and by set_config, so a refused one leaves
// a running swarm on its old values. A cadence of zero would keep the tasks' catch-up loop `while
// (next <= now) next += cadence` from ever ending.
void check_config(const SwarmRuntimeConfig& config) {
  using Ns = std::chrono::nanoseconds;
  if (config.publish_cadence <= Ns::zero() || config.converge_cadence <= Ns::zero() ||
      config.claim_ttl <= Ns::zero()) {
    throw std::invalid_argument("swarm runtime durations must be non-zero");
  }
}

// The largest audience the converger judges by enumerating its nodes; a larger one is judged by
// the general rule.
constexpr std::size_t kEnumeratedAudienceMax = 25;
// The eviction ceiling lies this many percent above the holder target.
constexpr std::uint64_t kCeilingPercent = 15;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Clamps instead of wrapping: a count of 2^32 becomes 4294967295, not 0, so a huge count cannot
// look like a small one.
std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kU32Max));
}

// Whole seconds and the remainder are converted apart, since the nanosecond count of a span over
// about 104 days no longer fits a double exactly. 1.5 s becomes 1 + 0.5.
double as_seconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

// Relief can lower the redundancy values but not raise them: with a target of 20, a relief of 12
// gives 12 and one of 30 leaves 20. A value the relief leaves unset keeps its baseline. Cadences
// and the claim lifetime pass through unchanged, so what check_config established about them still
// holds.
SwarmRuntimeConfig effective_config(const SwarmRuntimeConfig& base, const ReliefSource& relief) {
  if (!relief) return base;
  RedundancyRelief r;
  try {
    r = relief();
  } catch (const std::exception&) {
    return base;  // the relief fails open to the baseline
  }
  SwarmRuntimeConfig out = base;
  const auto lower = [](std::uint32_t& knob, const std::optional<std::uint32_t>& value) {
    if (value) knob = std::min(knob, *value);
  };
  lower(out.k_repair_symbols, r.k_repair_symbols);
  lower(out.min_viable_symbols, r.min_viable_symbols);
  lower(out.target_holders, r.target_holders);
  // The auxiliary holders are capped by the relief's holder target; no separate relief value is
  // read for them.
  lower(out.aux_holders, r.target_holders);
  lower(out.min_viable_holders, r.min_viable_holders);
  return out;
}

// Adds up the holders' weights in seconds, giving a holder of unknown weight the median of the
// known ones. With 10 s, unknown and 20 s the median is 15 s and the sum 45. No holders at all is
// a known weight of 0, while holders of whom none is known give none; converge_tick sorts and
// evicts differently on the two.
std::optional<double> holder_weight_sum(const HolderWeigher& weigher,
                                        const std::vector<std::string>& holders) {
  if (holders.empty()) return 0.0;
  std::vector<std::chrono::nanoseconds> known;
  for (const std::string& holder : holders) {
    if (const auto d = weigher.holder_weight(holder)) known.push_back(*d);
  }
  if (known.empty()) return std::nullopt;
  std::sort(known.begin(), known.end());
  const std::size_t mid = known.size() / 2;
  // The halving never overflows: the two middle durations are sorted and not negative.
  const std::chrono::nanoseconds median =
      known.size() % 2 == 1 ? known[mid] : known[mid - 1] + (known[mid] - known[mid - 1]) / 2;
  double sum = 0.0;
  for (const std::string& holder : holders) {
    // The weigher is asked a second time here, so the sum follows its present answer; the median
    // stays the one from the first round.
    sum += as_seconds(weigher.holder_weight(holder).value_or(median));
  }
  return sum;
}

// Takes its argument by value because it sorts it. An even count averages the middle two: 1, 2, 4,
// 9 gives 3. None means that there was nothing to compare with.
std::optional<double> median_weight(std::vector<double> weights) {
  if (weights.empty()) return std::nullopt;
  std::sort(weights.begin(), weights.end());
  const std::size_t mid = weights.size() / 2;
  return weights.size() % 2 == 1 ? weights[mid] : (weights[mid - 1] + weights[mid]) / 2.0;
}

// Symbol ids keep the order they have in the claim; the sorting happens in canonical_bytes alone.
// The three signature members are written only when not empty, and from_json reads an absent one
// back as empty, so a claim survives the round trip.
json::Value FountainHoldingClaim::to_json() const {
  json::Array symbols;
  symbols.reserve(symbol_ids.size());
  for (std::uint32_t id : symbol_ids) symbols.emplace_back(static_cast<std::uint64_t>(id));
  json::Object body;
  body.push_back("peer_id", peer_id);
  body.push_back("content_id", content_id);
  body.push_back("symbol_ids", std::move(symbols));
  body.push_back("observed_at_unix_ms", observed_at_unix_ms);
  body.push_back("claim_version", static_cast<std::uint64_t>(claim_version));
  if (!signature.empty()) body.push_back("signature", signature);
  if (!signature_ml_dsa_65.empty()) body.push_back("signature_ml_dsa_65", signature_ml_dsa_65);
  if (!pqc_key_id.empty()) body.push_back("pqc_key_id", pqc_key_id);
  return json::Value(std::move(body));
}

// Reads the form to_json writes and answers none on the first member that is missing or of the
// wrong kind, so a caller never gets a half-filled claim. Members it does not know are ignored. It
// checks shape only: no signature is verified and an empty symbol list is accepted.
std::optional<FountainHoldingClaim> FountainHoldingClaim::from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  FountainHoldingClaim claim;
  const std::string* peer = text_member(value, "peer_id");
  const std::string* content = text_member(value, "content_id");
  const json::Value* symbols = value.find("symbol_ids");
  const auto observed = whole(value.find("observed_at_unix_ms"),
                              std::numeric_limits<std::uint64_t>::max());
  const auto version = whole(value.find("claim_version"), std::numeric_limits<std::uint32_t>::max());
  if (peer == nullptr || content == nullptr || symbols == nullptr || !symbols->is_array() ||
      !observed || !version) {
    return std::nullopt;
  }
  claim.peer_id = *peer;
  claim.content_id = *content;
  for (const json::Value& s : symbols->as_array()) {
    const auto id = whole(&s, std::numeric_limits<std::uint32_t>::max());
    // One bad id refuses the whole claim, rather than shortening the list to a set the peer did
    // not state.
    if (!id) return std::nullopt;
    claim.symbol_ids.push_back(static_cast<std::uint32_t>(*id));
  }
  claim.observed_at_unix_ms = *observed;
  claim.claim_version = static_cast<std::uint32_t>(*version);
  for (auto [key, slot] : {std::pair{"signature", &claim.signature},
                           std::pair{"signature_ml_dsa_65", &claim.signature_ml_dsa_65},
                           std::pair{"pqc_key_id", &claim.pqc_key_id}}) {
    // These members may be absent, but one that is present must be a string; a null or a number
    // refuses the claim.
    if (const json::Value* v = value.find(key)) {
      if (!v->is_string()) return std::nullopt;
      *slot = v->as_string();
    }
  }
  return claim;
}

// Builds the byte form of the claim: the domain tag, then the length-prefixed peer id and content
// id, the symbol count and ids, the time and the version, all numbers big-endian. The length
// prefixes keep neighbouring fields apart, so peer "ab" with content "c" differs from "a" with
// "bc". The signature members are left out. Changing the order or a width changes the bytes for
// every claim.
std::vector<std::uint8_t> FountainHoldingClaim::canonical_bytes() const {
  // A sorted copy makes the bytes independent of the order in which the ids were listed: 3, 1, 2
  // and 1, 2, 3 encode alike. Duplicates are kept and counted.
  std::vector<std::uint32_t> sorted = symbol_ids;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint8_t> out(kClaimDomainTag.begin(), kClaimDomainTag.end());
  out.reserve(out.size() + 8 + peer_id.size() + 8 + content_id.size() + 8 + 4 * sorted.size() +
              12);
  put_be(out, peer_id.size(), 8);
  out.insert(out.end(), peer_id.begin(), peer_id.end());
  put_be(out, content_id.size(), 8);
  out.insert(out.end(), content_id.begin(), content_id.end());
  put_be(out, sorted.size(), 8);
  for (std::uint32_t id : sorted) put_be(out, id, 4);
  put_be(out, observed_at_unix_ms, 8);
  put_be(out, claim_version, 4);
  return out;
}

struct ClaimEntry {
  FountainHoldingClaim claim;
  // When this node stored the claim, on its own steady clock. Pruning goes by this and not by the
  // claim's observed_at_unix_ms, so a peer's wrong clock cannot shorten or stretch a claim's life.
  Clock::time_point recorded_at;
  // How much the claim counts in converge_tick: 0 is a full holder, 1 is half a holder, and 2 or
  // more is nothing. record_claim stores 1.
  std::uint8_t backing = 1;
};

// Everything the two tasks and the public methods share. `mutex` guards the configuration,
// shutdown and generation; `claims_mutex` guards the register; the code here does not hold both at
// once. The members set in start are read without a lock, so they must not change once the threads
// run. Both tasks, and callers of the public methods, may use the holdings source and the event
// sink at the same time, so these must allow concurrent calls.
struct SwarmRuntime::State {
  std::string local_peer_id;
  std::shared_ptr<FountainHoldingsSource> holdings;
  std::shared_ptr<ClaimTransport> transport;
  CohortSource cohort;
  SwarmEventSink events;
  SwarmRuntimeOptions options;
  HoldingsGateContext gate;  // the directory and table of `options`

  // The configuration and the shutdown flag; each change bumps `generation` and wakes both
  // tasks.
  mutable std::mutex mutex;
  std::condition_variable changed;
  SwarmRuntimeConfig config;
  bool shutdown = false;
  // A task compares this with the value it last saw, so a change made while it was busy in an
  // unlocked pass, when no one was waiting on `changed`, is still noticed at its next wait.
  std::uint64_t generation = 0;

  mutable std::shared_mutex claims_mutex;
  // Content id to holder's peer id to that holder's latest claim.
  std::map<std::string, std::map<std::string, ClaimEntry>> claims;  // guarded by claims_mutex

  std::thread publisher;
  std::thread converger;
  // The converger's limiter of its effective-configuration lines.
  edge::LogThrottle throttle{std::chrono::seconds(300), 5, 8};

  void publish_pass();
  void run_publisher();
  void run_converger();
  // Returns how many claims were dropped.
  std::size_t prune(std::chrono::nanoseconds ttl);
  void converge_tick(const SwarmRuntimeConfig& config);
  void log_effective_change(const SwarmRuntimeConfig& from, const SwarmRuntimeConfig& to);
  // Runs on the calling thread with no lock held, so a sink may call back into the runtime. It
  // must not throw: an exception that leaves a task's thread function ends the process.
  void emit(SwarmEvent event) const {
    if (events) events(event);
  }
  // The converger's two store actions; each logs its failure and sends its event on success.
  void hard_delete(const std::string& content, const std::string& corpus);
  void tier_evict(const std::string& content, const std::string& corpus, std::uint32_t weighted);
};

// Sends one claim for each held item to each peer the gate lets know of it. A failed listing
// abandons the pass until the next tick, while a failed send costs only that item and peer.
// Nothing is retried or remembered: the next pass announces everything again, which is also what
// refreshes the claims on the receiving side before their lifetime runs out.
void SwarmRuntime::State::publish_pass() {
  std::vector<HeldContent> held;
  try {
    held = holdings->list();
  } catch (const std::exception& e) {
    log::warn(kRuntimeTarget, "swarm_runtime.publisher: tick failed", {{"error", e.what()}});
    return;
  }
  // Read once, so the whole pass works on one list of peers. Without a cohort source the list is
  // empty and the items are still reported, with a count of 0.
  const std::vector<std::string> peers = cohort ? cohort() : std::vector<std::string>{};
  // One timestamp for the whole pass, so its claims carry the same observation time however long
  // the sending takes.
  const std::uint64_t observed = wall_clock_ms();
  for (const HeldContent& item : held) {
    FountainHoldingClaim claim;
    claim.peer_id = local_peer_id;
    claim.content_id = item.content_id;
    claim.symbol_ids = item.symbol_ids;
    claim.observed_at_unix_ms = observed;
    // One scope answer serves every peer of the item.
    const std::optional<HoldingScope> scope = holdings->content_scope(item.content_id);
    for (const std::string& peer : peers) {
      if (peer == local_peer_id) continue;
      // The gate is asked before the payload is built, so nothing naming the content is signed or
      // sent for a peer it withholds from.
      if (const HoldingVerdict withheld = holdings_gate(gate, local_peer_id, peer, scope)) {
        log::warn(kScopeTarget,
                  "swarm_runtime.publisher: holding WITHHELD \u2014 " + withheld->text(),
                  {{"peer", peer}, {"content_id", item.content_id}, {"reason", withheld->name()}});
        continue;
      }
      std::vector<std::uint8_t> payload;
      if (!options.signer) {
        // Without a signer the payload is the canonical byte form; with one it is an envelope made
        // for this peer around the JSON form.
        payload = claim.canonical_bytes();
      } else {
        if (options.signer->key_id != local_peer_id) {
          log::debug(kRuntimeTarget, "swarm_runtime.publisher: signer key_id differs from local_peer_id",
                     {{"signer_key_id", options.signer->key_id}, {"local_peer_id", local_peer_id}});
        }
        try {
          payload = options.signer->envelope(peer, claim.to_json());
        } catch (const std::exception& e) {
          log::warn(kRuntimeTarget,
                    "swarm_runtime.publisher: envelope build/sign failed; falling back to "
                    "canonical_bytes",
                    {{"peer", peer}, {"content_id", item.content_id}, {"error", e.what()}});
          payload = claim.canonical_bytes();
        }
      }
      try {
        transport->send(peer, payload);
      } catch (const std::exception& e) {
        log::warn(kRuntimeTarget, "swarm_runtime.publisher: transport send failed",
                  {{"peer", peer}, {"content_id", item.content_id}, {"error", e.what()}});
      }
    }
    if (events) {
      // The count is the length of the cohort list, not a tally of successful sends.
      events({SwarmEvent::Kind::Announced, item.content_id, static_cast<std::uint64_t>(peers.size())});
    }
  }
}

// The publisher thread's loop. It sleeps until the next tick is due or the generation moves, and
// holds the mutex except while a pass runs, so set_config and config() are not blocked by a slow
// transport.
void SwarmRuntime::State::run_publisher() {
  std::unique_lock lock(mutex);
  std::chrono::nanoseconds cadence = config.publish_cadence;
  std::uint64_t seen = generation;
  Clock::time_point next = Clock::now();  // the first tick is due at once
  for (;;) {
    changed.wait_until(lock, next, [&] { return shutdown || generation != seen; });
    // Tested before the generation, because shutdown() bumps that as well.
    if (shutdown) {
      log::info(kRuntimeTarget, "swarm_runtime.publisher: shutdown");
      return;
    }
    if (generation != seen) {
      seen = generation;
      // Only a changed cadence moves the next tick, to one full new period from now. Other changes
      // leave `next` alone, so frequent set_config calls cannot keep putting the announcement off.
      if (config.publish_cadence != cadence) {
        log::info(kRuntimeTarget, "swarm_runtime.publisher: cadence changed by set_config (FenraEdge#546)",
                  {{"from_secs", std::to_string(seconds_of(cadence))},
                   {"to_secs", std::to_string(seconds_of(config.publish_cadence))}});
        cadence = config.publish_cadence;
        next = Clock::now() + cadence;
      }
      continue;
    }
    // A tick. The pass runs unlocked and to completion; a shutdown meanwhile waits for it.
    lock.unlock();
    publish_pass();
    lock.lock();
    const Clock::time_point now = Clock::now();
    // Missed ticks are skipped: the next one stays on the period's grid.
    while (next <= now) next += cadence;
  }
}

// Drops claims older than ttl; one aged exactly ttl stays. The exclusive lock is held for the
// whole sweep, so readers see the register before or after it.
std::size_t SwarmRuntime::State::prune(std::chrono::nanoseconds ttl) {
  const Clock::time_point now = Clock::now();
  std::size_t dropped = 0;
  std::unique_lock lock(claims_mutex);
  for (auto it = claims.begin(); it != claims.end();) {
    for (auto entry = it->second.begin(); entry != it->second.end();) {
      const auto elapsed =
          entry->second.recorded_at > now ? Clock::duration::zero() : now - entry->second.recorded_at;
      if (elapsed > ttl) {
        entry = it->second.erase(entry);
        ++dropped;
      } else {
        ++entry;
      }
    }
    // Content left without holders is removed too, since converge_tick examines every content id
    // in the register.
    it = it->second.empty() ? claims.erase(it) : std::next(it);
  }
  return dropped;
}

void SwarmRuntime::State::log_effective_change(const SwarmRuntimeConfig& from,
                                               const SwarmRuntimeConfig& to) {
  // Both tasks' other lines bypass this limiter. What it suppresses is counted and reported with
  // the next line it lets through.
  const edge::LogThrottle::Answer answer = throttle.allow("effective");
  if (answer.suppress) return;
  const auto n = [](std::uint32_t v) { return static_cast<std::uint64_t>(v); };
  log::info(kRuntimeTarget,
            "swarm_runtime.converger: effective config changed \u2014 a mesh-config relief took "
            "effect, expired, or the operator moved the ceiling (FenraEdge#546)",
            {{"target_holders_from", n(from.target_holders)},
             {"target_holders_to", n(to.target_holders)},
             {"min_viable_from", n(from.min_viable_holders)},
             {"min_viable_to", n(to.min_viable_holders)},
             {"k_repair_from", n(from.k_repair_symbols)},
             {"k_repair_to", n(to.k_repair_symbols)},
             {"min_viable_symbols_from", n(from.min_viable_symbols)},
             {"min_viable_symbols_to", n(to.min_viable_symbols)},
             {"suppressed_prev", answer.suppressed_prev}});
}

// A missing directory is raised as an error inside the try, so it takes the same path as a failed
// delete: one warning and no event. HardDeleted therefore follows a call that returned normally.
void SwarmRuntime::State::hard_delete(const std::string& content, const std::string& corpus) {
  try {
    if (!options.directory) throw base::Error("no directory is wired to delete through");
    (void)options.directory->evict_fountain_content_hard_delete(content, corpus);
  } catch (const std::exception& e) {
    // The next tick tries again while the register still says revoked.
    log::warn(kRuntimeTarget, "swarm_runtime.converger: hard delete failed",
              {{"content_id", content}, {"error", e.what()}});
    return;
  }
  emit({SwarmEvent::Kind::HardDeleted, content});
}

// Moves the content to tier T2 instead of deleting it outright. `weighted` is only passed on to
// the event, as the holder count that led to the decision.
void SwarmRuntime::State::tier_evict(const std::string& content, const std::string& corpus,
                                     std::uint32_t weighted) {
  try {
    if (!options.directory) throw base::Error("no directory is wired to evict through");
    (void)options.directory->evict_fountain_content_to_tier(content, corpus,
                                                            records::FountainTier::T2);
  } catch (const std::exception& e) {
    log::warn(kRuntimeTarget, "swarm_runtime.converger: tier evict failed",
              {{"content_id", content}, {"error", e.what()}});
    return;
  }
  emit({SwarmEvent::Kind::Evicted, content, 0, "t2", weighted});
}

// One pass over the claimed content, deciding for each item whether to delete, evict, report a
// need for repair or keep it. The order of the checks matters: revocation comes before the
// audience, and a small self or family audience before the general rule. The public
// converge_tick() runs the same pass on its caller's thread.
void SwarmRuntime::State::converge_tick(const SwarmRuntimeConfig& config) {
  // 1. Stale claims go first, so nothing below counts a holder that stopped refreshing.
  if (const std::size_t dropped = prune(config.claim_ttl); dropped != 0) {
    log::debug(kRuntimeTarget, "swarm_runtime.converger: pruned stale claims",
               {{"dropped", static_cast<std::uint64_t>(dropped)}});
  }
  // 2. What this node holds; on a repeated content id the later item wins.
  std::map<std::string, HeldContent> held;
  try {
    for (HeldContent& item : holdings->list()) {
      const std::string id = item.content_id;
      held.insert_or_assign(id, std::move(item));
    }
  } catch (const std::exception& e) {
    log::warn(kRuntimeTarget, "swarm_runtime.converger: holdings list failed; skipping tick",
              {{"error", e.what()}});
    // The claims pruned above stay pruned; only the decisions are put off to the next tick.
    return;
  }
  // 3. Only content some recorded claim names is examined.
  std::vector<std::string> keys;
  {
    // The ids are copied so that the lock is free during the weigher, directory and sink calls
    // below. Claims may come or go meanwhile, so each later use looks the content up again.
    std::shared_lock lock(claims_mutex);
    for (const auto& [content, entries] : claims) keys.push_back(content);
  }
  // 4. Weights: the register's lock is never held across a weigher call.
  static const NoHolderWeights kNoWeights;
  const HolderWeigher& weigher = options.weigher ? *options.weigher : kNoWeights;
  std::vector<std::pair<std::string, std::optional<double>>> candidates;
  std::vector<double> known;
  for (const std::string& content : keys) {
    std::vector<std::string> holders;
    {
      std::shared_lock lock(claims_mutex);
      if (const auto found = claims.find(content); found != claims.end()) {
        for (const auto& [holder, entry] : found->second) holders.push_back(holder);
      }
    }
    // This node's own claim is left out, so the weight tells how well the content would be kept by
    // the others. The holder counts further down do include it if it is recorded.
    std::erase(holders, local_peer_id);
    const std::optional<double> weight = holder_weight_sum(weigher, holders);
    if (weight) known.push_back(*weight);
    candidates.emplace_back(content, weight);
  }
  const std::optional<double> median = median_weight(std::move(known));
  // 5. Known weights first, lightest first; content without a weight last.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    // Content whose weights tie, or which has none, keeps the id order the register listed it in,
    // because the sort is stable.
    if (a.second && b.second) return *a.second < *b.second;
    return a.second.has_value() && !b.second.has_value();
  });
  const auto corpus_kind_of = [&](const std::string& content) {
    const auto found = held.find(content);
    // Peers may claim content this node does not hold, for which no corpus kind is known; the
    // fixed name is used then.
    return found == held.end() ? std::string("fountain-corpus") : found->second.corpus_kind;
  };
  // 6. Each candidate, strictly one after another.
  for (const auto& [content, weight] : candidates) {
    std::uint32_t weighted = 0;
    std::uint32_t raw = 0;
    std::vector<FountainHoldingClaim> copies;
    {
      std::shared_lock lock(claims_mutex);
      if (const auto found = claims.find(content); found != claims.end()) {
        std::uint64_t halves = 0;
        for (const auto& [holder, entry] : found->second) {
          // Counting in halves keeps the sum in whole numbers. Five claims of backing 1 make 5
          // halves, so `weighted` is 2 after rounding down while `raw` is 5.
          halves = std::min<std::uint64_t>(halves + (2 - std::min<std::uint8_t>(entry.backing, 2)),
                                           kU32Max);
          // Copied so that the symbol and audience checks below can run without the lock.
          copies.push_back(entry.claim);
        }
        weighted = static_cast<std::uint32_t>(halves / 2);
        raw = saturate_u32(found->second.size());
      }
    }
    if (weighted != raw) {
      log::debug(kRuntimeTarget,
                 "converger: eviction is weighing claims by what backs them (FenraEdge#582)",
                 {{"content_id", content},
                  {"raw_claimants", static_cast<std::uint64_t>(raw)},
                  {"weighted_holder_equivalents", static_cast<std::uint64_t>(weighted)}});
    }
    bool revoked = false;
    if (options.revocations) {
      // Revocation is looked up by digest, so an id that is not the hexadecimal form of 32 bytes
      // has no status to read and counts as not revoked.
      if (const auto digest = edge::decode_hex32(content)) {
        revoked = options.revocations->revocation_status(*digest) ==
                  edge::blob_swarm::RevocationStatus::Revoked;
      }
    }
    const auto held_here = held.find(content);
    std::uint32_t multiplicity = 0;
    if (held_here != held.end() && !held_here->second.symbol_ids.empty()) {
      // The unit's first symbol is taken as a sample: multiplicity is the number of distinct peers
      // claiming that one id, not a count over the whole set. It stays 0 when this node holds
      // nothing of the content, which bars eviction below for a target of 2 or more.
      const std::uint32_t symbol = held_here->second.symbol_ids.front();
      std::set<std::string> claimants;
      for (const FountainHoldingClaim& claim : copies) {
        if (std::find(claim.symbol_ids.begin(), claim.symbol_ids.end(), symbol) !=
            claim.symbol_ids.end()) {
          claimants.insert(claim.peer_id);
        }
      }
      multiplicity = saturate_u32(claimants.size());
    }
    // Revoked content goes whatever its holders: no audience check and no threshold.
    if (revoked) {
      hard_delete(content, corpus_kind_of(content));
      // Leaves the item whether or not the delete succeeded, so no second event is sent for it in
      // this tick.
      continue;
    }
    // Self and family content: a small audience is judged by its enumerated nodes.
    const std::optional<HoldingScope> scope = holdings->content_scope(content);
    if (scope && scope->grouped &&
        (scope->scope == ContentScope::Self || scope->scope == ContentScope::Family)) {
      federation::audience::AudienceNodes audience;
      try {
        if (!options.directory) throw base::Error("no directory is wired to resolve it");
        audience = federation::audience::resolve_audience_nodes(
            *options.directory, scope->scope == ContentScope::Self ? "self" : "family",
            scope->group);
      } catch (const std::exception& e) {
        log::debug(kRuntimeTarget,
                   "swarm_runtime.converger: the cohort audience is unreadable \u2014 keeping the "
                   "content this tick (FenraEdge#802 review: never evict on an unread audience)",
                   {{"content_id", content}, {"error", e.what()}});
        emit({SwarmEvent::Kind::Holding, content, 0, {}, weighted});
        continue;
      }
      const auto* nodes = std::get_if<federation::audience::audience_nodes::Nodes>(&audience);
      // Within this branch content is reported but not evicted. An audience over the limit, or an
      // answer that lists no nodes, goes on to the general rule.
      if (nodes != nullptr && nodes->keys.size() <= kEnumeratedAudienceMax) {
        const bool own_claim =
            std::any_of(copies.begin(), copies.end(),
                        [&](const FountainHoldingClaim& c) { return c.peer_id == local_peer_id; });
        // Claims count whole here, without the backing weights. This node adds itself when it
        // holds the content but has no claim of its own recorded: two peers' claims plus its own
        // copy make 3, which satisfies an audience of 3 and asks for repair in one of 4.
        const std::uint32_t have =
            saturate_u32(copies.size() + (held_here != held.end() && !own_claim ? 1 : 0));
        const auto size = static_cast<std::uint32_t>(nodes->keys.size());
        if (have < size) {
          emit({SwarmEvent::Kind::RepairNeeded, content, 0, {}, have, size});
        } else {
          emit({SwarmEvent::Kind::Holding, content, 0, {}, have});
        }
        continue;
      }
    }
    // 7. The general rule.
    const std::uint64_t target = config.target_holders;
    // Integer division rounds the margin down: a target of 20 gives 20 + 3 = 23, while a target of
    // 5 gives 5 + 0 = 5. The 64-bit type keeps the product from overflowing.
    const std::uint64_t ceiling = target + kCeilingPercent * target / 100;
    // Both signs must agree: the sampled symbol is claimed by at least half the target, and the
    // weighted count is above the ceiling. For a target of 20 that means 10 peers with the symbol
    // and a count of 24, which takes 48 claims of backing 1.
    const bool over_replicated = multiplicity >= target / 2 && weighted > ceiling;
    // Among content of known weight only what lies strictly below the median goes: of 1, 2 and 3
    // just the first. A single item equals its own median and stays. Content without a weight is
    // not spared by this test.
    if (over_replicated && (!median || !weight || *weight < *median)) {
      tier_evict(content, corpus_kind_of(content), weighted);
      continue;
    }
    // Zero is reported as holding rather than as a need for repair. It arises when the claims have
    // gone since the ids were listed, and also from a single claim of backing 1, as one half
    // rounds down to 0.
    if (weighted == 0) {
      emit({SwarmEvent::Kind::Holding, content, 0, {}, 0});
    } else if (weighted < config.min_viable_holders) {
      // With a minimum of 3, five claims of backing 1 weigh 2 and ask for repair, while six weigh
      // 3 and do not.
      log::info(kRuntimeTarget, "swarm_runtime.converger: repair needed",
                {{"content_id", content},
                 {"observed_holders", static_cast<std::uint64_t>(weighted)},
                 {"min_viable", static_cast<std::uint64_t>(config.min_viable_holders)}});
      emit({SwarmEvent::Kind::RepairNeeded, content, 0, {}, weighted, config.min_viable_holders});
    } else {
      emit({SwarmEvent::Kind::Holding, content, 0, {}, weighted});
    }
  }
}

// The converger thread's loop, with the same waiting and locking as the publisher's. It reads the
// relief source anew at each tick, so a relief that arrives or expires takes effect without a
// set_config call.
void SwarmRuntime::State::run_converger() {
  std::unique_lock lock(mutex);
  std::uint64_t seen = generation;
  SwarmRuntimeConfig base = config;
  lock.unlock();
  // The relief source is foreign code, so it is called without the mutex; config() and set_config
  // stay usable meanwhile.
  SwarmRuntimeConfig effective = effective_config(base, options.mesh_config_relief);
  lock.lock();
  if (effective.converge_cadence <= std::chrono::nanoseconds::zero()) {
    log::error(kRuntimeTarget, "`period` must be non-zero.");
    return;
  }
  std::chrono::nanoseconds cadence = effective.converge_cadence;
  Clock::time_point next = Clock::now();  // the first tick is due at once
  for (;;) {
    changed.wait_until(lock, next, [&] { return shutdown || generation != seen; });
    if (shutdown) {
      log::info(kRuntimeTarget, "swarm_runtime.converger: shutdown");
      return;
    }
    if (generation != seen) {
      // Unlike the publisher, the wait is not rescheduled. If the cadence goes from 60 s to 10 s
      // at second 5, the tick at second 60 still comes first and the shorter period starts there.
      seen = generation;  // the new base applies from the next tick on
      continue;
    }
    base = config;
    // The tick runs unlocked and to completion; a shutdown or a new base meanwhile waits for it.
    lock.unlock();
    const SwarmRuntimeConfig now_effective = effective_config(base, options.mesh_config_relief);
    if (now_effective != effective) {
      log_effective_change(effective, now_effective);
      effective = now_effective;
    }
    if (effective.converge_cadence != cadence) {
      cadence = effective.converge_cadence;
      // Restarts the grid from this tick before the pass runs, so the catch-up below steps by the
      // new period from here.
      next = Clock::now() + cadence;
    }
    converge_tick(effective);
    lock.lock();
    const Clock::time_point now = Clock::now();
    // Missed ticks are skipped: the next one stays on the period's grid.
    while (next <= now) next += cadence;
  }
}

SwarmRuntime::SwarmRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<SwarmRuntime> SwarmRuntime::start(SwarmRuntimeConfig config,
                                                  std::shared_ptr<FountainHoldingsSource> holdings,
                                                  std::shared_ptr<ClaimTransport> transport,
                                                  CohortSource cohort, std::string local_peer_id,
                                                  SwarmEventSink events,
                                                  SwarmRuntimeOptions options) {
  // Comes before the state and the threads are made, so a refused configuration leaves nothing to
  // undo.
  check_config(config);
  auto state = std::make_shared<State>();
  state->config = config;
  state->holdings = std::move(holdings);
  state->transport = std::move(transport);
  state->cohort = std::move(cohort);
  state->local_peer_id = std::move(local_peer_id);
  state->events = std::move(events);
  state->options = std::move(options);
  // Built from state->options because `options` has been moved from by now. The gate shares the
  // handles and keeps directory and table alive with the state.
  state->gate = {state->options.directory, state->options.scope_address_table};
  const bool relief_armed = static_cast<bool>(state->options.mesh_config_relief);
  log::info(kRuntimeTarget,
            "swarm_runtime: config plane wired (FenraEdge#546) \u2014 set_config governs the "
            "running swarm; mesh-config relief shrinks the redundancy.* knobs when armed",
            {{"mesh_config_armed", relief_armed}, {"suppressed_prev", std::uint64_t{0}}});
  // The threads get a plain pointer, so they do not keep the state alive themselves; the
  // destructor joins them before the state goes. They must start last, since their first ticks are
  // due at once and read the members set above without a lock.
  State* raw = state.get();
  state->publisher = std::thread([raw] { raw->run_publisher(); });
  state->converger = std::thread([raw] { raw->run_converger(); });
  return std::shared_ptr<SwarmRuntime>(new SwarmRuntime(std::move(state)));
}

SwarmRuntime::~SwarmRuntime() { shutdown(); }

// Replaces the whole configuration, the relief's baseline included. The publisher takes up a new
// cadence as soon as it is waiting, the converger at its next tick.
void SwarmRuntime::set_config(const SwarmRuntimeConfig& config) {
  check_config(config);
  {
    std::lock_guard lock(state_->mutex);
    state_->config = config;
    ++state_->generation;
  }
  state_->changed.notify_all();
}

// Answers the configured baseline; the values the converger works with may be lower while a relief
// applies.
SwarmRuntimeConfig SwarmRuntime::config() const {
  std::lock_guard lock(state_->mutex);
  return state_->config;
}

// Waits for a pass in progress to finish, so it can take as long as that pass. A repeated call
// finds the threads already joined and returns.
void SwarmRuntime::shutdown() {
  {
    std::lock_guard lock(state_->mutex);
    state_->shutdown = true;
    ++state_->generation;
  }
  state_->changed.notify_all();
  for (std::thread* task : {&state_->publisher, &state_->converger}) {
    // A thread cannot join itself, so a task that calls this, for example from an event sink,
    // skips its own thread and stops when its pass returns to the loop.
    if (task->joinable() && task->get_id() != std::this_thread::get_id()) task->join();
  }
}

// None admits the claim. Public and community content, and content whose scope the holdings source
// cannot tell, pass here without a check of the audience.
HoldingVerdict SwarmRuntime::check_inbound_holding_claim(std::string_view claimant,
                                                         std::string_view content_id) {
  const std::optional<HoldingScope> scope = state_->holdings->content_scope(content_id);
  // Only a private group's holding is judged here: the claimant must be inside it.
  if (!scope || !scope->grouped ||
      (scope->scope != ContentScope::Self && scope->scope != ContentScope::Family)) {
    if (!state_->gate.scope_address_table) warn_unarmed_once();
    return std::nullopt;
  }
  // The claimant is given as both publisher and peer, so the question becomes whether it belongs
  // to the audience of its own content. This node's identity plays no part.
  HoldingVerdict verdict = holdings_gate(state_->gate, claimant, claimant, scope);
  if (verdict) {
    log::warn(kScopeTarget,
              "swarm_runtime: inbound holding claim REFUSED \u2014 the claimant is outside the "
              "content's cohort audience (FenraEdge#763): " +
                  verdict->text(),
              {{"claimant", claimant}, {"content_id", content_id}, {"reason", verdict->name()}});
  }
  return verdict;
}

// Keeps one claim per content and peer: a later one replaces the earlier, whatever their
// observation times, and restarts its age. No admission check is made here, so a claim from
// outside must pass admit_inbound_holding_claim first.
void SwarmRuntime::record_claim(FountainHoldingClaim claim) {
  std::unique_lock lock(state_->claims_mutex);
  // Both keys are copied out because the claim itself is moved into the entry below.
  const std::string content = claim.content_id;
  const std::string holder = claim.peer_id;
  state_->claims[content][holder] = ClaimEntry{std::move(claim), Clock::now(), 1};
}

// A snapshot, with content ids and the holders under each in ascending order. Claims past their
// lifetime still appear until they are pruned.
std::map<std::string, std::vector<std::string>> SwarmRuntime::claim_holders() const {
  std::shared_lock lock(state_->claims_mutex);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [content, holders] : state_->claims) {
    for (const auto& [holder, entry] : holders) out[content].push_back(holder);
  }
  return out;
}

std::size_t SwarmRuntime::prune_stale_claims(std::chrono::nanoseconds ttl) {
  return state_->prune(ttl);
}

void SwarmRuntime::publish_pass() { state_->publish_pass(); }

// Applies the current relief as the converger thread would, but leaves that thread's schedule and
// its record of the last effective configuration untouched.
void SwarmRuntime::converge_tick() {
  state_->converge_tick(effective_config(config(), state_->options.mesh_config_relief));
}

// Both values are read under one lock, so they belong to the same configuration even while
// set_config runs.
edge::SwarmRuntime::Timings SwarmRuntime::timings() const {
  std::lock_guard lock(state_->mutex);
  return {state_->config.publish_cadence, state_->config.converge_cadence};
}

// The Edge's form of check_inbound_holding_claim: none when admitted, else the short reason name,
// copied into a string of its own because the verdict ends with this call.
std::optional<std::string> SwarmRuntime::admit_inbound_holding_claim(std::string_view content_id,
                                                                     std::string_view claimant) {
  const HoldingVerdict verdict = check_inbound_holding_claim(claimant, content_id);
  if (!verdict) return std::nullopt;
  return std::string(verdict->name());
}

// Copies the Edge's claim into the runtime's own type field by field. The values are matched by
// position, so their order must follow the member order of FountainHoldingClaim.
void SwarmRuntime::store_holding_claim(const edge::HoldingClaim& claim) {
  record_claim({claim.peer_id, claim.content_id, claim.symbol_ids, claim.observed_at_unix_ms,
                claim.claim_version, claim.signature, claim.signature_ml_dsa_65,
                claim.pqc_key_id});
}

const std::string& SwarmRuntime::local_peer_id() const { return state_->local_peer_id; }

}  // namespace fenra::server::loops::swarm
