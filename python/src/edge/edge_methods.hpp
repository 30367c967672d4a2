#pragma once

// The calls the fenra_edge binding rows name, and the converters and result builders they need
// beyond the shared ones.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/frame.hpp"
#include "binding/frame_server.hpp"
#include "edge/replication_methods.hpp"
#include "fenra/edge/version.hpp"

namespace fenra::edge {
struct OpaqueAnswerReceived;
struct ContentOutcome;
}  // namespace fenra::edge

namespace fenra::py {

namespace result {
// A new reference the call made itself, or null with its Python error set.
inline PyObject* py_object(PyObject* object) { return object; }
// A new tuple (status, payload bytes).
PyObject* status_payload(fenra::edge::OpaqueAnswerReceived&& answer);
// {"kind": "bytes", "bytes": b}, {"kind": "content_miss", "reason": r} or
// {"kind": "external", "external_uri": u, "external_sha256_hex": h}, "kind" first.
PyObject* content_outcome(fenra::edge::ContentOutcome&& outcome);
}  // namespace result

// One manifest entry as the host names it: the chunk digest text and the chunk size.
using ChunkListing = std::vector<std::pair<std::string, std::uint64_t>>;
// A sequence (never a str) of (str, int) 2-tuples, the int an unsigned 64-bit value; the
// binding's TypeError or OverflowError naming `param` otherwise. With the lock.
bool to_chunk_listing(std::string_view fn, std::string_view param, PyObject* value,
                      ChunkListing& out);

// A sequence (never a bytes object itself) of bytes payloads, in sequence order; each element
// is refused as a bytes parameter is. With the lock.
bool to_bytes_sequence(std::string_view fn, std::string_view param, PyObject* value,
                       std::vector<std::vector<std::uint8_t>>& out);

namespace edge_module {

// The edge's release: Edge.crate_version() and the module's __version__.
inline constexpr const char* kCrateVersion = fenra::edge::kEdgeVersion;

// Sets the internal-failure exception (a BaseException, so `except Exception` lets it pass)
// with `text`; returns null for the caller to hand back.
PyObject* raise_internal_failure(const std::string& text);

std::string crate_version();

// content_multiplicity(members, corpus_kind): {"member_masses": [float],
// "max_source_multiplicity": int}; a refused input raises ValueError "content_multiplicity: "
// and the refusal's text. With the lock.
PyObject* content_multiplicity(std::vector<std::vector<std::uint8_t>> members,
                               std::string corpus_kind);

// The edge's field-conformance violations and its evidence rows (fenra_edge module functions).
std::vector<std::string> edge_field_conformance();
std::vector<std::string> edge_evidence_rows();

// Edge.register_peer_build_bundle: the bytes go to the mesh transport's peer bundle store, on
// the calling thread with the lock held. Throws PendingError (ValueError) with the store's
// refusal text, or "no reticulum transport on this Edge — nowhere to store the bundle".
class PeerBundleCalls {
 public:
  explicit PeerBundleCalls(PyObject* self) : self_(self) {}
  void register_peer_build_bundle(std::string key_id, std::vector<std::uint8_t> bundle_json);

 private:
  PyObject* self_;
};

class EdgeState;

// The opaque-request calls of one Edge object, holding its state for the length of the call.
// Constructed in the call's body, so a closed edge is refused there ("Edge is closed").
class OpaqueCalls {
 public:
  explicit OpaqueCalls(PyObject* self);
  // With the lock, released for the send and the wait. Throws PendingError: the payload's
  // TypeError or ValueError, RuntimeError "send_opaque_request: {}".
  fenra::edge::OpaqueAnswerReceived send_request(std::string recipient_key_id, std::uint32_t kind,
                                                 PyObject* payload, std::uint64_t timeout_ms);
  // With the lock. Throws PendingError (ValueError) "callback must be callable".
  void register_handler(std::uint32_t kind, PyObject* callback);
  // With the lock, released for the send itself. A new DurableHandle; throws PendingError
  // (RuntimeError) "send_opaque_event: {}".
  PyObject* send_event(std::string recipient_key_id, std::uint32_t kind, PyObject* payload,
                       std::optional<std::string> active_community_id, bool in_family_context,
                       bool self_scoped);
  // With the lock. A new SubscriptionHandle whose drainer thread runs; throws PendingError:
  // ValueError "callback must be callable", RuntimeError "spawn opaque drainer thread: {}".
  PyObject* subscribe(std::uint32_t kind, PyObject* callback);
  std::size_t subscriber_count();

