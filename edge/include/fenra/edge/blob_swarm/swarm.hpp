#pragma once

// Getting the bytes of a blob from the nodes that hold it.
//
// - fetch_blob_chunk: one chunk request to one holder and its wait.
// - route_holders: every holder of a blob gets a route before any chunk is asked for: the
//   federation address, or the scope-derived address inside the content's group. Scoped content
//   is never asked for on the federation address.
// - SwarmScheduler: a chunked blob fetched from several holders at once, one request per chunk,
//   steered towards the fastest holders, every chunk checked by the chunk sink on arrival.
// - SwarmChunkFetcher: one address of a blob at a time, tried holder after holder within an
//   attempt budget; the DAG pulls check what it answers.
//
// Threads: every call blocks its calling thread. The scheduler runs each outstanding chunk
// request on a thread of its own; a request that outlives its fetch posts into a channel
// nobody reads and ends at its deadline. A SwarmChunkFetcher may be asked from several threads
// at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/records/blob_refusals.hpp"
#include "fenra/records/content_bodies.hpp"
#include "fenra/records/scope.hpp"

namespace fenra::edge::blob_swarm {

struct BlobMeaning;
class BlobStorePolicy;

// ---- one chunk request ----

// A holder as the puller resolved it: its key id and, for scoped content, the 16-byte
// scope-derived destination at which it is reachable.
struct ChunkHolder {
  std::string key_id;
  std::optional<records::ScopeDiscriminator> derived_address;
};

// Asks the holder for one chunk of a blob and waits up to `timeout`: the bytes or the holder's
// miss (its reason's display name, "NotHeld", "Withdrawn", ...). Never retries. Throws
// EdgeError: the send's error; Config "fetch_blob_chunk channel closed before response" (a later
// request for the same chunk replaced this one's waiter); Config "fetch_blob_chunk timeout after
// {}". A holder with a derived address is asked scope-natively over the node's mesh transport
// (on the derived address, or on its identity-plane link when the path to it is relayed), with
// the texts "fetch_blob_chunk_scoped ..." and the scope-native send's errors; without a mesh
// transport it is refused with the scope-native Config error and nothing is sent.
ChunkOutcome fetch_blob_chunk(const Edge& edge, const ChunkHolder& holder,
                              const records::Digest32& blob, const records::Digest32& chunk,
                              std::chrono::milliseconds timeout);

// ---- routing ----

// The scope of a blob's content as routing sees it. Federation content has no group; every
// other kind names the group whose secret derives the holders' addresses.
struct ContentScope {
  enum class Kind : std::uint8_t { Federation, Public, SelfOnly, Family, Cohort };
  Kind kind = Kind::Federation;
  std::string group_id;   // all but Federation
  std::string cohort_id;  // Cohort
  bool operator==(const ContentScope&) const = default;
};
// "public" for Federation (and for a group at public scope), "self", "family", "cohort".
std::string_view content_scope_word(const ContentScope& scope) noexcept;

// The content scope of a meaning: Public meaning is federation content; a Scoped one is its
// principal as group at its kind, except that a self or family scope whose pointer names a
// community (non-empty community_key_id at a community_dek tier) is that community's cohort.
ContentScope content_scope_of(const BlobMeaning& meaning);

enum class ScopeRouteRefusalKind : std::uint8_t {
  Undeterminable,
  NoAddressTable,
  GroupNotInstalled,
  HolderNotInGroup,
  HolderSealedOut,
  PublicNotScoped,
};

// Why a holder was dropped, with the fields its text shows.
struct ScopeRouteRefusal {
  ScopeRouteRefusalKind kind = ScopeRouteRefusalKind::Undeterminable;
  std::string scope_kind;  // "self", "family", "cohort"
  std::string group;
  std::string holder;
  std::uint64_t current_epoch = 0;
  std::optional<std::uint64_t> previous_epoch;
  std::optional<std::uint64_t> next_epoch;
  std::uint64_t addressable_epoch = 0;  // HolderSealedOut
};
// "blob_scope_undeterminable", "blob_no_address_table", ...
std::string_view refusal_label(ScopeRouteRefusalKind kind) noexcept;
std::string refusal_text(const ScopeRouteRefusal& refusal);

struct HolderRoute {
  std::string holder_key_id;
  // The scope-derived destination in the content's group; none for the federation address.
  std::optional<records::ScopeDiscriminator> destination;
};

// One installed group of a scope address table, as a GroupNotInstalled drop explains it.
struct InstalledGroup {
  std::string kind;
  std::string group_id;
  std::uint64_t current_epoch = 0;
  std::uint64_t member_count = 0;
};

// The node's table of installed scope groups and their members' derived addresses. A node that
// holds one is scope-native. Thread-safe.
class ScopeAddressTable {
 public:
  virtual ~ScopeAddressTable() = default;
  // The holder's derived destination in the group of `scope` (looked up under
  // `scope_address_key`), or why there is none (GroupNotInstalled, HolderNotInGroup or
  // HolderSealedOut).
  virtual std::variant<records::ScopeDiscriminator, ScopeRouteRefusal> lookup(
      const ContentScope& scope, std::string_view scope_address_key,
      std::string_view holder_key_id) const = 0;
  virtual std::vector<InstalledGroup> installed_groups() const = 0;
};

// "cohort:" and the group for a cohort, the group otherwise.
std::string scope_address_key(const ContentScope& scope);

// One holder's route or refusal, by the rules of scope-native routing.
std::variant<HolderRoute, ScopeRouteRefusal> resolve_holder_route(
    const ScopeAddressTable* table, const std::optional<ContentScope>& scope,
    std::string_view holder_key_id);

// Routes every holder (a key id listed twice keeps one route); a dropped holder is counted
// under its label in `metrics.blob_route_refusals` and logged. Answers the routes, or the first
// refusal's text when no holder could be routed ("no holder could be routed for this scope"
// with no holders at all).
using RouteMap = std::map<std::string, HolderRoute, std::less<>>;
std::variant<RouteMap, std::string> route_holders(const ScopeAddressTable* table,
                                                  const std::optional<ContentScope>& scope,
                                                  const std::vector<std::string>& holders,
                                                  std::string_view blob_hex, EdgeMetrics& metrics);

// ---- the swarm fetch ----

struct SwarmSettings {
  std::chrono::milliseconds request_timeout{30'000};
  double rtt_ewma_alpha = 0.3;
  std::uint64_t endgame_threshold = 2;
  std::uint32_t max_in_flight_per_holder = 4;
  std::uint32_t dishonest_threshold = 1;
  std::uint32_t dispatch_error_strikes = 3;
};

// The store gate's pass verdict: store and announce, or hold without announcing.
enum class StoreDisposition : std::uint8_t { Store, LocalOnly };

struct ChunkVerdict {
  enum class Kind : std::uint8_t { Accepted, Mismatch, Failed };
  Kind kind = Kind::Accepted;
  std::string detail;
};

// Checks every arriving chunk; shared by the fetches of one caller.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual ChunkVerdict accept_chunk(const records::Digest32& blob, const records::Digest32& chunk,
                                    const std::vector<std::uint8_t>& bytes,
                                    StoreDisposition disposition) = 0;
  // Called once, after every chunk is accepted and before assembly; an error text or none.
  virtual std::optional<std::string> finalize(const records::Digest32& blob) = 0;
};

