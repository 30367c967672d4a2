// The swarm runtime: its claim forms, its claims register and its two tasks.

#include "swarm/swarm_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::swarm {

namespace json = base::json;
namespace log = base::log;
using Clock = std::chrono::steady_clock;

namespace {

// Writes the most significant byte first: 258 in 4 bytes gives 00 00 01 02. `bytes` may be at most
// 8, since a wider shift is undefined for a 64-bit value, and the high bytes of a value too large
// for `bytes` are dropped.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A JSON number that is a whole non-negative integer no larger than `max`.
std::optional<std::uint64_t> whole(const json::Value* value, std::uint64_t max) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const std::string& text = value->as_number().text;
  std::uint64_t out = 0;
  // Parses the number's original text, so large integers lose no precision by way of a double. The
  // whole text must be digits: "-1", "1.0" and "1e3" are refused, the last because parsing stops
  // at the "e". A value beyond 64 bits sets ec and is refused too.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || out > max) return std::nullopt;
  return out;
}

// The pointer leads into `object` and is valid only as long as that value lives unchanged.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 reads as 0; cast to unsigned, a negative count would become a huge
  // timestamp.
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(
      std::min<std::int64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

double seconds_of(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// The cadences must be positive because both tasks catch up with `while (next <= now) next +=
// cadence`, which would not end with a step of zero. start and set_config call this before they
// change anything, so a refused configuration leaves a running swarm as it was.
void check_config(const SwarmRuntimeConfig& config) {
  using Ns = std::chrono::nanoseconds;
  if (config.publish_cadence <= Ns::zero() || config.converge_cadence <= Ns::zero() ||
      config.claim_ttl <= Ns::zero()) {
    throw std::invalid_argument("swarm runtime durations must be non-zero");
  }
}

std::atomic<bool> g_unarmed_warned{false};

// The holdings gate of a node without a scope-address table: every held content is announced
// to every cohort peer, and the node says so once per process.
bool unarmed_gate_allows() {
  // exchange sets the flag and reads its old value in one step, so of several threads arriving
  // together only one logs the warning.
  if (!g_unarmed_warned.exchange(true)) {
    log::warn(kScopeTarget,
              "fountain holdings scope gate UNARMED \u2014 scope-native addressing is not "
              "installed, so this node rides the pre-#499 staged state: every held content is "
              "announced to every cohort peer, with no scope filter. This is the deliberate "
              "default; arming is an OPERATOR OPT-IN \u2014 install the MLS ScopeAddressTable via "
              "EdgeBuilder::scope_native_addressing (the FenraVerify#259 ScopePrivacyDeriver is "
              "shipped). Warned once per process.");
  }
  return true;
}

}  // namespace

// Symbol ids keep the order they are held in, unlike in canonical_bytes.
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
  // An empty string means the member is absent, and from_json leaves an absent member empty, so an
  // unsigned claim survives the round trip.
  if (!signature.empty()) body.push_back("signature", signature);
  if (!signature_ml_dsa_65.empty()) body.push_back("signature_ml_dsa_65", signature_ml_dsa_65);
  if (!pqc_key_id.empty()) body.push_back("pqc_key_id", pqc_key_id);
  return json::Value(std::move(body));
}

// Checks the form only and doesn't verify a signature. Members it doesn't know are ignored, while
// a required one that is missing or has the wrong type refuses the claim.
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
    // One id that isn't a whole number of at most 32 bits refuses the whole claim; it isn't
    // skipped.
    const auto id = whole(&s, std::numeric_limits<std::uint32_t>::max());
    if (!id) return std::nullopt;
    claim.symbol_ids.push_back(static_cast<std::uint32_t>(*id));
  }
  claim.observed_at_unix_ms = *observed;
  claim.claim_version = static_cast<std::uint32_t>(*version);
  // These three may be absent, but a member that is present must be a string.
  for (auto [key, slot] : {std::pair{"signature", &claim.signature},
                           std::pair{"signature_ml_dsa_65", &claim.signature_ml_dsa_65},
                           std::pair{"pqc_key_id", &claim.pqc_key_id}}) {
    if (const json::Value* v = value.find(key)) {
      if (!v->is_string()) return std::nullopt;
      *slot = v->as_string();
    }
  }
  return claim;
}

