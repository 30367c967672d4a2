/*
 * Holds the in-memory store's small shared values and answers for the areas it does not keep. The
 * custody verifier, the key ids and the admission gate have a mutex each, apart from with_state,
 * through which the wire index is reached. The directory is built on first request, lives inside
 * the backend and is handed out on the backend's own reference count. Areas without storage here
 * mostly throw, while some return null or nullopt, so a caller has to know which answer it gets.
 * The wire index is written after the primary row and rechecked on lookup, so a stale entry gives
 * a miss instead of a wrong record.
 */
#include "fenra/store/memory/backend.hpp"

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/aggregation_tier.hpp"
#include "fenra/store/common/storage_budget_row.hpp"
#include "fenra/store/common/storage_summary.hpp"
#include "fenra/store/common/detection_events.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/store/common/wire_rebuild_marker.hpp"
#include "fenra/records/peer_quota_observation.hpp"
#include "fenra/store/common/fountain_decay.hpp"
#include "fenra/store/common/fountain_read.hpp"
#include "fenra/store/common/read_query/directory_pages.hpp"
#include "fenra/store/common/directory_base.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace log = base::log;

// The options come by value, so the members move out of a private copy. An empty clock falls back
// to base::Instant::now, which leaves clock_ with a callable either way. The walk depth passes its
// check before it is stored.
MemoryBackend::MemoryBackend(MemoryBackendOptions options)
    : custody_verifier_(std::move(options.custody_verifier)),
      node_key_id_(std::move(options.node_key_id)),
      self_key_id_(std::move(options.self_key_id)),
      withdraws_walk_depth_(store::checked_withdraws_walk_depth(options.withdraws_walk_depth)),
      clock_(options.clock ? std::move(options.clock) : &base::Instant::now) {}

// Hands out a shared pointer copied under the lock, so the caller can go on using the verifier
// after the lock is released.
std::shared_ptr<const records::AttestationRoots> MemoryBackend::custody_verifier() const {
  std::shared_lock read(custody_mutex_);
  return custody_verifier_;
}

// Returns a copy, because a reference would be read after the lock is gone. Nullopt means no id
// has been set.
std::optional<std::string> MemoryBackend::node_key_id() const {
  std::shared_lock read(node_key_id_mutex_);
  return node_key_id_;
}

// Can replace the id but not clear it: an empty key_id is stored as an empty string, not as
// nullopt. Compare set_self_key_id, which takes an optional.
void MemoryBackend::set_node_key_id(std::string_view key_id) const {
  // The text is copied before the lock and moved in whole: a writer cannot stop half-way, so
  // this lock is never left guarding a torn value.
  std::string copy(key_id);
  std::unique_lock write(node_key_id_mutex_);
  node_key_id_ = std::move(copy);
}

std::optional<std::string> MemoryBackend::self_key_id() const {
  std::shared_lock read(self_key_id_mutex_);
  return self_key_id_;
}

// Nullopt clears the id. The copy is made before the lock, so a failed allocation leaves the old
// value in place and the lock covers just a move.
void MemoryBackend::set_self_key_id(std::optional<std::string_view> key_id) const {
  std::optional<std::string> copy;
  if (key_id) copy.emplace(*key_id);
  std::unique_lock write(self_key_id_mutex_);
  self_key_id_ = std::move(copy);
}

// Defaulted here and not in the header: memory_directory.hpp is included above, so the type behind
// directory_ is complete where the members are destroyed.
MemoryBackend::~MemoryBackend() = default;

// The backend has to be owned by a shared_ptr, since directory() calls shared_from_this, which
// throws std::bad_weak_ptr on an object without such an owner.
std::shared_ptr<MemoryBackend> new_memory_backend() { return std::make_shared<MemoryBackend>(); }

// Concurrent first calls build one directory between them. If create throws, the once flag stays
// unset and the next call tries again. An owning pointer inside the directory would form a cycle
// with the backend, and neither would ever be freed.
std::shared_ptr<const federation::FederationDirectory> MemoryBackend::directory() const {
  std::call_once(directory_once_, [&] {
    // Not owning: the directory lives inside this backend; the handle given out owns it.
    std::shared_ptr<MemoryBackend> unowned(std::shared_ptr<void>(),
                                           const_cast<MemoryBackend*>(this));
    directory_ = MemoryDirectory::create(std::move(unowned));
  });
  // Aliasing constructor: the handle points at the directory but counts as a reference to the
  // backend. A caller that keeps just this handle therefore keeps both alive.
  return std::shared_ptr<const federation::FederationDirectory>(shared_from_this(),
                                                                directory_.get());
}

std::shared_ptr<const federation::BlobStorage> MemoryBackend::blob_storage() const {
  throw store::StoreError::backend("the memory store keeps no blob storage");
}

// Raises FederationError, where the neighbouring refusals raise StoreError.
std::vector<records::KeyRecord> MemoryBackend::list_canonical_servers() const {
  throw records::FederationError::unsupported("list_canonical_servers");
}

