/*
 * Fetches the chunks of a blob from several holders in parallel and joins them in manifest order.
 * Each holder is first resolved to a route, either a derived address or its plain key id, and a
 * holder without a route is dropped. SwarmScheduler::run drives a whole fetch from the calling
 * thread: detached request threads post outcomes into a bounded channel, and the loop alone
 * touches the queue, holder stats and received bytes. SwarmChunkFetcher serves one address per
 * call with the same routing, holder choice and request helper, and guards its shared stats with a
 * mutex.
 */
#include "fenra/edge/blob_swarm/swarm.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <set>
#include <thread>

#include "blob_swarm/scoped_fetch.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/blob_swarm/meaning.hpp"
#include "fenra/edge/blob_swarm/store_gate.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/sends.hpp"

namespace fenra::edge::blob_swarm {

namespace log = base::log;
using records::Digest32;

namespace {

constexpr std::string_view kTarget = "fenra_edge::blob_swarm";
using Clock = std::chrono::steady_clock;

// Counters stop at the ends of their range instead of wrapping: a wrapped strike count would fall
// back to 0 and bring a holder below its threshold again, and a wrapped in_flight would make an
// idle holder look full.
std::uint32_t saturating_inc(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}
std::uint32_t saturating_dec(std::uint32_t value) { return value == 0 ? 0 : value - 1; }

// Time from sent_at to the moment of the call, never negative. Callers take it when they process
// an answer, so the sample also covers any wait between arrival and processing.
std::chrono::nanoseconds since(Clock::time_point sent_at) {
  const auto elapsed = Clock::now() - sent_at;
  return elapsed.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)
                             : std::chrono::nanoseconds(0);
}

// Miss reasons arrive as text, so the code that judges them looks for a marker word anywhere in
// the string. The match is case-sensitive.
bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

// ---- one chunk request ----

ChunkOutcome fetch_blob_chunk(const Edge& edge, const ChunkHolder& holder, const Digest32& blob,
                              const Digest32& chunk, std::chrono::milliseconds timeout) {
  // A scoped holder is asked only on its scope-derived destination or its identity-plane link,
  // never on the federation endpoint: that would re-collapse the context the address exists to
  // separate.
  if (holder.derived_address) return fetch_blob_chunk_scoped(edge, holder, blob, chunk, timeout);
  const ChunkKey key{blob, chunk};
  OneShot<ChunkOutcome> waiter;
  // The waiter is registered before the send, so an answer that comes back at once already finds
  // it.
  edge.register_chunk_waiter(key, waiter);
  try {
    send_typed_ephemeral(edge, holder.key_id,
                         records::BlobChunkFetch{blob, chunk, std::nullopt, std::nullopt},
                         std::nullopt);
  } catch (...) {
    // A failed send will get no answer, so the registration is withdrawn and closed before the
    // exception goes on. Left in place, it would still hold this (blob, chunk) key for a request
    // nobody waits on. The result is tested because the waiter may no longer be registered.
    if (auto registered = edge.take_chunk_waiter(key)) registered->close();
    throw;
  }
  return await_chunk_answer(edge, key, waiter, timeout, "fetch_blob_chunk");
}

// ---- routing ----

std::string_view content_scope_word(const ContentScope& scope) noexcept {
  // Federation and Public share the word "public", so the word alone can't tell them apart. Code
  // that routes must look at the kind, as resolve_holder_route does.
  switch (scope.kind) {
    case ContentScope::Kind::SelfOnly:
      return "self";
    case ContentScope::Kind::Family:
      return "family";
    case ContentScope::Kind::Cohort:
      return "cohort";
    case ContentScope::Kind::Federation:
    case ContentScope::Kind::Public:
      break;
  }
  return "public";
}

// Translates a blob's meaning into the scope that routing understands. Public chunk scope gives a
// default ContentScope; otherwise the group is the scope's principal, unless the community-key
// rule further down replaces it.
ContentScope content_scope_of(const BlobMeaning& meaning) {
  if (meaning.scope.kind == ChunkScope::Kind::Public) return {};
  ContentScope scope;
  scope.group_id = meaning.scope.principal;
  switch (meaning.scope.scope.kind) {
    case records::CohortScope::Kind::Public:
      scope.kind = ContentScope::Kind::Public;
      break;
    case records::CohortScope::Kind::SelfOnly:
      scope.kind = ContentScope::Kind::SelfOnly;
      break;
    case records::CohortScope::Kind::Family:
      scope.kind = ContentScope::Kind::Family;
      break;
    case records::CohortScope::Kind::Cohort:
      scope.kind = ContentScope::Kind::Cohort;
      scope.cohort_id = meaning.scope.scope.cohort_id;
      break;
  }
  // Self or family content sealed under a community's key lives in that community's group.
  const auto& pointer = meaning.pointer;
  // All conditions must hold, and content that is already Cohort keeps its own group. For example,
  // Family content of principal "fam1" whose pointer names community key "com7" at the
  // CommunityDek tier becomes Cohort with group and cohort both "com7", so its members are looked
  // up under "cohort:com7" and not under "fam1".
  if ((scope.kind == ContentScope::Kind::SelfOnly || scope.kind == ContentScope::Kind::Family) &&
      pointer && !pointer->community_key_id.empty() &&
      pointer_tier(*pointer) == federation::CryptoTier::CommunityDek) {
    scope.kind = ContentScope::Kind::Cohort;
    scope.group_id = pointer->community_key_id;
    scope.cohort_id = pointer->community_key_id;
  }
  return scope;
}

// Short fixed names for refusals, used both as the metric label in route_holders and as the logged
// reason. Changing one changes the metric series that is counted.
std::string_view refusal_label(ScopeRouteRefusalKind kind) noexcept {
  switch (kind) {
    case ScopeRouteRefusalKind::Undeterminable:
      return "blob_scope_undeterminable";
    case ScopeRouteRefusalKind::NoAddressTable:
      return "blob_no_address_table";
    case ScopeRouteRefusalKind::GroupNotInstalled:
      return "blob_group_not_installed";
    case ScopeRouteRefusalKind::HolderNotInGroup:
      return "blob_holder_not_in_group";
    case ScopeRouteRefusalKind::HolderSealedOut:
      return "blob_holder_sealed_out";
    case ScopeRouteRefusalKind::PublicNotScoped:
      break;
  }
  return "blob_public_is_not_scoped";
}

std::string refusal_text(const ScopeRouteRefusal& r) {
  // Writes an optional epoch as "Some(7)" or "None", so an absent epoch can't be mistaken for
  // epoch 0.
  const auto epoch = [](const std::optional<std::uint64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
  };
  switch (r.kind) {
    case ScopeRouteRefusalKind::Undeterminable:
      return "blob scope routing: content scope is UNDETERMINABLE and this node is scope-native "
             "— refusing to fall back to the federation address (FenraEdge#499). Wire "
             "BlobChunkSource::chunk_scope to report the blob's scope; a None answer is never "
             "read as Public.";
    case ScopeRouteRefusalKind::NoAddressTable:
      return "blob scope routing: content is scoped to '" + r.scope_kind + "' group '" + r.group +
             "' but NO scope address table is installed — no derived address exists, and the "
             "federation address is not an acceptable substitute (FenraEdge#499)";
    case ScopeRouteRefusalKind::GroupNotInstalled:
      return "blob scope routing: '" + r.scope_kind + "' group '" + r.group +
             "' is NOT INSTALLED in the scope address table — no epoch exists to address any "
             "holder at; the host's scope lifecycle has not installed this group (FenraEdge#640)";
    case ScopeRouteRefusalKind::HolderNotInGroup:
      return "blob scope routing: holder '" + r.holder + "' is NOT A MEMBER of '" + r.scope_kind +
             "' group '" + r.group +
             "' at any live epoch (current=" + std::to_string(r.current_epoch) +
             ", previous=" + epoch(r.previous_epoch) + ", next=" + epoch(r.next_epoch) +
             ") — this holder cannot be asked for this blob (FenraEdge#499/#640)";
    case ScopeRouteRefusalKind::HolderSealedOut:
      return "blob scope routing: holder '" + r.holder + "' was SEALED OUT of '" + r.scope_kind +
             "' group '" + r.group + "' — addressable at epoch " +
             std::to_string(r.addressable_epoch) +
             ", which the rotation sealed before it re-keyed (current epoch " +
             std::to_string(r.current_epoch) +
             "); readmission needs a fresh install at the live epoch (FenraEdge#640)";
    case ScopeRouteRefusalKind::PublicNotScoped:
      break;
  }
  return "blob scope routing: content declared group '" + r.group +
         "' at Public scope — a derived per-member address is not a discovery address; public "
         "content must be declared ContentScope::Federation (FenraEdge#499)";
}

// The key under which the address table files a group. Cohort groups carry a prefix, so a cohort
// and a self or family group with the same id stay apart: id "g1" gives "cohort:g1" for a cohort
// and plain "g1" for the others.
std::string scope_address_key(const ContentScope& scope) {
  if (scope.kind == ContentScope::Kind::Cohort) return "cohort:" + scope.group_id;
  return scope.group_id;
}

namespace {
// Builds a refusal decided before any table lookup. The epoch fields keep their defaults, since no
// epoch has been consulted at that point.
ScopeRouteRefusal refusal_of(ScopeRouteRefusalKind kind, std::string scope_kind, std::string group,
                             std::string holder) {
  ScopeRouteRefusal refusal;
  refusal.kind = kind;
  refusal.scope_kind = std::move(scope_kind);
  refusal.group = std::move(group);
  refusal.holder = std::move(holder);
  return refusal;
}
}  // namespace

// Decides how one holder may be addressed. A route without a destination means the holder's plain
// key id; one with a destination means a derived address. Once a scope is known to be narrower
// than federation, each way out is a derived destination or a refusal, never the plain route.
std::variant<HolderRoute, ScopeRouteRefusal> resolve_holder_route(
    const ScopeAddressTable* table, const std::optional<ContentScope>& scope,
    std::string_view holder_key_id) {
  const std::string holder(holder_key_id);
  if (!scope) {
    // An unknown scope is acceptable only on a node without an address table. With a table
    // installed, a plain route could carry scoped content outside its scope, so the holder is
    // refused.
    if (table) return refusal_of(ScopeRouteRefusalKind::Undeterminable, {}, {}, holder);
    return HolderRoute{holder, std::nullopt};
  }
  if (scope->kind == ContentScope::Kind::Federation) return HolderRoute{holder, std::nullopt};
  const std::string kind(content_scope_word(*scope));
  // Tested before the table, so Public content gets the same refusal whether or not a table is
  // installed.
  if (scope->kind == ContentScope::Kind::Public) {
    return refusal_of(ScopeRouteRefusalKind::PublicNotScoped, kind, scope->group_id, holder);
  }
  if (!table) {
    return refusal_of(ScopeRouteRefusalKind::NoAddressTable, kind, scope->group_id, holder);
  }
  auto found = table->lookup(*scope, scope_address_key(*scope), holder);
  if (auto* destination = std::get_if<records::ScopeDiscriminator>(&found)) {
    return HolderRoute{holder, *destination};
  }
  // The table's refusal keeps its own kind and epochs, which refusal_text prints. The scope word,
  // group and holder are overwritten with the values asked for, so the message names the content's
  // group id and not the prefixed lookup key.
  ScopeRouteRefusal refusal = std::get<ScopeRouteRefusal>(std::move(found));
  refusal.scope_kind = kind;
  refusal.group = scope->group_id;
  refusal.holder = holder;
  return refusal;
}

std::variant<RouteMap, std::string> route_holders(const ScopeAddressTable* table,
                                                  const std::optional<ContentScope>& scope,
                                                  const std::vector<std::string>& holders,
                                                  std::string_view blob_hex, EdgeMetrics& metrics) {
  // Partial success counts as success. With holders a, b and c where only b is refused, the result
  // holds routes for a and c, and b costs one metric count and one warning. Only when nobody is
  // routed does the caller get a string: the first refusal's text, or the generic sentence if the
  // holder list was empty.
  RouteMap routes;
  std::optional<std::string> first_refusal;
  for (const std::string& holder : holders) {
    auto routed = resolve_holder_route(table, scope, holder);
    if (auto* route = std::get_if<HolderRoute>(&routed)) {
      routes[holder] = std::move(*route);
      continue;
    }
    const ScopeRouteRefusal& refusal = std::get<ScopeRouteRefusal>(routed);
    const std::string_view label = refusal_label(refusal.kind);
    metrics.blob_route_refusals.add(label);
    std::string groups = "[";
    // The installed groups are listed only when the wanted group is absent, so the log shows what
    // the table does hold, for example ["family/fam1@3(2 members)"] for epoch 3. For other
    // refusals the list stays "[]".
    if (refusal.kind == ScopeRouteRefusalKind::GroupNotInstalled && table) {
      bool first = true;
      for (const InstalledGroup& group : table->installed_groups()) {
        if (!first) groups += ", ";
        first = false;
        groups += "\"" + group.kind + "/" + group.group_id + "@" +
                  std::to_string(group.current_epoch) + "(" + std::to_string(group.member_count) +
                  " members)\"";
      }
    }
    groups += "]";
    const std::string text = refusal_text(refusal);
    log::warn(kTarget,
              "blob holder DROPPED from the swarm candidate set — no address for this content's "
              "scope. NOT retried at the federation address: " +
                  text,
              {{"blob_sha", blob_hex},
               {"holder", holder},
               {"reason", label},
               {"installed_groups", groups}});
    if (!first_refusal) first_refusal = text;
  }
  if (!routes.empty()) return routes;
  return first_refusal.value_or("no holder could be routed for this scope");
}

// ---- the swarm fetch ----

ChunkVerdict Sha256ChunkSink::accept_chunk(const Digest32&, const Digest32& chunk,
                                           const std::vector<std::uint8_t>& bytes,
                                           StoreDisposition) {
  // Accepts a chunk only if its SHA-256 equals the digest it was asked by. The sink keeps no bytes
  // and ignores the store disposition, which leaves finalize with nothing to complete.
  if (crypto::sha256(bytes) == chunk) return {};
  return {ChunkVerdict::Kind::Mismatch, hex32(chunk)};
}

std::optional<std::string> Sha256ChunkSink::finalize(const Digest32&) { return std::nullopt; }

SwarmError SwarmError::no_holders(const Digest32& blob) {
  return {Kind::NoHolders, "no holders registered for blob " + hex32(blob)};
}
SwarmError SwarmError::manifest_fetch_failed(const Digest32& blob, std::string error) {
  return {Kind::ManifestFetchFailed, "manifest fetch failed for blob " + hex32(blob) + ": " + error};
}
SwarmError SwarmError::chunk_unreachable(const Digest32& chunk, const Digest32& blob) {
  return {Kind::ChunkUnreachable,
          "no holders left for chunk " + hex32(chunk) + " (blob " + hex32(blob) + ")"};
}
SwarmError SwarmError::substrate(std::string text) {
  return {Kind::Substrate, "substrate error during chunk verify-and-store: " + text};
}
// Axis and reason are stored as fields besides being part of the text, so a caller can branch on
// them without parsing the message.
SwarmError SwarmError::store_refused(const Digest32& blob,
                                     const records::StoreGateRefusal& refusal) {
  const std::uint8_t axis = refusal.axis();
  std::string reason = refusal.debug_text();
  std::string text =
      "store gate refused blob " + hex32(blob) + " on axis " + std::to_string(axis) + ": " + reason;
  return {Kind::StoreRefused, std::move(text), axis, std::move(reason)};
}
SwarmError SwarmError::gone_federation_wide(const Digest32& blob) {
  return {Kind::GoneFederationWide,
          "blob " + hex32(blob) + " withdrawn or revoked federation-wide"};
}
SwarmError SwarmError::invalid_manifest(const Digest32& blob, std::string reason) {
  return {Kind::InvalidManifest, "invalid manifest for blob " + hex32(blob) + ": " + reason};
}
SwarmError SwarmError::scope_routing_failed(const Digest32& blob, std::string reason) {
  return {Kind::ScopeRoutingFailed,
          "scope routing failed for every holder of blob " + hex32(blob) + ": " + reason};
}

// Exponentially weighted average of round-trip times. The first sample is taken as it is; later
// ones are blended. With alpha 0.25, an average of 100 ms and a sample of 200 ms, the result is
// 0.25 * 200 + 0.75 * 100 = 125 ms. Adding 0.5 before the cast rounds to the nearest nanosecond,
// as the cast itself truncates.
void add_rtt_sample(HolderStats& stats, std::chrono::nanoseconds sample, double alpha) {
  const double seconds = static_cast<double>(sample.count()) / 1e9;
  double average = seconds;
  if (stats.ewma_rtt) {
    const double old = static_cast<double>(stats.ewma_rtt->count()) / 1e9;
    average = alpha * seconds + (1.0 - alpha) * old;
  }
  stats.ewma_rtt = std::chrono::nanoseconds(static_cast<std::int64_t>(average * 1e9 + 0.5));
}

// Picks the holder to ask next: not excluded, below the cap, and fastest by average. A holder
// without a sample beats any sampled one, so each gets measured early. With a at 80 ms, b
// unsampled and c at 20 ms, b wins. Equal averages go to the lower key, because only a strictly
// smaller one replaces the best. The result points at a key inside the table and is null when
// nobody qualifies.
const std::string* choose_holder(const std::map<std::string, HolderStats, std::less<>>& table,
                                 std::uint32_t cap) {
  const std::string* best = nullptr;
  const HolderStats* best_stats = nullptr;
  for (const auto& [key, stats] : table) {
    if (stats.excluded || stats.in_flight >= cap) continue;
    if (!best_stats) {
      best = &key;
      best_stats = &stats;
      continue;
    }
    if (!best_stats->ewma_rtt) continue;  // an unsampled holder already wins
    if (!stats.ewma_rtt || *stats.ewma_rtt < *best_stats->ewma_rtt) {
      best = &key;
      best_stats = &stats;
    }
  }
  return best;
}

namespace {

// What a request thread posts back.
struct RequestOutcome {
  // Body carries bytes, Miss carries the holder's reason in text, and Error carries an exception
  // message in text. Both bytes and text stay empty when they don't apply.
  enum class Kind : std::uint8_t { Body, Miss, Error };
  std::string holder;
  Digest32 chunk{};
  Clock::time_point sent_at;
  Kind kind = Kind::Error;
  std::vector<std::uint8_t> bytes;
  std::string text;
};

// The bounded outcome channel of one fetch. Request threads wait for room; once the fetch has
// ended (closed) their outcomes are discarded.
class OutcomeChannel {
 public:
  static constexpr std::size_t kCapacity = 64;
  void post(RequestOutcome outcome) {
    std::unique_lock lock(mutex_);
    // The wait also ends on closed_. Without that, a thread blocked on a full channel would sleep
    // forever once the fetch had ended and nobody took items out any more.
    room_.wait(lock, [&] { return closed_ || items_.size() < kCapacity; });
    if (closed_) return;
    items_.push_back(std::move(outcome));
    ready_.notify_one();
  }
  RequestOutcome next() {
    std::unique_lock lock(mutex_);
    // Waits for an item only and does not look at closed_, so the caller must still have a request
    // out whose thread will post.
    ready_.wait(lock, [&] { return !items_.empty(); });
    RequestOutcome outcome = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return outcome;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      items_.clear();
    }
    // Wakes every waiting poster, not just one: each has to see closed_ and leave.
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<RequestOutcome> items_;  // guarded by mutex_
  bool closed_ = false;               // guarded by mutex_
};

// Runs one request to its end and reports it as a value. Standard exceptions become Error
// outcomes, because one that left the function of a detached request thread would terminate the
// process. The call blocks for the answer or the timeout, so run gives it a thread of its own,
// while SwarmChunkFetcher calls it directly.
RequestOutcome ask_holder(const Edge& edge, const HolderRoute& route, const Digest32& blob,
                          const Digest32& chunk, std::chrono::milliseconds timeout) {
  RequestOutcome outcome;
  outcome.holder = route.holder_key_id;
  outcome.chunk = chunk;
  outcome.sent_at = Clock::now();
  try {
    ChunkOutcome got =
        fetch_blob_chunk(edge, {route.holder_key_id, route.destination}, blob, chunk, timeout);
    if (got.kind == ChunkOutcome::Kind::Bytes) {
      outcome.kind = RequestOutcome::Kind::Body;
      outcome.bytes = std::move(got.bytes);
    } else {
      outcome.kind = RequestOutcome::Kind::Miss;
      outcome.text = std::move(got.miss);
    }
  } catch (const std::exception& e) {
    outcome.kind = RequestOutcome::Kind::Error;
    outcome.text = e.what();
  }
  return outcome;
}

}  // namespace

SwarmScheduler::SwarmScheduler(Edge edge, SwarmSettings settings, std::shared_ptr<ChunkSink> sink)
    : edge_(std::move(edge)), settings_(settings), sink_(std::move(sink)) {}

// The policy is optional. Without one, run skips the store gate and warns; with one, each fetch
// also has to bring a BlobMeaning.
SwarmScheduler& SwarmScheduler::with_store_policy(std::shared_ptr<const BlobStorePolicy> policy) {
  policy_ = std::move(policy);
  return *this;
}

// The table is optional too, but installing it changes what is accepted: a fetch without a meaning
// then has no known scope, and each of its holders is refused.
SwarmScheduler& SwarmScheduler::with_scope_table(std::shared_ptr<const ScopeAddressTable> table) {
  table_ = std::move(table);
  return *this;
}

// Fetch without a meaning. It can only succeed on a scheduler that has neither a store policy nor
// a scope table: the policy refuses a blob without a meaning, and the table makes its scope
// undeterminable.
FetchedBlob SwarmScheduler::fetch_blob(const Digest32& blob,
                                       const std::vector<ManifestEntry>& chunks,
                                       std::uint64_t total_size,
                                       const std::vector<std::string>& holders) const {
  return run(blob, chunks, total_size, holders, nullptr);
}

// Fetch with a meaning, which feeds both the store gate and the choice of addresses.
FetchedBlob SwarmScheduler::fetch_blob_scoped(const Digest32& blob,
                                              const std::vector<ManifestEntry>& chunks,
                                              std::uint64_t total_size,
                                              const std::vector<std::string>& holders,
                                              const BlobMeaning& meaning) const {
  return run(blob, chunks, total_size, holders, &meaning);
}

// The checks run from the gate to the manifest to routing, so a refused or inconsistent fetch
// sends nothing. After that, the calling thread owns all the fetch state and needs no lock;
// request threads reach it only through the channel.
FetchedBlob SwarmScheduler::run(const Digest32& blob, const std::vector<ManifestEntry>& chunks,
                                std::uint64_t total_size, const std::vector<std::string>& holders,
                                const BlobMeaning* meaning) const {
  // 1. The store gate.
  StoreDisposition disposition = StoreDisposition::Store;
  if (!policy_) {
    // Static, so the warning is shared by all schedulers in the process, and the atomic exchange
    // lets just one thread print it.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      log::warn(kTarget,
                "blob STORE gate UNARMED — no BlobStorePolicy is installed, so this node accepts "
                "whatever it fetches without checking provenance, audience or operator consent "
                "(FenraEdge#581). The three projection rules are not enforced on this node. "
                "Arming is an OPERATOR OPT-IN: install a policy via "
                "SwarmScheduler::with_store_policy. Warned once per process.");
    }
  } else if (!meaning) {
    log::warn(kTarget,
              "store gate REFUSED a fetch for a blob with no MEANING. Bytes do not describe "
              "themselves: what says what a blob is, is the signed attestation that references "
              "it, and without one there is no audience to be in or out of — guessing `public` "
              "is the one default this stack must never adopt. Call `fetch_blob_scoped` with the "
              "BlobMeaning projected from that row (`BlobMeaning::project`) instead of "
              "`fetch_blob` (FenraEdge#581/#586)",
              {{"blob", hex32(blob)}});
    throw SwarmError::store_refused(blob, records::StoreGateRefusal{});
  } else {
    // The gate sees the full holder list, before routing drops anyone. LocalOnly also passes; it
    // travels on as the disposition given to the sink with each chunk and returned in the
    // FetchedBlob.
    const StoreDecision decision = evaluate_store_gate(*policy_, *meaning, holders);
    if (!decision.passes()) throw SwarmError::store_refused(blob, decision.refusal);
    disposition = decision.kind == StoreDecision::Kind::LocalOnly ? StoreDisposition::LocalOnly
                                                                  : StoreDisposition::Store;
  }

  // 2. The manifest.
  if (chunks.empty()) throw SwarmError::invalid_manifest(blob, "manifest has zero chunks");
  // The sum stops at the maximum instead of wrapping, so oversized entries can't wrap round to
  // match a small total. For instance, a sum of 2^64 - 10 plus an entry of 20 would wrap to 10,
  // but here becomes 2^64 - 1. A chunk listed twice counts twice, since it fills two places in the
  // blob.
  std::uint64_t sum = 0;
  for (const ManifestEntry& entry : chunks) {
    sum = sum > std::numeric_limits<std::uint64_t>::max() - entry.size
              ? std::numeric_limits<std::uint64_t>::max()
              : sum + entry.size;
  }
  if (sum != total_size) {
    throw SwarmError::invalid_manifest(blob, "chunk sizes sum to " + std::to_string(sum) +
                                                 " but manifest total_size is " +
                                                 std::to_string(total_size));
  }
  // 3. Holders, 4. routing.
  if (holders.empty()) throw SwarmError::no_holders(blob);
  std::optional<ContentScope> scope;
  if (meaning) scope = content_scope_of(*meaning);
  auto routed = route_holders(table_.get(), scope, holders, hex32(blob), edge_.metrics());
  if (auto* failure = std::get_if<std::string>(&routed)) {
    throw SwarmError::scope_routing_failed(blob, *failure);
  }
  const RouteMap routes = std::get<RouteMap>(std::move(routed));
  std::map<std::string, HolderStats, std::less<>> table;
  // Stats are created only for routed holders. That keeps choose_holder from ever returning a
  // holder that send has no route for.
  for (const auto& [key, route] : routes) table[key];

  // 5. Set-up. The channel outlives the fetch: request threads still out when it ends post
  // into a closed channel.
  // The work is the manifest's distinct chunks: a chunk standing at several places is fetched
  // once and its bytes fill each of them at the finish.
  std::deque<Digest32> queue;
  {
    std::set<Digest32> listed;
    for (const ManifestEntry& entry : chunks)
      if (listed.insert(entry.sha256).second) queue.push_back(entry.sha256);
  }
  auto channel = std::make_shared<OutcomeChannel>();
  // Closes the channel on each way out, including the throws in the loop below, so request threads
  // still running can finish and drop their outcomes.
  struct CloseOnExit {
    std::shared_ptr<OutcomeChannel> channel;
    ~CloseOnExit() { channel->close(); }
  } close_on_exit{channel};
  // The (holder, chunk) pairs now being asked. This set, each holder's in_flight count and open
  // rise together in send and fall together when the outcome is taken from the channel.
  std::set<std::pair<std::string, Digest32>> in_flight;
  std::map<Digest32, std::vector<std::uint8_t>> received;
  std::uint64_t open = 0;

  const auto send = [&](const std::string& holder, const Digest32& chunk) {
    const auto route = routes.find(holder);
    if (route == routes.end()) {
      log::error(kTarget,
                 "swarm dispatch reached an UNROUTED holder — refusing to fall back to the "
                 "federation address (FenraEdge#499)",
                 {{"holder", holder}});
      return;
    }
    in_flight.insert({holder, chunk});
    HolderStats& stats = table[holder];
    stats.in_flight = saturating_inc(stats.in_flight);
    ++open;
    // The thread is detached and may outlive this call, so it captures copies of the edge, route,
    // digests and timeout, and shares ownership of the channel. A reference to a local or to the
    // scheduler could dangle.
    std::thread([edge = edge_, route = route->second, blob, chunk,
                 timeout = settings_.request_timeout, channel] {
      channel->post(ask_holder(edge, route, blob, chunk, timeout));
    }).detach();
  };

  // Each turn hands out as much work as the holders have room for, then waits for a single outcome
  // and judges it. That outcome may free a slot or put a chunk back, so the next turn starts with
  // dispatch again.
  for (;;) {
    // Dispatch.
    while (!queue.empty()) {
      const std::string* holder = choose_holder(table, settings_.max_in_flight_per_holder);
      // Everyone left is full or excluded. The remaining chunks stay queued until an outcome frees
      // a slot.
      if (!holder) break;
      const Digest32 chunk = queue.front();
      queue.pop_front();
      // The edge keeps one answer wait per (blob, chunk): a second request for a chunk still
      // open (the endgame may have asked it while it waited here) would close the first one's
      // wait. The open request puts the chunk back if it fails.
      const bool open_elsewhere =
          std::any_of(in_flight.begin(), in_flight.end(),
                      [&](const auto& pair) { return pair.second == chunk; });
      if (received.contains(chunk) || open_elsewhere) continue;
      send(*holder, chunk);
    }
    // Endgame: the last chunks are asked of a second holder too.
    const std::uint64_t pending = queue.size() + open;
    if (pending >= 1 && pending <= settings_.endgame_threshold) {
      for (const ManifestEntry& entry : chunks) {
        if (received.contains(entry.sha256)) continue;
        // The edge keeps one waiter per (blob, chunk): a duplicate of an open request would
        // close that request's wait and take its answer, so it is not sent.
        const bool open_elsewhere =
            std::any_of(in_flight.begin(), in_flight.end(),
                        [&](const auto& pair) { return pair.second == entry.sha256; });
        if (open_elsewhere) continue;
        for (const auto& [key, stats] : table) {
          if (stats.excluded || stats.in_flight >= settings_.max_in_flight_per_holder) continue;
          if (in_flight.contains({key, entry.sha256})) continue;
          send(key, entry.sha256);
          break;
        }
      }
    }
    // Done once nothing is asked and nothing waits to be.
    if (open == 0 && queue.empty()) break;
    // The next answer, timeout or failure of any request out.
    RequestOutcome outcome = channel->next();
    HolderStats& stats = table[outcome.holder];
    // Undoes the bookkeeping of send before the outcome is judged, because the unreachable test at
    // the end of the turn reads open and the holder's free slots.
    stats.in_flight = saturating_dec(stats.in_flight);
    if (open > 0) --open;
    in_flight.erase({outcome.holder, outcome.chunk});
    // Judge it: a body is checked against its digest and kept, a bad one counts against its
    // holder's honesty; a miss or an error strikes (or retires) the holder; a chunk not kept
    // goes back in the queue.
    bool duplicate = false;
    switch (outcome.kind) {
      case RequestOutcome::Kind::Body: {
        add_rtt_sample(stats, since(outcome.sent_at), settings_.rtt_ewma_alpha);
        if (received.contains(outcome.chunk)) {
          duplicate = true;
          break;
        }
        // The sink runs on the calling thread, one chunk at a time and in order of arrival, not in
        // manifest order.
        const ChunkVerdict verdict =
            sink_->accept_chunk(blob, outcome.chunk, outcome.bytes, disposition);
        if (verdict.kind == ChunkVerdict::Kind::Accepted) {
          received[outcome.chunk] = std::move(outcome.bytes);
          // A copy put back by a request that failed meanwhile is done with too.
          std::erase(queue, outcome.chunk);
        } else if (verdict.kind == ChunkVerdict::Kind::Mismatch) {
          // With a threshold of 2, the first bad body leaves the holder in play and the second
          // excludes it for the rest of this fetch. The chunk goes to the front of the queue, so
          // it is the next one dispatched, possibly to the same holder if that one is still the
          // best choice.
          stats.dishonest = saturating_inc(stats.dishonest);
          if (stats.dishonest >= settings_.dishonest_threshold) stats.excluded = true;
          queue.push_front(outcome.chunk);
        } else {
          // Any other verdict means the sink itself failed. Another holder would not help, so the
          // whole fetch ends.
          throw SwarmError::substrate(verdict.detail);
        }
        break;
      }
      case RequestOutcome::Kind::Miss:
        // One such answer ends the fetch for the whole blob; the other holders are not consulted,
        // and outcomes still to come are discarded.
        if (contains(outcome.text, "Withdrawn") || contains(outcome.text, "Revoked")) {
          throw SwarmError::gone_federation_wide(blob);
        }
        // These two reasons exclude the holder at once, without counting strikes. Any other miss
        // takes the strike path, and no miss adds a round-trip sample, so an unsampled holder
        // stays the first choice until it delivers, fails with an error or is retired.
        if (contains(outcome.text, "PolicyDenied") || contains(outcome.text, "DiskPressure")) {
          stats.excluded = true;
        } else {
          // A plain miss is a strike, as in the per-address fetch: a holder that keeps missing
          // is retired instead of being asked again without end.
          stats.strikes = saturating_inc(stats.strikes);
          if (stats.strikes >= settings_.dispatch_error_strikes) stats.excluded = true;
        }
        if (!received.contains(outcome.chunk)) queue.push_back(outcome.chunk);
        break;
      case RequestOutcome::Kind::Error:
        // An error is charged as a full timeout even if it came back quickly, so a failing holder
        // drops behind those that answer. With alpha 0.25, an average of 100 ms and a timeout of 5
        // s, the new average is 1.325 s.
        add_rtt_sample(stats, settings_.request_timeout, settings_.rtt_ewma_alpha);
        stats.strikes = saturating_inc(stats.strikes);
        if (stats.strikes >= settings_.dispatch_error_strikes) stats.excluded = true;
        if (stats.excluded) {
          log::warn(kTarget,
                    "swarm: holder retired for this fetch after repeated dispatch errors "
                    "(FenraEdge#616)",
                    {{"holder", outcome.holder},
                     {"strikes", static_cast<std::uint64_t>(stats.strikes)},
                     {"reason", outcome.text}});
        }
        if (!received.contains(outcome.chunk)) queue.push_back(outcome.chunk);
        break;
    }
    // A chunk still wanted with nothing out and no holder left to ask is unreachable.
    if (!duplicate && !queue.empty() && open == 0 &&
        !choose_holder(table, settings_.max_in_flight_per_holder)) {
      // Needs open to be zero, since a running request could still deliver the chunk or free a
      // slot. Only the chunk at the front is named, though others may be waiting behind it.
      throw SwarmError::chunk_unreachable(queue.front(), blob);
    }
  }

  // 7. Finish.
  if (std::optional<std::string> error = sink_->finalize(blob)) {
    // Finalize runs only after the loop has ended normally. Its failure has the same error kind as
    // a failed chunk store, and the prefix tells the two apart.
    throw SwarmError::substrate("finalize: " + *error);
  }
  FetchedBlob out;
  out.disposition = disposition;
  // The reservation is capped at 2^26 bytes (64 MiB), because total_size is only what the manifest
  // claims. A larger blob grows the vector while chunks are appended.
  out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total_size, 1u << 26)));
  // Walks the manifest and not the received map, so arrival order has no effect. A manifest of A,
  // B, A yields the bytes of A, B and A again, although A was fetched once.
  for (const ManifestEntry& entry : chunks) {
    const auto found = received.find(entry.sha256);
    if (found == received.end()) throw SwarmError::chunk_unreachable(entry.sha256, blob);
    out.bytes.insert(out.bytes.end(), found->second.begin(), found->second.end());
  }
  return out;
}