// The byte form of the claim without its signature members. Ids are sorted, so {7, 3} and {3, 7}
// give the same bytes; duplicates stay. The length before each text keeps "ab" + "c" apart from
// "a" + "bc". Peer "ab", content "c" and two ids take 10 + 9 + 8 + 8 + 8 + 4 = 47 bytes after the
// domain tag. A change to order or widths changes the bytes of every claim.
std::vector<std::uint8_t> FountainHoldingClaim::canonical_bytes() const {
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
  // Taken from the local steady clock on arrival, so a claim's age depends neither on the sender's
  // clock nor on wall-clock jumps.
  Clock::time_point recorded_at;
  std::uint8_t backing = 1;
};

// Shared by the two tasks and the callers of SwarmRuntime. `mutex` guards the configuration, the
// shutdown flag and the generation, and `claims_mutex` guards the register; neither is taken while
// the other is held. The members above them are set in start before the threads exist and are read
// without a lock afterwards.
struct SwarmRuntime::State {
  std::string local_peer_id;
  std::shared_ptr<FountainHoldingsSource> holdings;
  std::shared_ptr<ClaimTransport> transport;
  CohortSource cohort;
  SwarmEventSink events;
  SwarmRuntimeOptions options;

  // The configuration and the shutdown flag; each change bumps `generation` and wakes both
  // tasks.
  mutable std::mutex mutex;
  std::condition_variable changed;
  SwarmRuntimeConfig config;
  bool shutdown = false;
  std::uint64_t generation = 0;

  mutable std::shared_mutex claims_mutex;
  // Keyed by content_id and then by the holder's peer_id, so there is at most one claim per holder
  // and content.
  std::map<std::string, std::map<std::string, ClaimEntry>> claims;  // guarded by claims_mutex

  std::thread publisher;
  std::thread converger;

  void publish_pass();
  void run_publisher();
  void run_converger();
  std::size_t prune(std::chrono::nanoseconds ttl);
};

