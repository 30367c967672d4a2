#pragma once

// The steps init_edge_runtime runs, in the files beside it: the helpers every step uses
// (init_runtime.cpp), the engine's capsules and the signers (init_intake.cpp), the transport
// bring-up (init_transport.cpp) and the canonical bootstrap peers with the dial list
// (init_canonical_peers.cpp). Private to the edge module's construction.

#include <Python.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <future>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "binding/ref.hpp"
#include "bravindle/std/interface_config.hpp"
#include "edge/edge_methods.hpp"
#include "edge/edge_state.hpp"
#include "edge/run_async.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/assembly/edge_assembly.hpp"
#include "fenra/edge/assembly/init_options.hpp"
#include "fenra/edge/assembly/local_classical_signer.hpp"
#include "fenra/edge/assembly/mesh_config.hpp"
#include "fenra/edge/assembly/runtime_budget.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"
#include "fenra/edge/transport/blackhole_store.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/edge/assembly/node_identity.hpp"
#include "fenra/edge/assembly/shared_instance_heartbeat.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/edge/directory_verifier.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/admission_gate.hpp"
#include "fenra/federation/capsule/capsule_abi.hpp"
#include "fenra/federation/capsule/directory_ops_proxy.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/signer_handle.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::py::edge_module {

namespace log = base::log;
namespace tags = federation::capsule;
using edge::assembly::InitRefusal;

inline constexpr std::string_view kTarget = "fenra_edge::ffi::init";

// A Python exception has been set; the call unwinds to its boundary.
struct Raised {};

[[noreturn]] void raise_now(PyObject* cls, const std::string& text);
// str() of the exception in flight, which is cleared.
std::string take_error_text();
std::string type_name(PyObject* object);
// Whether `engine` has the attribute; a lookup that raises counts as absent.
bool has_method(PyObject* engine, const char* name);
// The uniform getter: calls the no-argument method, checks the capsule and answers its pointer
// read under `tag`. The capsule object stays in `holder`, which keeps the payload alive.
void* take_capsule(PyObject* engine, const char* method, const char* tag, Ref& holder);
// The outcomes of an optional capsule: absent method (or a lookup that raises), the engine's
// unavailability error (a ValueError whose text is exactly `unavailable`), or the capsule. Any
// other answer is a TypeError naming the method; `floor` is the engine release of the contract.
enum class Optional { kAbsent, kUnavailable, kPresent };
Optional take_optional(PyObject* engine, const char* method, const char* tag,
                       const char* unavailable, const char* floor, Ref& holder, void*& pointer);
// The handle an ABI-stable capsule's record leads to; a record without one (or without a table)
// is refused as its pointer read would be.
FenraCapsuleHandle* stable_handle(void* pointer, const char* method);

// ---- the engine's capsules (the intake) ------------------------------------------------------

// What construction holds of the engine: the capsule objects (whose payloads the proxy and the
// executor read in place) and the copies taken out of them.
struct Intake {
  Ref runtime_capsule;
  Ref executor_capsule;
  Ref directory_capsule;
  Ref queue_capsule;
  Ref keyring_capsule;
  Ref trust_capsule;
  Ref local_capsule;
  engine::RuntimeHold runtime;
  std::shared_ptr<const federation::capsule::AsyncExecutorHandle> executor;
  std::shared_ptr<const federation::FederationDirectory> directory;
  engine::capsules::QueueBackend backend;
  keyring::KeyringSignerHandle keyring;
  std::shared_ptr<const federation::TrustScoring> trust_scoring;
  std::string federation_key_id;
  std::string self_key_id;
  Optional local_outcome = Optional::kAbsent;
  std::shared_ptr<const records::LocalSigner> local_signer;
  std::shared_ptr<const records::LocalSigner> keyring_signer;
  std::shared_ptr<const records::LocalSigner> author_signer;
  std::shared_ptr<const records::LocalSigner> transport_signer;
};