 private:
  std::shared_ptr<EdgeState> state_;
};

// The inbound trust controls and the direct dispatch of one Edge object. Constructed in the
// call's body, so a closed edge is refused there.
class TrustCalls {
 public:
  explicit TrustCalls(PyObject* self);
  // With the lock. A finite value not below 0 sets the runtime threshold, a negative one clears
  // it; PendingError (ValueError) "trust_threshold must be a finite f64; got {}" otherwise.
  void set_threshold(double threshold);
  // With the lock. A callable becomes the runtime resolver, None clears it; PendingError
  // (TypeError) "install_trust_resolver: callback must be a Python callable" otherwise.
  void install_resolver(PyObject* callback);
  // Runs one frame of the bytes through the edge's receive path on the engine's runtime, the
  // lock released while it waits: {"outcome": word}. A transport word other than the edge's
  // own ones counts as "http".
  PyObject* dispatch_bytes(std::vector<std::uint8_t> envelope_bytes, std::string transport_id);

 private:
  std::shared_ptr<EdgeState> state_;
};

struct DurableCore;
struct SubscriptionCore;

// The calls of one DurableHandle. The two reads run without the interpreter lock, each status
// read a fresh call on the engine's runtime; a read's failure throws PendingError (RuntimeError)
// "outbound_status: {}".
class DurableCalls {
 public:
  explicit DurableCalls(PyObject* self);
  bool is_acknowledged();
  // Reads, then every 50 ms until the row is delivered (true) or the deadline passed (false).
  bool await_ack(std::uint64_t timeout_ms);
  std::string body_sha256();

 private:
  const DurableCore* core_;  // the handle's, alive as long as the handle object
};

// The calls of one SubscriptionHandle, with the lock (released while a drainer is waited for).
class SubscriptionCalls {
 public:
  explicit SubscriptionCalls(PyObject* self);
  void unsubscribe();  // idempotent; no callback of the subscription runs once it returns
  PyObject* enter();   // the handle itself
  bool exit(PyObject* exc_type, PyObject* exc_value, PyObject* traceback);  // false

 private:
  PyObject* self_;
};

// Adds the DurableHandle and SubscriptionHandle classes to `module`; -1 with a Python error set.
int register_opaque_handles(PyObject* module);

// The Edge's asynchronous subscriptions: each call takes a new receiver of one channel, with the
// lock held throughout (nothing waits), and answers a new NetworkEventSubscription (the six
// network-event channels) or VerifiedFeedSubscription (the verified feed). Constructed in the
// call's body, so a closed edge is refused there.
class EventSubscriptionCalls {
 public:
  explicit EventSubscriptionCalls(PyObject* self);
  PyObject* announces();
  PyObject* link_events();
  PyObject* interface_events();
  PyObject* path_events();
  PyObject* resource_events();
  PyObject* all();
  PyObject* feed();

 private:
  PyObject* network(int channel);
  std::shared_ptr<EdgeState> state_;
};

// Adds the two subscription classes to `module`; -1 with a Python error set.
int register_event_subscriptions(PyObject* module);

// The text of the pending Python exception, which is cleared. With the lock.
std::string take_exception_text();

// A bytes-like argument: bytes, bytearray or a sequence of ints from 0 to 255, never a str.
// Throws PendingError: TypeError naming `param`, ValueError for a value out of range. With the
// lock.
std::vector<std::uint8_t> bytes_like(std::string_view fn, std::string_view param, PyObject* value);

// The content fetches of one Edge object, holding its state for the length of the call. Both
// check and decode every digest text before anything is sent, then run the fetch on the engine's
// runtime and wait for it, without the interpreter lock.
class ContentCalls {
 public:
  explicit ContentCalls(PyObject* self);
  // Throws PendingError: ValueError for a bad digest text, RuntimeError with the edge's text.
  fenra::edge::ContentOutcome fetch_content(std::string peer_key_id, std::string sha256,
                                            std::uint64_t timeout_ms);
  // Throws PendingError: ValueError for a bad digest text, RuntimeError "fetch_blob_swarm: {}".
  std::vector<std::uint8_t> fetch_blob_swarm(std::string blob_sha256_hex, ChunkListing chunks,
                                             std::uint64_t total_size,
                                             std::vector<std::string> holders,
                                             std::uint64_t timeout_ms);