// ---- one address at a time ----

namespace {

// The scope a chunk fetcher routes by. With no scope address table installed, scoped content
// is asked for at each holder's federation address, as the whole-blob pull asks for it: the
// holder's serve gate hands it only to a requester in the content's audience, and the bytes
// are sealed for their readers either way.
std::optional<ContentScope> fetcher_route_scope(const SwarmScheduler& scheduler,
                                                const BlobMeaning& meaning) {
  // Returning no scope together with no table makes resolve_holder_route give the plain route.
  // Passing the real scope would have each holder refused with NoAddressTable, which is what run
  // does in the same situation.
  if (!scheduler.scope_table_handle() && meaning.scope.kind == ChunkScope::Kind::Scoped) {
    return std::nullopt;
  }
  return content_scope_of(meaning);
}

}  // namespace

// The cap is clamped to the range of the 32-bit counter it is compared with: 0 becomes 1, so a
// holder can be asked at all, and anything above 4294967295 becomes that value. Routing is put off
// until the first fetch_chunk, so at this point stats exist for each holder, routable or not.
SwarmChunkFetcher::SwarmChunkFetcher(const SwarmScheduler& scheduler, const BlobMeaning& meaning,
                                     std::vector<std::string> holders, const Digest32& blob,
                                     std::uint64_t per_holder_cap)
    : edge_(scheduler.edge()),
      settings_(scheduler.settings()),
      table_(scheduler.scope_table_handle()),
      scope_(fetcher_route_scope(scheduler, meaning)),
      holders_(std::move(holders)),
      blob_(blob),
      blob_hex_(hex32(blob)),
      cap_(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
          per_holder_cap, 1, std::numeric_limits<std::uint32_t>::max()))) {
  for (const std::string& holder : holders_) stats_[holder];
}