// What an Edge object keeps: the engine's parts (their capsules pin what the engine lends),
// the mesh transport when one runs, the edge over its transports (which owns the HTTPS one)
// and the edge's own transport runtime. The edge goes first, then the mesh transport (its
// threads stop in its destructor), then the transport runtime, then the engine's parts.
// The run loop (listeners, dispatcher, inbound routing) runs on a thread of its own from
// construction until the state is dropped, which signals it and waits for it first; an edge
// without any transport has neither a loop nor a transport runtime.
struct BuiltEdge final : EdgeState {
  Intake in;
  std::shared_ptr<edge::transport::MeshTransport> mesh;
  std::optional<edge::Edge> built;
  // The run loop hands each inbound frame's dispatch to this runtime's blocking pool: apart
  // from the engine's runtime, so that transport work never takes the threads store work
  // needs (the dispatch's own directory calls still run on the engine's runtime, through the
  // directory capsule). Released once the loop is joined and the edge dropped, when no task
  // of the loop is left on it; the hold tears it down on a teardown thread, never on one of
  // its own threads nor on the releasing one.
  engine::RuntimeHold transport_runtime;
  edge::ShutdownSender shutdown;
  edge::ShutdownSender heartbeat_stop;  // the shared-instance heartbeat ends when it is sent
  // Ready once the heartbeat task has returned (or was dropped unrun); invalid without one.
  std::shared_future<void> heartbeat_done;
  std::thread loop;
  // Needs the transport runtime.
  void start() {
    loop = std::thread([this, signal = shutdown.subscribe()] {
      edge::run_edge(*built, signal, *transport_runtime.get());
    });
  }
  // The heartbeat runs on the engine's runtime and reads the directory through the engine's
  // capsules, which this state holds: it must have ended before they go.
  void spawn_heartbeat(engine::Runtime& runtime,
                       std::shared_ptr<const federation::FederationDirectory> directory,
                       const records::SharedInstanceLease& lease,
                       std::chrono::milliseconds cadence) {
    auto done = std::make_shared<std::promise<void>>();
    heartbeat_done = done->get_future().share();
    runtime.spawn_blocking(
        [directory = std::move(directory), lease, cadence, stop = heartbeat_stop.subscribe(), done] {
          struct Finish {
            std::promise<void>& done;
            ~Finish() { done.set_value(); }
          } finish{*done};
          edge::assembly::run_shared_instance_heartbeat(directory, lease, stop, cadence);
        });
  }
  // Idempotent; joins with the interpreter lock released by the caller (drop_state).
  void stop() override {
    heartbeat_stop.send();
    if (heartbeat_done.valid()) heartbeat_done.wait();
    shutdown.send();
    if (loop.joinable()) loop.join();
  }
  const edge::Edge& edge() const override { return *built; }
  std::shared_ptr<const federation::capsule::AsyncExecutorHandle> executor() const override {
    return in.executor;
  }
  PyObject* executor_capsule() const override { return in.executor_capsule.get(); }
  std::shared_ptr<edge::transport::PeerBundleStore> peer_bundles() const override {
    return mesh ? mesh->peer_bundles() : nullptr;
  }
  std::shared_ptr<edge::transport::MeshTransport> mesh_transport() const override { return mesh; }
  std::shared_ptr<const federation::FederationDirectory> directory() const override {
    return in.directory;
  }
  ~BuiltEdge() override {
    stop();
    built.reset();
    mesh.reset();
    transport_runtime.release(nullptr);
  }
};

engine::RuntimeHold build_transport_runtime();
void take_runtime_executor_directory(PyObject* engine, Intake& in);
void take_trust_scoring(PyObject* engine, Intake& in);
void derive_federation_key_id(PyObject* engine, Intake& in);
edge::assembly::NodeIdentity open_node_identity(const edge::assembly::InitOptions& o,
                                                const Intake& in);
void arm_deadmission_gate(PyObject* engine, const std::string& self_key_id);
void choose_signers(bool require_local_signer, bool use_node_identity, Intake& in);

// ---- transport bring-up ----------------------------------------------------------------------

edge::transport::FederationSigner federation_signer(const Intake& in);
edge::transport::AnnounceSigner announce_signer(const Intake& in);
std::size_t boot_load_bindings(const Intake& in);
void register_self_at_login(const Intake& in, const edge::transport::MeshTransport& mesh,
                            const std::string& occurrence_key_id);
bool elect_shared_instance(const Intake& in, const std::string& name,
                           edge::assembly::LocalInstanceRole role,
                           std::optional<records::SharedInstanceLease>& won);

// ---- canonical bootstrap peers and the dial list ------------------------------------------------

std::vector<Ref> canonical_entries(PyObject* value);
std::vector<edge::assembly::CanonicalBootstrapPeer> read_canonical_peers(
    const std::vector<Ref>& entries);
struct DialSeeding {
  std::set<std::string> retired;
  std::vector<edge::assembly::SocketAddressText>* dials = nullptr;
  std::size_t added = 0;
};
std::set<std::string> retired_canonicals(const Intake& in);
void seed_canonical_hints(PyObject* engine, DialSeeding& seeding);
void reseed_canonical_peers(const Intake& in,
                            const std::vector<edge::assembly::CanonicalBootstrapPeer>& peers);

}  // namespace fenra::py::edge_module