std::shared_ptr<federation::OutboundQueue> MemoryBackend::outbound_queue() const {
  throw store::StoreError::backend("the memory store keeps no outbound queue");
}

std::shared_ptr<store::AuditRows> MemoryBackend::audit_rows() const {
  throw store::StoreError::backend("the memory store keeps no audit chain");
}

// Null instead of a throw, unlike blob_storage and outbound_queue, so a caller must test the
// pointer before using it.
std::shared_ptr<const federation::StreamReceiptStore> MemoryBackend::stream_receipts() const {
  return nullptr;
}

namespace {

// Being noreturn, it lets the methods below that return a value end with this call and no return
// statement. The argument completes the sentence: "trace events" gives "the memory store keeps no
// trace events".
[[noreturn]] void not_kept(std::string_view what) {
  throw store::StoreError::backend("the memory store keeps no " + std::string(what));
}

}  // namespace

void MemoryBackend::put_fountain_content(const records::FountainManifestV1&,
                                         const std::vector<records::FountainSymbolV1>&) const {
  not_kept("fountain content");
}

std::optional<FountainRead> MemoryBackend::get_fountain_content(std::string_view,
                                                                std::string_view) const {
  not_kept("fountain content");
}

void MemoryBackend::put_aggregated_tier(const records::FountainManifestV1&,
                                        const std::vector<records::FountainSymbolV1>&,
                                        const records::AggregationMetaV1&, std::int64_t) const {
  not_kept("fountain content");
}

std::optional<records::AggregationRecordV1> MemoryBackend::get_aggregation(
    std::string_view) const {
  not_kept("fountain content");
}

std::vector<records::AggregationRecordV1> MemoryBackend::list_aggregations_at_level(
    std::int64_t, std::int64_t) const {
  not_kept("fountain content");
}

std::vector<FountainDecayCandidate> MemoryBackend::list_fountain_decay_candidates() const {
  not_kept("fountain content");
}

// Throws before looking at filter, cursor or limit, so an out-of-range limit gets this error and
// not the range refusal of the free functions in read_listings.hpp.
std::string MemoryBackend::list_federation_keys_json(
    const read_query::FederationKeyFilter&, const std::optional<read_query::FederationKeyCursor>&,
    std::int64_t) const {
  not_kept("read listings");
}

std::string MemoryBackend::list_revocations_json(
    const read_query::RevocationFilter&, const std::optional<read_query::RevocationCursor>&,
    std::int64_t) const {
  not_kept("read listings");
}

read_query::AttestationListPage MemoryBackend::list_attestations(
    const records::AttestationFilter&, const std::optional<records::AttestationCursor>&,
    std::int64_t, const read_query::CallerScope&) const {
  not_kept("read listings");
}

read_query::AttestationListPage MemoryBackend::query_attestations(
    const records::AttestationFilter&, const std::optional<records::AttestationCursor>&,
    std::int64_t, const read_query::CallerScope&) const {
  not_kept("read listings");
}

read_query::AttestationListPage MemoryBackend::list_attestations_for(
    std::string_view, const std::optional<records::AttestationCursor>&, std::int64_t,
    const read_query::CallerScope&) const {
  not_kept("read listings");
}

std::vector<std::string> MemoryBackend::list_local_holders(
    const std::array<std::uint8_t, 32>&) const {
  not_kept("blob storage");
}

// Raises BlobError, where list_local_holders raises StoreError, so a caller of both has two error
// types to expect.
std::array<std::uint8_t, 32> MemoryBackend::seal_commons_stream(std::string_view) const {
  throw federation::BlobError::backend("seal_stream not implemented for this backend");
}

std::int64_t MemoryBackend::put_installed_storage_budget(const InstalledStorageBudgetRow&) const {
  not_kept("storage budget");
}

StorageSummary MemoryBackend::storage_summary() const { not_kept("storage summary"); }

// Throws a plain base::Error, so a handler written for StoreError alone does not catch it.
StoreCounts MemoryBackend::count_keys_and_traces() const {
  throw base::Error("this node's engine keeps no relational store");
}

DetectionInsert MemoryBackend::insert_detection_event(const DetectionEventRow&) const {
  not_kept("detection events");
}

std::vector<DetectionEventRow> MemoryBackend::get_detection_events(
    const DetectionEventFilter&) const {
  not_kept("detection events");
}

// Throws instead of returning 0, which keeps "no such table" apart from a sweep that found nothing
// to remove.
std::uint64_t MemoryBackend::prune_announced_peers(const base::Instant&, std::uint64_t) const {
  not_kept("announced peers");
}

std::uint64_t MemoryBackend::delete_traces_older_than(const base::Instant&, std::uint64_t) const {
  not_kept("trace events");
}

std::optional<WireRebuildMarker> MemoryBackend::wire_rebuild_marker() const {
  return std::nullopt;
}