// Accepts bytes whose SHA-256 is the chunk digest; Mismatch (the expected digest in hex)
// otherwise.
class Sha256ChunkSink final : public ChunkSink {
 public:
  ChunkVerdict accept_chunk(const records::Digest32& blob, const records::Digest32& chunk,
                            const std::vector<std::uint8_t>& bytes,
                            StoreDisposition disposition) override;
  std::optional<std::string> finalize(const records::Digest32& blob) override;
};

class SwarmError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    NoHolders,
    ManifestFetchFailed,
    ChunkUnreachable,
    Substrate,
    StoreRefused,
    GoneFederationWide,
    InvalidManifest,
    ScopeRoutingFailed,
  };
  static SwarmError no_holders(const records::Digest32& blob);
  static SwarmError manifest_fetch_failed(const records::Digest32& blob, std::string error);
  static SwarmError chunk_unreachable(const records::Digest32& chunk,
                                      const records::Digest32& blob);
  static SwarmError substrate(std::string text);
  // "store gate refused blob {} on axis {}: {}", the refusal in its debug form.
  static SwarmError store_refused(const records::Digest32& blob,
                                  const records::StoreGateRefusal& refusal);
  static SwarmError gone_federation_wide(const records::Digest32& blob);
  static SwarmError invalid_manifest(const records::Digest32& blob, std::string reason);
  static SwarmError scope_routing_failed(const records::Digest32& blob, std::string reason);
  Kind kind() const noexcept { return kind_; }
  std::uint8_t axis() const noexcept { return axis_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  SwarmError(Kind kind, std::string text, std::uint8_t axis = 0, std::string reason = {})
      : Error(std::move(text)), kind_(kind), axis_(axis), reason_(std::move(reason)) {}
  Kind kind_;
  std::uint8_t axis_;
  std::string reason_;
};

