#pragma once

// The one store a node runs on, seen from above the store: what every caller above it (the
// engine, the edge, the server, the Python surface) reaches the database through, without
// knowing which database it is. store::open reads the connection string once and returns the
// backend it names, as an embedded database picks its file-system layer at open; from then on
// nothing above the store asks which one it holds.
//
// The directory, the blob storage and the outbound queue are built once per backend, on first
// use, and shared by every caller; each handle a caller receives keeps the backend alive.
//
// Threads: every operation may be called from any thread at once (the stores' own rules: one
// writer behind a mutex, pooled readers or clients). Operations are synchronous; async callers
// reach them through the blocking pool.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/store/areas.hpp"

namespace fenra::base {
struct Instant;
}
namespace fenra::federation {
class AdmissionGate;
class BlobStorage;
class FederationDirectory;
class OutboundQueue;
class StreamReceiptStore;
}  // namespace fenra::federation
namespace fenra::records {
struct AggregationMetaV1;
struct AggregationRecordV1;
struct AttestationCursor;
struct AttestationFilter;
struct FountainManifestV1;
struct FountainSymbolV1;
struct KeyRecord;
struct PeerQuotaObservation;
}  // namespace fenra::records
namespace fenra::store::read_query {
struct AttestationListPage;
struct CallerScope;
struct FederationKeyCursor;
struct FederationKeyFilter;
struct RevocationCursor;
struct RevocationFilter;
}  // namespace fenra::store::read_query

namespace fenra::store::agent_records {
class CeremonyStore;
class DeferralStore;
}  // namespace fenra::store::agent_records
namespace fenra::store::graph {
class GraphStore;
}
namespace fenra::store::tasks {
class TaskStore;
class ThoughtStore;
}  // namespace fenra::store::tasks
namespace fenra::store::telemetry {
class TelemetryRows;
}
namespace fenra::store::trace {
class TraceAnalytics;
class TraceRecords;
class TraceStore;
}  // namespace fenra::store::trace

namespace fenra::store {

class AuditRows;
struct DetectionEventFilter;
struct DetectionEventRow;
enum class DetectionInsert;
struct FountainDecayCandidate;
struct FountainRead;
struct InstalledStorageBudgetRow;
struct StorageSummary;
struct WireRebuildMarker;

// The database a backend runs on, for the few features bound to one of them (the relay mode
// runs on SQLite only); everything else goes through the operations below.
enum class StoreKind { kSqlite, kPostgres, kMemory };

// How many federation keys and trace events the store holds (the mesh status's counts).
struct StoreCounts {
  std::uint64_t federation_keys = 0;
  std::uint64_t trace_events = 0;
};

class Backend {
 public:
  virtual ~Backend();

  virtual StoreKind kind() const noexcept = 0;

  // ---- the interfaces over the store, built once ------------------------------------------

  // The federation directory over this store, shared by everything that reads or writes it.
  virtual std::shared_ptr<const federation::FederationDirectory> directory() const = 0;
  // The canonical server key records of the directory: the rows whose identity_type set has
  // the member "canonical", ascending by key_id, without consent roles or co-signatures.
  // Carried by the relational stores; the memory store refuses with FederationError
  // Unsupported.
  virtual std::vector<records::KeyRecord> list_canonical_servers() const = 0;
  // The blob storage over this store. A store that keeps no blobs refuses with StoreError
  // (backend).
  virtual std::shared_ptr<const federation::BlobStorage> blob_storage() const = 0;
  // The outbound queue over this store; refused like blob_storage by a store without one.
  virtual std::shared_ptr<federation::OutboundQueue> outbound_queue() const = 0;
  // The audit chain's rows on this store (a new handle per call); refused like blob_storage.
  virtual std::shared_ptr<AuditRows> audit_rows() const = 0;
  // The stream receipts over this store (a new handle per call); none for a store without.
  virtual std::shared_ptr<const federation::StreamReceiptStore> stream_receipts() const = 0;

  // ---- fountain content and its aggregation tiers -----------------------------------------
  // Each store's texts for its failures (fountain_store.hpp of each). A store without fountain
  // tables refuses with StoreError (backend).