// The agent-service areas are kept by the relational stores only.
std::shared_ptr<graph::GraphStore> MemoryBackend::graph() const { return nullptr; }
std::shared_ptr<tasks::TaskStore> MemoryBackend::tasks() const { return nullptr; }
std::shared_ptr<tasks::ThoughtStore> MemoryBackend::thoughts() const { return nullptr; }
std::shared_ptr<telemetry::TelemetryRows> MemoryBackend::telemetry() const { return nullptr; }
std::shared_ptr<trace::TraceStore> MemoryBackend::trace() const { return nullptr; }
std::shared_ptr<trace::TraceRecords> MemoryBackend::trace_records() const { return nullptr; }
std::shared_ptr<trace::TraceAnalytics> MemoryBackend::trace_analytics() const { return nullptr; }

// Reads through peer_write_quota_ without a null test, so that member must be set before this is
// called.
std::optional<records::PeerQuotaObservation> MemoryBackend::peer_quota_observation() const {
  return peer_write_quota_->observation();
}

// Touches no rows: it sets the flag and returns 0. The release store lets a thread that reads the
// flag with acquire order also see what was written before this call.
std::int64_t MemoryBackend::resolve_minter_sentinel() const {
  minter_sentinel_resolved_.store(true, std::memory_order_release);
  return 0;
}

// The caller gets its own reference, so a check already running finishes on the gate it fetched
// even if install_admission_gate swaps in another.
std::shared_ptr<const federation::AdmissionGate> MemoryBackend::admission_gate() const {
  std::shared_lock read(admission_gate_mutex_);
  return admission_gate_;
}

// A null gate removes the current one. The assignment drops the old gate's reference while the
// write lock is held, so a gate's destructor must not call back into admission_gate().
void MemoryBackend::install_admission_gate(
    std::shared_ptr<const federation::AdmissionGate> gate) const {
  std::unique_lock write(admission_gate_mutex_);
  admission_gate_ = std::move(gate);
}

records::FederationError MemoryBackend::poisoned_error() {
  return records::FederationError::backend(
      "memory backend lock poisoned: an earlier operation failed while holding it, so the "
      "directory state may be half-written");
}

// Computes the hash through `entry` before taking the state, then points (kind, hash) at the
// record key. An entry for an earlier hash is not removed: if record A changes from h1 to h2, both
// lead to A until indexed_record_key recomputes h2 for a lookup of h1 and answers nullopt.
void MemoryBackend::upsert_signed_wire_index(std::string_view kind, std::string record_key,
                                             const WireIndexEntry& entry) const {
  try {
    std::optional<std::string> content_hash = entry(kind, record_key);
    // No hash means there is nothing to index, and existing entries stay as they are.
    if (!content_hash) return;
    with_state([&](MemoryState& state) {
      state.signed_wire_index.insert_or_assign(TextPair(kind, std::move(*content_hash)),
                                               std::move(record_key));
    });
  } catch (const base::Error& error) {
    // The primary row is already stored, so letting the error out would report a successful write
    // as failed. Exceptions not derived from base::Error still pass through.
    log::error(kLogTarget,
               "signed_wire_index update failed AFTER a durable primary write (#668): the row is "
               "stored but absent from incremental content-hash lookup until "
               "rebuild_signed_wire_index or the self-healing point read repairs it",
               {{"kind", kind}, {"record_key", record_key}, {"error", error.what()}});
  }
}

// Spells the record key through key_record_key, so that every caller files a key record under the
// same text.
void MemoryBackend::upsert_key_wire_index(std::string_view key_id,
                                          const WireIndexEntry& entry) const {
  upsert_signed_wire_index("Key", key_record_key(key_id), entry);
}

// Returns a record key only if the record it names still hashes to `content_hash`.
std::optional<std::string> MemoryBackend::indexed_record_key(std::string_view kind,
                                                             std::string_view content_hash,
                                                             const WireIndexEntry& entry) const {
  // The key is copied out under the lock, because the map entry may change once it is released.
  std::optional<std::string> record_key = with_state([&](const MemoryState& state) {
    auto found = state.signed_wire_index.find(std::pair(kind, content_hash));
    return found == state.signed_wire_index.end() ? std::nullopt
                                                  : std::optional<std::string>(found->second);
  });
  if (!record_key) return std::nullopt;
  const std::optional<std::string> recomputed = entry(kind, *record_key);
  // An empty `recomputed` also differs from the hash, so a record that no longer yields one counts
  // as a mismatch. The stale entry is left in the index and is checked again at the next lookup.
  if (recomputed != content_hash) {
    log::warn(kLogTarget, "signed_wire_index content-hash mismatch; self-healing (returning None)",
              {{"kind", kind},
               {"content_hash", content_hash},
               recomputed ? log::Field("recomputed", *recomputed) : log::Field("recomputed")});
    return std::nullopt;
  }
  return record_key;
}

// Builds the record key as compact JSON: key_id k1 gives {"key_id":"k1"}. The JSON writer does the
// escaping, so quotes in an id cannot break the text.
std::string key_record_key(std::string_view key_id) {
  base::json::Object object;
  object.push_back("key_id", base::json::Value(key_id));
  return base::json::write_compact(base::json::Value(std::move(object)));
}

}  // namespace fenra::store::memory