struct ManifestEntry {
  records::Digest32 sha256{};
  std::uint64_t size = 0;
};

struct FetchedBlob {
  std::vector<std::uint8_t> bytes;
  StoreDisposition disposition = StoreDisposition::Store;
};

// A holder's standing within one fetch. Counters saturate.
struct HolderStats {
  std::optional<std::chrono::nanoseconds> ewma_rtt;
  std::uint32_t in_flight = 0;
  std::uint32_t dishonest = 0;
  std::uint32_t strikes = 0;
  bool excluded = false;
};

// The settings of a caller's fetches, shared read-only by them.
class SwarmScheduler {
 public:
  explicit SwarmScheduler(Edge edge, SwarmSettings settings = {},
                          std::shared_ptr<ChunkSink> sink = std::make_shared<Sha256ChunkSink>());
  // The scope address table routing consults; none on a node that is not scope-native.
  SwarmScheduler& with_scope_table(std::shared_ptr<const ScopeAddressTable> table);
  // Installs the store gate, replacing any earlier policy. Installing one is an operator
  // opt-in: without one every fetch stores what it gets (warned once per process).
  SwarmScheduler& with_store_policy(std::shared_ptr<const BlobStorePolicy> policy);
  const SwarmSettings& settings() const noexcept { return settings_; }
  const Edge& edge() const noexcept { return edge_; }
  const ScopeAddressTable* scope_table() const noexcept { return table_.get(); }
  const std::shared_ptr<const ScopeAddressTable>& scope_table_handle() const noexcept {
    return table_;
  }

  // Throws SwarmError.
  FetchedBlob fetch_blob(const records::Digest32& blob, const std::vector<ManifestEntry>& chunks,
                         std::uint64_t total_size, const std::vector<std::string>& holders) const;
  FetchedBlob fetch_blob_scoped(const records::Digest32& blob,
                                const std::vector<ManifestEntry>& chunks, std::uint64_t total_size,
                                const std::vector<std::string>& holders,
                                const BlobMeaning& meaning) const;

 private:
  FetchedBlob run(const records::Digest32& blob, const std::vector<ManifestEntry>& chunks,
                  std::uint64_t total_size, const std::vector<std::string>& holders,
                  const BlobMeaning* meaning) const;

  Edge edge_;
  SwarmSettings settings_;
  std::shared_ptr<ChunkSink> sink_;
  std::shared_ptr<const ScopeAddressTable> table_;
  std::shared_ptr<const BlobStorePolicy> policy_;
};

// Folds one round-trip sample into a holder's moving average.
void add_rtt_sample(HolderStats& stats, std::chrono::nanoseconds sample, double alpha);
// The eligible holder to ask next (not excluded, below `cap` in flight; unsampled first, then
// the lowest average; ties to the first in table order), or none.
const std::string* choose_holder(const std::map<std::string, HolderStats, std::less<>>& table,
                                 std::uint32_t cap);

// ---- one address at a time ----

class SwarmChunkFetcher {
 public:
  SwarmChunkFetcher(const SwarmScheduler& scheduler, const BlobMeaning& meaning,
                    std::vector<std::string> holders, const records::Digest32& blob,
                    std::uint64_t per_holder_cap);
  const std::vector<std::string>& holders() const noexcept { return holders_; }
  // The bytes the first successful holder sent for `address` (unchecked), or an error text.
  std::variant<std::vector<std::uint8_t>, std::string> fetch_chunk(
      const records::Digest32& address);
  // A copy of one holder's standing (for the pull's diagnostics and tests).
  std::optional<HolderStats> holder_stats(std::string_view holder) const;
  // Whether the holders were routed and no holder could be given an address in the content's
  // group: every fetch of this fetcher then failed before asking anyone.
  bool unroutable() const noexcept;

 private:
  Edge edge_;
  SwarmSettings settings_;
  std::shared_ptr<const ScopeAddressTable> table_;
  std::optional<ContentScope> scope_;
  std::vector<std::string> holders_;
  records::Digest32 blob_{};
  std::string blob_hex_;
  std::uint32_t cap_;
  std::once_flag routed_;
  std::variant<RouteMap, std::string> routes_;  // written once under routed_
  std::atomic<bool> routed_done_{false};        // set once routes_ is written
  mutable std::mutex mutex_;
  std::map<std::string, HolderStats, std::less<>> stats_;  // guarded by mutex_
};

}  // namespace fenra::edge::blob_swarm