// Runs on the publisher's thread and also on that of whoever calls SwarmRuntime::publish_pass. The
// two can overlap, so the holdings source, the cohort, the transport and the event sink must bear
// concurrent calls. A failed listing ends the pass, while a failed send costs only that peer and
// content.
void SwarmRuntime::State::publish_pass() {
  std::vector<HeldContent> held;
  try {
    held = holdings->list();
  } catch (const std::exception& e) {
    log::warn(kRuntimeTarget, "swarm_runtime.publisher: tick failed", {{"error", e.what()}});
    return;
  }
  const std::vector<std::string> peers = cohort ? cohort() : std::vector<std::string>{};
  // One timestamp for the whole pass, so its claims carry the same observation time.
  const std::uint64_t observed = wall_clock_ms();
  for (const HeldContent& item : held) {
    FountainHoldingClaim claim;
    claim.peer_id = local_peer_id;
    claim.content_id = item.content_id;
    claim.symbol_ids = item.symbol_ids;
    claim.observed_at_unix_ms = observed;
    for (const std::string& peer : peers) {
      // The cohort may list this node itself, which needs no announcement.
      if (peer == local_peer_id) continue;
      if (!unarmed_gate_allows()) continue;
      std::vector<std::uint8_t> payload;
      if (!options.signer) {
        payload = claim.canonical_bytes();
      } else {
        // A differing key id is only logged; the envelope is still built.
        if (options.signer->key_id != local_peer_id) {
          log::debug(kRuntimeTarget, "swarm_runtime.publisher: signer key_id differs from local_peer_id",
                     {{"signer_key_id", options.signer->key_id}, {"local_peer_id", local_peer_id}});
        }
        try {
          // Built inside the peer loop because the envelope is addressed to its receiver.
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
      // Reports the size of the cohort, not the number of deliveries: the local peer, if listed,
      // and failed sends count too.
      events({SwarmEvent::Kind::Announced, item.content_id, static_cast<std::uint64_t>(peers.size())});
    }
  }
}

// Holds the mutex except while waiting and during a pass, so set_config and shutdown aren't
// blocked by a slow transport.
void SwarmRuntime::State::run_publisher() {
  std::unique_lock lock(mutex);
  std::chrono::nanoseconds cadence = config.publish_cadence;
  std::uint64_t seen = generation;
  Clock::time_point next = Clock::now();  // the first tick is due at once
  for (;;) {
    // The predicate is tested before sleeping, so a change made while the pass ran unlocked is
    // noticed here although its notification found nobody waiting.
    changed.wait_until(lock, next, [&] { return shutdown || generation != seen; });
    if (shutdown) {
      log::info(kRuntimeTarget, "swarm_runtime.publisher: shutdown");
      return;
    }
    if (generation != seen) {
      seen = generation;
      // A new cadence starts a new grid from now: going from 60 s to 5 s with 50 s left, the next
      // tick comes in 5 s. With the same cadence `next` stays put, so repeated set_config calls
      // can't keep pushing the tick back.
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
    // With a cadence of 10 s, a tick due at 100 whose pass ends at 125 moves `next` to 130; the
    // ticks at 110 and 120 are dropped.
    const Clock::time_point now = Clock::now();
    // Missed ticks are skipped: the next one stays on the period's grid.
    while (next <= now) next += cadence;
  }
}

std::size_t SwarmRuntime::State::prune(std::chrono::nanoseconds ttl) {
  const Clock::time_point now = Clock::now();
  std::size_t dropped = 0;
  std::unique_lock lock(claims_mutex);
  for (auto it = claims.begin(); it != claims.end();) {
    for (auto entry = it->second.begin(); entry != it->second.end();) {
      // `now` is read before the lock is held, so a claim recorded while this call waited can be
      // newer than `now`. It counts as age zero.
      const auto elapsed =
          entry->second.recorded_at > now ? Clock::duration::zero() : now - entry->second.recorded_at;
      // A claim exactly ttl old stays.
      if (elapsed > ttl) {
        entry = it->second.erase(entry);
        ++dropped;
      } else {
        ++entry;
      }
    }
    // Removes a content whose last holder went, so the outer map doesn't fill up with empty
    // entries.
    it = it->second.empty() ? claims.erase(it) : std::next(it);
  }
  return dropped;
}

// Follows the publisher's scheme, but a changed cadence doesn't move the tick already due. Going
// from 60 s to 5 s with 50 s left, that tick still comes after 50 s and the one after it 5 s
// later.
void SwarmRuntime::State::run_converger() {
  std::unique_lock lock(mutex);
  std::uint64_t seen = generation;
  std::chrono::nanoseconds cadence = config.converge_cadence;
  Clock::time_point next = Clock::now();
  for (;;) {
    changed.wait_until(lock, next, [&] { return shutdown || generation != seen; });
    if (shutdown) {
      log::info(kRuntimeTarget, "swarm_runtime.converger: shutdown");
      return;
    }
    if (generation != seen) {
      seen = generation;  // the new base applies from the next tick on
      continue;
    }
    // Copied under the lock, because set_config may replace the configuration while the work below
    // runs unlocked.
    const SwarmRuntimeConfig effective = config;
    if (effective.converge_cadence != cadence) {
      cadence = effective.converge_cadence;
      next = Clock::now() + cadence;
    }
    lock.unlock();
    if (const std::size_t dropped = prune(effective.claim_ttl); dropped != 0) {
      log::debug(kRuntimeTarget, "swarm_runtime.converger: pruned stale claims",
                 {{"dropped", static_cast<std::uint64_t>(dropped)}});
    }
    // The list itself is discarded; the call only brings a failing source into the log. Pruning
    // comes first and so doesn't depend on the source.
    try {
      (void)holdings->list();
    } catch (const std::exception& e) {
      log::warn(kRuntimeTarget, "swarm_runtime.converger: holdings list failed; skipping tick",
                {{"error", e.what()}});
    }
    lock.lock();
    const Clock::time_point now = Clock::now();
    while (next <= now) next += cadence;
  }
}

SwarmRuntime::SwarmRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Throws std::invalid_argument on a bad configuration before any thread exists.
std::shared_ptr<SwarmRuntime> SwarmRuntime::start(SwarmRuntimeConfig config,
                                                  std::shared_ptr<FountainHoldingsSource> holdings,
                                                  std::shared_ptr<ClaimTransport> transport,
                                                  CohortSource cohort, std::string local_peer_id,
                                                  SwarmEventSink events,
                                                  SwarmRuntimeOptions options) {
  check_config(config);
  auto state = std::make_shared<State>();
  state->config = config;
  state->holdings = std::move(holdings);
  state->transport = std::move(transport);
  state->cohort = std::move(cohort);
  state->local_peer_id = std::move(local_peer_id);
  state->events = std::move(events);
  state->options = std::move(options);
  // No mesh-config relief source is wired into this runtime.
  log::info(kRuntimeTarget,
            "swarm_runtime: config plane wired (FenraEdge#546) \u2014 set_config governs the "
            "running swarm; mesh-config relief shrinks the redundancy.* knobs when armed",
            {{"mesh_config_armed", false}, {"suppressed_prev", std::uint64_t{0}}});
  // The tasks hold a plain pointer, so the state must outlive them: the destructor calls shutdown,
  // which joins them, before state_ is released.
  State* raw = state.get();
  state->publisher = std::thread([raw] { raw->run_publisher(); });
  state->converger = std::thread([raw] { raw->run_converger(); });
  return std::shared_ptr<SwarmRuntime>(new SwarmRuntime(std::move(state)));
}

SwarmRuntime::~SwarmRuntime() { shutdown(); }

void SwarmRuntime::set_config(const SwarmRuntimeConfig& config) {
  check_config(config);
  {
    std::lock_guard lock(state_->mutex);
    state_->config = config;
    // Raised under the same lock as the new configuration, so a task that sees the new generation
    // also sees the new values.
    ++state_->generation;
  }
  state_->changed.notify_all();
}

SwarmRuntimeConfig SwarmRuntime::config() const {
  std::lock_guard lock(state_->mutex);
  return state_->config;
}

// May be called again, as the destructor does after an explicit call: a joined thread is no longer
// joinable. It waits for a pass under way.
void SwarmRuntime::shutdown() {
  {
    std::lock_guard lock(state_->mutex);
    state_->shutdown = true;
    ++state_->generation;
  }
  state_->changed.notify_all();
  for (std::thread* task : {&state_->publisher, &state_->converger}) {
    // A call from one of the tasks, say out of the event sink, must not join its own thread, which
    // could never finish.
    if (task->joinable() && task->get_id() != std::this_thread::get_id()) task->join();
  }
}

// Both arguments are ignored: inbound claims meet the same open gate as outgoing ones and share
// its single warning.
bool SwarmRuntime::check_inbound_holding_claim(std::string_view, std::string_view) {
  return unarmed_gate_allows();
}

// Replaces the holder's earlier claim for the content and restarts its age, so a peer that keeps
// announcing isn't pruned. The last to arrive wins, whatever its observed_at_unix_ms says.
void SwarmRuntime::record_claim(FountainHoldingClaim claim) {
  std::unique_lock lock(state_->claims_mutex);
  // The keys are copied first because the right side of the assignment below is evaluated before
  // the left, when `claim` has already been moved from.
  const std::string content = claim.content_id;
  const std::string holder = claim.peer_id;
  state_->claims[content][holder] = ClaimEntry{std::move(claim), Clock::now(), 1};
}

// Returns a copy made under the shared lock, with contents and holders in ascending order.
std::map<std::string, std::vector<std::string>> SwarmRuntime::claim_holders() const {
  std::shared_lock lock(state_->claims_mutex);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [content, holders] : state_->claims) {
    for (const auto& [holder, entry] : holders) out[content].push_back(holder);
  }
  return out;
}

// Prunes on the caller's thread with the caller's ttl, regardless of the configured claim_ttl, and
// returns the number of claims dropped.
std::size_t SwarmRuntime::prune_stale_claims(std::chrono::nanoseconds ttl) {
  return state_->prune(ttl);
}

void SwarmRuntime::publish_pass() { state_->publish_pass(); }

edge::SwarmRuntime::Timings SwarmRuntime::timings() const {
  std::lock_guard lock(state_->mutex);
  return {state_->config.publish_cadence, state_->config.converge_cadence};
}

// Needs no lock, since the id doesn't change after start.
const std::string& SwarmRuntime::local_peer_id() const { return state_->local_peer_id; }

}  // namespace fenra::server::swarm