 private:
  std::shared_ptr<EdgeState> state_;
};

// The mesh node's routing state, read for one Edge object: each record a dict whose keys follow
// the record's field order. An edge without a mesh transport has no paths and no rate entries.
class RoutingCalls {
 public:
  explicit RoutingCalls(PyObject* self);
  // None unless `destination` is 16 bytes with a path.
  PyObject* path_to(std::vector<std::uint8_t> destination);
  PyObject* path_table(std::optional<std::uint32_t> max_hops);
  PyObject* rate_table();
  // The blackhole rule of a 16-byte hash written to (or dropped from) the directory, then the
  // mesh transport's rule cache emptied so that the next send sees the change.
  void blackhole_add(std::vector<std::uint8_t> identity_hash, std::optional<std::string> until_iso,
                     std::optional<std::string> reason);
  void blackhole_remove(std::vector<std::uint8_t> identity_hash);

 private:
  std::shared_ptr<EdgeState> state_;
};

// The short authentication string between this edge and one peer. Constructed in the call's
// body, so a closed edge is refused there. The two keys are gathered on the engine's runtime
// while the calling thread waits without the interpreter lock; the derivation then runs with
// it. Both throw PendingError: RuntimeError "local signer public_key: {}" or "directory lookup:
// {}", ValueError "local pubkey must be 32 bytes for SAS derivation, got {}", the not-found
// ValueError of each method, and a count out of range (tested only once the keys are in hand)
// as ValueError with the derivation's text.
class SasCalls {
 public:
  explicit SasCalls(PyObject* self);
  // Not found: "peer not found: {}".
  std::vector<std::string> peer_sas(std::string peer_key_id, std::uint64_t words);
  // Not found: "peer key_id not found in federation directory: {}".
  std::string peer_sas_digits(std::string peer_key_id, std::uint64_t digits);

 private:
  std::shared_ptr<EdgeState> state_;
};

// {"kind": "cohort", "cohort_id": id}, {"kind": "family"} or {"kind": "self"}; with the lock.
PyObject* resolve_default_scope(std::optional<std::string> active_community_id,
                                bool in_family_context);
// The standard base64 of the ML-DSA-65 public key of a 32-byte seed; ValueError otherwise.
std::string derive_ml_dsa_65_pubkey_base64(const std::vector<std::uint8_t>& seed);

// init_edge_runtime: the checks, the engine's capsules, the signers and the assembly, in that
// order. A new Edge, or null with the Python exception of the first failing step.
PyObject* init_edge_runtime(
    PyObject* engine, std::string identity_path, std::string listen_addr,
    std::vector<std::string> bootstrap_peers, std::uint64_t announce_interval_seconds,
    std::uint64_t local_epoch, std::string hybrid_policy,
    std::uint64_t soft_freshness_window_seconds, std::string agent_mode,
    PyObject* canonical_bootstrap_peers, std::optional<std::string> https_listen_addr,
    std::optional<std::string> https_tls_cert_path, std::optional<std::string> https_tls_key_path,
    bool https_mtls_required, PyObject* https_bearer_secret, bool https_dev_self_signed,
    bool disable_reticulum, PyObject* disk_budget_bytes, PyObject* trust_recursion_depth,
    std::optional<std::string> local_instance_name, std::string local_instance_role,
    std::optional<std::string> agent_occurrence_key_id,
    std::optional<std::string> transport_identity_keyring_dir, bool enable_transport,
    std::string transport_binding_enforcement, bool require_local_signer,
    std::string bundle_save_gate, PyObject* transit, std::optional<std::string> ifac_netname,
    std::optional<std::string> ifac_passphrase, PyObject* ifac_size, bool use_node_identity,
    std::optional<std::string> node_identity_dir, std::optional<std::string> node_keystore_alias,
    PyObject* baked_canonical_dials, std::string cohort_scope_enforcement);

}  // namespace edge_module
}  // namespace fenra::py
