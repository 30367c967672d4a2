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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/store/areas.hpp"

namespace fenra::federation {
class AdmissionGate;
class BlobStorage;
class FederationDirectory;
class OutboundQueue;
}  // namespace fenra::federation
namespace fenra::records {
struct PeerQuotaObservation;
}

namespace fenra::store {

class AuditRows;

class Backend {
 public:
  virtual ~Backend();

  // ---- the interfaces over the store, built once ------------------------------------------

  // The federation directory over this store, shared by everything that reads or writes it.
  virtual std::shared_ptr<const federation::FederationDirectory> directory() const = 0;
  // The blob storage over this store. A store that keeps no blobs refuses with StoreError
  // (backend).
  virtual std::shared_ptr<const federation::BlobStorage> blob_storage() const = 0;
  // The outbound queue over this store; refused like blob_storage by a store without one.
  virtual std::shared_ptr<federation::OutboundQueue> outbound_queue() const = 0;
  // The audit chain's rows on this store (a new handle per call); refused like blob_storage.
  virtual std::shared_ptr<AuditRows> audit_rows() const = 0;
  // The area stores over this store (a new handle per call). A store that keeps the area not
  // refuses with StoreError (backend) "this store keeps no {area}".
  virtual std::unique_ptr<lens::TicketStore> tickets() const;
  virtual std::unique_ptr<lens::WaCertStore> certificates() const;
  virtual std::shared_ptr<const LensStore> lens() const;
  virtual std::shared_ptr<const eviction::EvictionStore> eviction() const;
  virtual std::shared_ptr<const secrets::SecretsStore> secrets() const;
  virtual std::shared_ptr<const kv::KvTable> kv() const;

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