  virtual void put_fountain_content(const records::FountainManifestV1& manifest,
                                    const std::vector<records::FountainSymbolV1>& symbols) const = 0;
  virtual std::optional<FountainRead> get_fountain_content(std::string_view content_id,
                                                           std::string_view corpus_kind) const = 0;
  virtual void put_aggregated_tier(const records::FountainManifestV1& manifest,
                                   const std::vector<records::FountainSymbolV1>& symbols,
                                   const records::AggregationMetaV1& meta,
                                   std::int64_t aggregated_at_unix_ms) const = 0;
  virtual std::optional<records::AggregationRecordV1> get_aggregation(
      std::string_view aggregate_content_id) const = 0;
  virtual std::vector<records::AggregationRecordV1> list_aggregations_at_level(
      std::int64_t level, std::int64_t limit) const = 0;
  virtual std::vector<FountainDecayCandidate> list_fountain_decay_candidates() const = 0;

  // ---- read listings ----------------------------------------------------------------------
  // One page each, as compact JSON (the key and revocation pages) or as the page itself.

  virtual std::string list_federation_keys_json(
      const read_query::FederationKeyFilter& filter,
      const std::optional<read_query::FederationKeyCursor>& cursor, std::int64_t limit) const = 0;
  virtual std::string list_revocations_json(
      const read_query::RevocationFilter& filter,
      const std::optional<read_query::RevocationCursor>& cursor, std::int64_t limit) const = 0;
  // The stored listing of attestations (the Python surface's page).
  virtual read_query::AttestationListPage list_attestations(
      const records::AttestationFilter& filter,
      const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
      const read_query::CallerScope& scope) const = 0;
  // The engine's attestation query (its window checked by the caller).
  virtual read_query::AttestationListPage query_attestations(
      const records::AttestationFilter& filter,
      const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
      const read_query::CallerScope& scope) const = 0;
  virtual read_query::AttestationListPage list_attestations_for(
      std::string_view target_key_id, const std::optional<records::AttestationCursor>& cursor,
      std::int64_t limit, const read_query::CallerScope& scope) const = 0;
  // The commons seal of a stream (its sealed root). Only the SQLite store carries it; the
  // others refuse with BlobError backend "seal_stream not implemented for this backend".
  virtual std::array<std::uint8_t, 32> seal_commons_stream(std::string_view stream_id) const = 0;
  // How the signed wire index's rebuild stands on this store; none for a store that keeps
  // nothing across boots (and so owes no rebuild).
  virtual std::optional<WireRebuildMarker> wire_rebuild_marker() const = 0;

  // Upserts the node's installed storage budget, changing the stored row only when its
  // revision is lower (the anti-rollback rule, atomic with the write); returns the rows
  // changed (0 or 1). Failures: StoreError backend "put_installed_storage_budget: {cause}" (and
  // on PostgreSQL "parse budget wire json: {cause}" first).
  virtual std::int64_t put_installed_storage_budget(const InstalledStorageBudgetRow& row) const = 0;

  // How full the store is (fenra/store/common/storage_summary.hpp): whole, or the first
  // failure thrown as base::Error with its text (nothing partial). Reads only.
  virtual StorageSummary storage_summary() const = 0;

  // The retention deletes: rows older than `cutoff`, at most `max_rows` of them; answers the
  // rows deleted. Each store's texts (retention_deletes.hpp of each); a store without the
  // table refuses with StoreError (backend).
  virtual std::uint64_t prune_announced_peers(const base::Instant& cutoff,
                                              std::uint64_t max_rows) const = 0;
  virtual std::uint64_t delete_traces_older_than(const base::Instant& cutoff,
                                                 std::uint64_t max_rows) const = 0;

  // The number of federation keys and of trace events, each one COUNT on the store. A store
  // without those tables refuses with base::Error "this node's engine keeps no relational
  // store".
  virtual StoreCounts count_keys_and_traces() const = 0;

  // The lens's detection events (fenra/store/common/detection_events.hpp): the insert of one
  // event, once per detection_id, and the read of the read API. Each store's texts
  // (detection_reads.hpp, detection_events.hpp of each); a store without the table refuses with
  // StoreError (backend).
  virtual DetectionInsert insert_detection_event(const DetectionEventRow& row) const = 0;
  virtual std::vector<DetectionEventRow> get_detection_events(
      const DetectionEventFilter& filter) const = 0;