// Returns a copy taken under the lock, so the caller holds a snapshot that later fetches don't
// change. A holder the fetcher was not given yields nullopt.
std::optional<HolderStats> SwarmChunkFetcher::holder_stats(std::string_view holder) const {
  std::lock_guard lock(mutex_);
  const auto found = stats_.find(holder);
  if (found == stats_.end()) return std::nullopt;
  return found->second;
}

// Reads routes_ only after seeing the flag; the acquire here pairs with the release in
// fetch_chunk, so the variant is fully written by then. Before the first fetch_chunk has routed,
// the answer is false, even if routing is going to fail.
bool SwarmChunkFetcher::unroutable() const noexcept {
  return routed_done_.load(std::memory_order_acquire) && std::holds_alternative<std::string>(routes_);
}

// Fetches one chunk, trying holders in turn on the calling thread, and returns its bytes or a text
// saying why not. Concurrent calls share the holder stats, so a holder excluded in one call is
// skipped by the others.
std::variant<std::vector<std::uint8_t>, std::string> SwarmChunkFetcher::fetch_chunk(
    const Digest32& address) {
  // Routing happens once per fetcher, and callers that arrive meanwhile wait for it. Refusals are
  // therefore logged and counted once, and not per chunk, and routes_ can be read without the
  // mutex afterwards because nothing writes it again.
  std::call_once(routed_, [&] {
    routes_ = route_holders(table_.get(), scope_, holders_, blob_hex_, edge_.metrics());
    routed_done_.store(true, std::memory_order_release);
  });
  if (const auto* failure = std::get_if<std::string>(&routes_)) return *failure;
  const RouteMap& routes = std::get<RouteMap>(routes_);
  std::string last_error = "no holder accepted the request";
  // Bounds the tries of one call. With 3 routes and 2 strikes it is 3 * (2 + 1) = 9. Both factors
  // have a floor, so even a strike setting of 0 with a single route leaves 2 tries.
  const std::uint64_t budget = std::max<std::uint64_t>(1, routes.size()) *
                               (std::max<std::uint64_t>(1, settings_.dispatch_error_strikes) + 1);
  for (std::uint64_t attempt = 0; attempt < budget; ++attempt) {
    std::string holder;
    {
      // Choosing the holder and taking its slot happen under one lock; otherwise two callers could
      // both see the last free slot and exceed the cap. The key is copied out because it is used
      // after the lock is released.
      std::lock_guard lock(mutex_);
      const std::string* chosen = choose_holder(stats_, cap_);
      // Holders that are merely full count as unavailable too: the call returns at once instead of
      // waiting for a slot.
      if (!chosen) return "no holders left for " + hex32(address) + ": " + last_error;
      holder = *chosen;
      HolderStats& stats = stats_[holder];
      stats.in_flight = saturating_inc(stats.in_flight);
    }
    const auto route = routes.find(holder);
    // Stats cover every holder given to the constructor, so one that routing dropped can be picked
    // here. It gives its slot back and is excluded, which means it costs one try and is not picked
    // again.
    if (route == routes.end()) {
      std::lock_guard lock(mutex_);
      HolderStats& stats = stats_[holder];
      stats.in_flight = saturating_dec(stats.in_flight);
      stats.excluded = true;
      continue;
    }
    const auto sent_at = Clock::now();
    // Sent without the lock, so a slow holder doesn't block other callers for up to the whole
    // timeout.
    RequestOutcome outcome =
        ask_holder(edge_, route->second, blob_, address, settings_.request_timeout);
    // Held until the end of this try, so releasing the slot and recording the result become
    // visible to other callers together.
    std::lock_guard lock(mutex_);
    HolderStats& stats = stats_[holder];
    stats.in_flight = saturating_dec(stats.in_flight);
    switch (outcome.kind) {
      case RequestOutcome::Kind::Body:
        add_rtt_sample(stats, since(sent_at), settings_.rtt_ewma_alpha);
        return std::move(outcome.bytes);
      case RequestOutcome::Kind::Miss:
        if (contains(outcome.text, "PolicyDenied") || contains(outcome.text, "DiskPressure")) {
          stats.excluded = true;
        } else {
          stats.strikes = saturating_inc(stats.strikes);
          if (stats.strikes >= settings_.dispatch_error_strikes) stats.excluded = true;
        }
        // Ends this call without trying further holders. The holder's strike has already been
        // recorded above, so later calls see it.
        if (contains(outcome.text, "Withdrawn") || contains(outcome.text, "Revoked")) {
          return "withdrawn or revoked federation-wide: " + outcome.text;
        }
        last_error = holder + ": chunk miss " + outcome.text;
        break;
      case RequestOutcome::Kind::Error:
        add_rtt_sample(stats, settings_.request_timeout, settings_.rtt_ewma_alpha);
        stats.strikes = saturating_inc(stats.strikes);
        if (stats.strikes >= settings_.dispatch_error_strikes) stats.excluded = true;
        last_error = holder + ": " + outcome.text;
        break;
    }
  }
  // The budget is spent, so the most recent failure is reported, with the name of the holder it
  // came from.
  return last_error;
}

}  // namespace fenra::edge::blob_swarm
