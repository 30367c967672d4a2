// One node carries another's allegiance over HTTP: the canonical serves its peers routes from its
// own store through a real listener on 127.0.0.1, and the node's carry reads that answer into a
// store of its own. What the one writes the other reads: the canonical's key record and its
// root acceptance are admitted once, and a second carry finds them held.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <system_error>

#include "server/tests/auth_backends.hpp"
#include "node/config_plane/config_plane.hpp"
#include "loops/delivery/allegiance_carry.hpp"
#include "node/delivery/receipt_fetch.hpp"
#include "fenra/server/http/listener.hpp"
#include "engine/tests/test_signers.hpp"
#include "routes/federation/peers/peers_routes.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/server/config.hpp"
#include "node/trust_root/acceptance.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::federation::peers {
namespace {

namespace log = base::log;

// Runs a canonical node and a carrying node in one process, each with its own in-memory SQLite
// store, and moves facts between them over loopback HTTP. The canonical side registers its keys,
// emits a delegation to the root and serves the peers router; the carrying side registers the same
// root and then fetches twice. The port comes from binding port 0 and is released on return, so
// another process can take it before the listener does, and the caller has to be ready to retry.
std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string register_as(const engine::EngineServices& base, const engine::test::Identity& who,
                        std::string type) {
  // Works on a copy, so the signers of base stay as they were. The empty callback below drops the
  // key id instead of storing it as a node's own.
  engine::EngineServices services = base;
  services.local_signer = who.local;
  services.classical_signer = who.classical;
  engine::SelfKeyRegistration registration;
  registration.identity_type = std::move(type);
  registration.identity_ref = who.local->key_id();
  return engine::register_self_federation_key(
      services, [](const std::string&) {}, registration);
}

TEST(AllegianceOverTheWire, TheCarryAdmitsWhatTheCanonicalsRouteServes) {
  node::sign_in::test::OpenedBackend canonical_store("sqlite_memory");
  node::sign_in::test::OpenedBackend node_store("sqlite_memory");
  ASSERT_TRUE(canonical_store.available() && node_store.available());
  node::config_plane::clear_config_snapshots();

  const engine::test::Identity canonical = engine::test::make_identity("wire-canon", 0x71);
  const engine::test::Identity root = engine::test::make_identity("wire-root", 0x73);
  auto plane = std::make_shared<node::config_plane::ConfigPlane>();
  // The plane holds its own address here, so it has to stay at that address while it is used; the
  // shared pointer sees to that.
  plane->identity = plane.get();
  plane->services.directory = canonical_store.store().directory();
  plane->services.local_signer = canonical.local;
  plane->services.classical_signer = canonical.classical;
  std::string canonical_id, root_id, acceptance;
  {
    log::Capture quiet;
    canonical_id = register_as(plane->services, canonical, "node");
    root_id = register_as(plane->services, root, "user");
    records::EmitAttestationInput input =
        engine::emit_input("delegates_to",
                           codecs::read_envelope_core(routes::trust_root::trust_acceptance_envelope(
                               plane->services, canonical_id, root_id)),
                           "federation");
    // The row is about the root, while the canonical signs it. The same pair is looked for in the
    // node's store at the end.
    input.attested_key_id = root_id;
    acceptance = engine::emit_attestation(plane->services, *canonical.local, std::move(input), {});
  }

  auto state = std::make_shared<PeersState>();
  state->directory = plane->services.directory;
  state->plane = plane;
  auto router = std::make_shared<const http::Router>(federation_peers_router(state));
  engine::RuntimeOptions options;
  options.worker_threads = 2;
  // Declared before api, so on leaving the test the listener is destroyed first and the runtime it
  // was started on last.
  engine::Runtime runtime(options);
  std::unique_ptr<http::Listener> api;
  std::uint16_t port = 0;
  // A port found free may be taken before the listener binds it on a busy machine: try again.
  for (int attempt = 0; attempt < 20 && !api; ++attempt) {
    port = unused_port();
    try {
      // A std::system_error leaves api empty, which keeps the loop going with a fresh port;
      // another kind of exception ends the test.
      api = http::Listener::start(runtime, router, http::SocketAddress{"127.0.0.1", port});
    } catch (const std::system_error&) {
    }
  }
  ASSERT_TRUE(api) << "no port could be bound on 127.0.0.1";

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // This variable does not get in the way of the namespace node: before a :: only namespaces and
  // types are looked up.
  const fenra::federation::FederationDirectory& node = *node_store.store().directory();
  {
    // The root is one the carrying node already holds (its federation's root, say): a row is
    // admitted only toward a key the node knows.
    engine::EngineServices at_node;
    at_node.directory = node_store.store().directory();
    log::Capture quiet;
    // Both stores must know the root by one id, or the carried row would point at a key the node
    // does not hold.
    ASSERT_EQ(register_as(at_node, root, "user"), root_id);
  }
  const auto client = loops::delivery::allegiance_client();
  ASSERT_TRUE(client);
  log::Capture quiet;
  auto first = loops::delivery::fetch_allegiance(*client, url, node);
  ASSERT_TRUE(std::holds_alternative<loops::delivery::AllegianceOutcome>(first))
      << std::get<std::string>(first);
  const auto& carried = std::get<loops::delivery::AllegianceOutcome>(first);
  // The streamed front() calls are evaluated only when the expectation fails, which is when
  // refused has an element to show.
  EXPECT_TRUE(carried.refused.empty())
      << carried.refused.front().first << ": " << carried.refused.front().second;
  // One key and one row are new: the root was registered above, so just the canonical's record is
  // added.
  EXPECT_EQ(carried.keys_registered, 1u);
  EXPECT_EQ(carried.rows_inserted, 1u);
  ASSERT_TRUE(node.lookup_public_key(canonical_id));
  // Whole records are compared, so a field lost or changed on the way would show.
  EXPECT_EQ(*node.lookup_public_key(canonical_id),
            *canonical_store.store().directory()->lookup_public_key(canonical_id));
  bool held = false;
  for (const records::Attestation& row : node.list_attestations_by(canonical_id)) {
    held |= row.attestation_id == acceptance && row.attested_key_id == root_id;
  }
  EXPECT_TRUE(held);

  auto second = loops::delivery::fetch_allegiance(*client, url, node);
  ASSERT_TRUE(std::holds_alternative<loops::delivery::AllegianceOutcome>(second));
  const auto& again = std::get<loops::delivery::AllegianceOutcome>(second);
  // The same answer is read again, so each 1 moves from the registered or inserted count to the
  // already held one.
  EXPECT_EQ(again.keys_registered, 0u);
  EXPECT_EQ(again.keys_already_held, 1u);
  EXPECT_EQ(again.rows_inserted, 0u);
  EXPECT_EQ(again.rows_already_held, 1u);

  // The listener is drained while the router, the state and the runtime it works with still exist.
  api->drain(std::chrono::seconds(5));
  node::config_plane::clear_config_snapshots();
}

}  // namespace
}  // namespace fenra::server::routes::federation::peers