  // The key ids this node's own stores hold a blob under (the local-holder rows).
  virtual std::vector<std::string> list_local_holders(
      const std::array<std::uint8_t, 32>& sha256) const = 0;

  // ---- the agent-service area stores: a new handle per call, holding the backend; none on a
  // store that keeps no such area (fenra/store/graph.hpp, tasks.hpp, telemetry.hpp, trace.hpp,
  // trace_analytics.hpp) -------------------------------------------------------------------
  virtual std::shared_ptr<graph::GraphStore> graph() const = 0;
  virtual std::shared_ptr<tasks::TaskStore> tasks() const = 0;
  virtual std::shared_ptr<tasks::ThoughtStore> thoughts() const = 0;
  virtual std::shared_ptr<telemetry::TelemetryRows> telemetry() const = 0;
  virtual std::shared_ptr<trace::TraceStore> trace() const = 0;
  virtual std::shared_ptr<trace::TraceRecords> trace_records() const = 0;
  virtual std::shared_ptr<trace::TraceAnalytics> trace_analytics() const = 0;

  // The area stores over this store (a new handle per call). A store that keeps the area not
  // refuses with StoreError (backend) "this store keeps no {area}".
  virtual std::unique_ptr<lens::TicketStore> tickets() const;
  virtual std::unique_ptr<lens::WaCertStore> certificates() const;
  // Creation ceremonies and deferral reports (fenra/store/agent_records.hpp).
  virtual std::unique_ptr<agent_records::CeremonyStore> ceremonies() const;
  virtual std::unique_ptr<agent_records::DeferralStore> deferrals() const;
  virtual std::shared_ptr<const LensStore> lens() const;
  virtual std::shared_ptr<const eviction::EvictionStore> eviction() const;
  virtual std::shared_ptr<const secrets::SecretsStore> secrets() const;
  virtual std::shared_ptr<const kv::KvTable> kv() const;
  // Retention policies, their pass, vacuum and archive (fenra/store/maintenance.hpp).
  virtual std::shared_ptr<const maintenance::MaintenanceService> maintenance() const;

  // ---- this node, as the store holds it ---------------------------------------------------

  // This node's federation key id, cached on the backend; none until it is set.
  virtual std::optional<std::string> node_key_id() const = 0;
  virtual void set_node_key_id(std::string_view key_id) const = 0;
  // The key id the crossing checks compare against (the edge sets it once at start); none
  // clears it.
  virtual std::optional<std::string> self_key_id() const = 0;
  virtual void set_self_key_id(std::optional<std::string_view> key_id) const = 0;

  // The trust gate installed on this store, or none (every write admitted). Writers take their
  // own handle for the one call; installing a new gate never disturbs a call in flight.
  virtual std::shared_ptr<const federation::AdmissionGate> admission_gate() const = 0;
  virtual void install_admission_gate(
      std::shared_ptr<const federation::AdmissionGate> gate) const = 0;
  // What this store's peer write quota has counted so far (in this process only).
  virtual std::optional<records::PeerQuotaObservation> peer_quota_observation() const = 0;

  // ---- the minter sentinel ----------------------------------------------------------------

  // Whether a minter-sentinel resolution on this store has committed; set once, never reset.
  virtual bool minter_sentinel_resolved() const noexcept = 0;
  // Community key-state rows an older release stamped with the minter sentinel take the
  // backend's node key id, in one transaction, and the backend is marked resolved; returns the
  // rows rewritten. Rows left (no key id to give them) or a failing step throw StoreError
  // (migration, or backend for a store that could not be reached) and leave the store as it
  // was and unresolved.
  virtual std::int64_t resolve_minter_sentinel() const = 0;
};

// A PostgreSQL store that could not be brought up: what() names the step ("connect: {store
// error}", "migrations: {store error}") or is the genesis seed's refusal as it stands.
class BackendOpenError : public base::Error {
 public:
  using base::Error::Error;
};

// Opens the store a connection string names (store::recognize_dsn) and brings it up: the
// migrations, the repairs and the genesis seed. SQLite (a file or one of the in-memory forms)
// fails with EngineOpenError as its opening states; PostgreSQL with BackendOpenError; a string
// that names no store with EngineOpenError kUnrecognizedDsn before anything is opened.
// Defined by the store library that carries every backend (fenra::store).
std::shared_ptr<Backend> open(std::string_view dsn);

}  // namespace fenra::store
