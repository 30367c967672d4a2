// Two edges in two network namespaces of scripts/with-netns, A and R, joined by their one veth
// pair: B (in R) serves TCP on R's address, which only A's side of the pair reaches, and A (in
// A) dials it. A's opaque request carries A's key record to a B that has never heard of A; B's
// run loop takes it from the TCP interface, the first-contact door admits A's key into B's
// directory, the envelope verifies and B answers over the same link. Then A asks B for chunks of
// a blob B holds in its store, over the same link: B's chunk responder answers the chunk, and
// refuses a blob it does not hold and a chunk the named blob does not have. B's directory and
// blob store are on SQLite and on PostgreSQL. Skipped outside scripts/with-netns.
//
// A thread that enters a namespace makes every socket of the transport it builds there, and
// every thread that transport starts inherits the namespace; the rest of the test stays in the
// outer one. The outer namespace has no route to the PostgreSQL test server's TCP port, so the
// directory reaches it through the server's own socket file, which namespaces do not hide.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "edge/tests/mesh_listener_support.hpp"
#include "edge/tests/mesh_paths_support.hpp"
#include "edge/tests/mesh_rooting_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "edge/tests/replication_test_support.hpp"
#include "edge/tests/verified_routes_support.hpp"
#include "federation/tests/genesis/seed_documents.hpp"
#include "federation/tests/rooting/rooting_test_support.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/records/provenance.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::edge {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on a thread inside network namespace `name` and waits for it.
void in_namespace(const std::string& name, const std::function<void()>& fn) {
  std::exception_ptr failed;
  std::thread([&] {
    try {
      const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("no network namespace " + name);
      const int entered = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (entered != 0) throw std::runtime_error("setns " + name + " failed");
      fn();
    } catch (...) {
      failed = std::current_exception();
    }
  }).join();
  if (failed) std::rethrow_exception(failed);
}

// The test server's URL by its socket file: with-postgres keeps the socket in the server's
// folder under /tmp, named after the port of the TCP URL. Empty when none is found.
std::string socket_url(const std::string& tcp_url) {
  const auto at = tcp_url.find('@');
  const auto colon = tcp_url.rfind(':');
  const auto slash = tcp_url.rfind('/');
  if (at == std::string::npos || colon == std::string::npos || slash < colon) return "";
  const std::string port = tcp_url.substr(colon + 1, slash - colon - 1);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
    if (!entry.path().filename().string().starts_with("fenra-pg.")) continue;
    if (!std::filesystem::exists(entry.path() / (".s.PGSQL." + port), ec)) continue;
    std::string folder;
    for (char c : entry.path().string())
      folder += c == '/' ? std::string("%2F") : std::string(1, c);
    return tcp_url.substr(0, at + 1) + folder + ":" + port + tcp_url.substr(slash);
  }
  return "";
}

enum class Directory { Sqlite, Postgres };

// One node: its store (the directory and the blob store on the backend asked for, the outbound
// queue in SQLite), its keys, its mesh transport on the one section given, and the edge over
// them, serving chunks from the blob store.
struct NetnsNode {
  testing::ScratchFolder dir;
  std::optional<store::postgres::test::ScratchDatabase> scratch;
  std::unique_ptr<testing::Store> store;
  std::shared_ptr<federation::BlobStorage> blobs;
  testing::Node node;
  std::shared_ptr<transport::MeshTransport> mesh;
  std::optional<Edge> edge;

  NetnsNode(Directory directory, std::uint8_t seed,
            bravindle::interfaces::InterfaceConfig section) {
    store = testing::open_store(testing::Backend::Sqlite);
    if (directory == Directory::Postgres) {
      scratch.emplace("fenra_netns");
      auto backend = store::postgres::PostgresBackend::open(scratch->url());
      {
        base::log::Capture quiet;
        store::postgres::run_migrations(*backend);
      }
      store->directory = store::postgres::PostgresDirectory::create(backend);
      blobs = std::make_shared<store::postgres::PostgresBlobStorage>(backend);
    } else {
      base::log::Capture quiet;  // the migration runner logs every script it applies
      blobs = std::make_shared<store::sqlite::SqliteBlobStorage>(
          store::sqlite::open("sqlite:///" + (store->folder / "blobs.db").string(), false));
    }
    node = testing::make_node(seed, *store->directory);
    transport::MeshTransportConfig config;
    config.storage_dir = dir.path();
    config.interfaces.push_back(std::move(section));
    config.federation_key_id = node.key_id;
    config.rooting_directory = testing::every_route_verified();
    config.announce_app_data = {seed};
    mesh = std::make_shared<transport::MeshTransport>(std::move(config));
    // No key record of its own: the edge finds it in its directory.
    edge.emplace(EdgeBuilder()
                     .transport(mesh)
                     .directory(store->directory)
                     .outbound_queue(store->queue)
                     .local_signer(node.signer)
                     .blob_chunk_source(blob_storage_chunk_source(blobs))
                     .build());
  }
};

// A blob of one chunk per part in `blobs`: its root digest and its chunks' digests.
std::pair<records::Digest32, std::vector<records::Digest32>> store_chunked(
    federation::BlobStorage& blobs, const std::vector<std::string>& parts) {
  federation::ChunkManifest manifest;
  std::vector<federation::BlobBody> bodies;
  std::vector<records::Digest32> chunks;
  for (const std::string& part : parts) {
    chunks.push_back(crypto::sha256(testing::bytes_of(part)));
    manifest.chunks.push_back({chunks.back(), static_cast<std::uint32_t>(part.size()), {}, {}});
    manifest.total_size += part.size();
    bodies.emplace_back(
        federation::blob_body::Inline{std::vector<std::uint8_t>(part.begin(), part.end())});
  }
  blobs.put_blob_chunks(manifest, bodies);
  return {crypto::sha256(testing::bytes_of(federation::blob::manifest_canonical_json(manifest))),
          chunks};
}

TEST(MeshNetns, AStrangerAcrossTheVethIsAdmittedAnsweredAndServedChunks) {
  const char* a_address = std::getenv("NETNS_A");
  const char* r_address = std::getenv("NETNS_RA");
  if (!a_address || !r_address) GTEST_SKIP() << "needs scripts/with-netns";
  const std::string tcp_url = store::postgres::test::server_url();
  const std::string pg_url = tcp_url.empty() ? "" : socket_url(tcp_url);

  for (const Directory directory : {Directory::Sqlite, Directory::Postgres}) {
    SCOPED_TRACE(directory == Directory::Sqlite ? "sqlite" : "postgres");
    if (directory == Directory::Postgres) {
      if (tcp_url.empty()) {
        if (std::getenv("CI")) ADD_FAILURE() << "FENRA_TEST_POSTGRES_URL is not set under CI";
        continue;
      }
      ASSERT_FALSE(pg_url.empty()) << "no socket file of the server at " << tcp_url;
      ::setenv("FENRA_TEST_POSTGRES_URL", pg_url.c_str(), 1);
    }
    base::log::Capture quiet;

    std::unique_ptr<NetnsNode> b, a;
    in_namespace("R", [&] {
      auto section = testing::tcp_server();
      section.listen_ip = r_address;
      b = std::make_unique<NetnsNode>(directory, 71, section);
    });
    const auto port = b->mesh->tcp_server_port(0);
    ASSERT_TRUE(port.has_value());
    in_namespace("A", [&] {
      auto section = testing::tcp_client(*port);
      section.target_host = r_address;
      a = std::make_unique<NetnsNode>(Directory::Sqlite, 73, section);
    });
    a->mesh->bind_peer(b->node.key_id, {b->mesh->destination(), transport::BindingTier::Rooted});
    b->mesh->bind_peer(a->node.key_id, {a->mesh->destination(), transport::BindingTier::Rooted});
    std::vector<std::string> senders;
    b->edge->register_opaque_handler(
        9, [&](const records::OpaqueRequestWire& request, std::string_view sender) {
          senders.emplace_back(sender);
          return OpaqueAnswer{201, {request.payload.rbegin(), request.payload.rend()}};
        });

    engine::Runtime runtime({.worker_threads = 2});
    ShutdownSender shutdown;
    std::jthread run_a([&] { run_edge(*a->edge, shutdown.subscribe(), runtime); });
    std::jthread run_b([&] { run_edge(*b->edge, shutdown.subscribe(), runtime); });
    ASSERT_TRUE(testing::announce_until_paths(*a->mesh, *b->mesh)) << "no path across the pair";

    ASSERT_FALSE(b->store->directory->lookup_public_key(a->node.key_id)) << "strangers at first";
    const OpaqueAnswerReceived answer =
        send_opaque_request(*a->edge, b->node.key_id, 9, {1, 2, 3}, 30'000);
    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.payload, (std::vector<std::uint8_t>{3, 2, 1}));
    const auto admitted = b->store->directory->lookup_public_key(a->node.key_id);
    ASSERT_TRUE(admitted) << "B's directory holds A's key";
    EXPECT_EQ(admitted->pubkey_ml_dsa_65_base64, a->node.record.record.pubkey_ml_dsa_65_base64);
    EXPECT_EQ(b->edge->metrics().first_contact_outcomes.get("first_contact_admitted"), 1u);
    EXPECT_EQ(b->edge->metrics().envelopes_received_total.get("OpaqueRequest"), 1u);
    EXPECT_EQ(senders, std::vector<std::string>{a->node.key_id}) << "verified as A's";
    EXPECT_EQ(b->mesh->live_link_count(), 1u);

    // A chunk of a blob in B's store, answered from it over the same link.
    const auto [root, chunks] = store_chunked(*b->blobs, {"first chunk", "second chunk"});
    const blob_swarm::ChunkHolder holder{b->node.key_id, std::nullopt};
    const ChunkOutcome served =
        blob_swarm::fetch_blob_chunk(*a->edge, holder, root, chunks[1], 30s);
    ASSERT_EQ(served.kind, ChunkOutcome::Kind::Bytes) << served.miss;
    EXPECT_EQ(crypto::sha256(served.bytes), chunks[1]) << "the bytes the chunk digest names";
    EXPECT_EQ(std::string(served.bytes.begin(), served.bytes.end()), "second chunk");
    // B counts the answer once A has confirmed it, which may be just after A has read it.
    EXPECT_TRUE(replication::testing::eventually(
        [&] { return b->edge->metrics().blob_scoped_carriers.get("serve:reply_path") == 1u; }, 5s))
        << "answered on the request's link";
    // A blob B does not hold, and a chunk the named blob does not have: each refusal arrives.
    const ChunkOutcome unknown = blob_swarm::fetch_blob_chunk(
        *a->edge, holder, crypto::sha256(testing::bytes_of("no such blob")), chunks[0], 30s);
    EXPECT_EQ(unknown.kind, ChunkOutcome::Kind::Miss);
    EXPECT_EQ(unknown.miss, "NotHeld");
    const ChunkOutcome foreign = blob_swarm::fetch_blob_chunk(
        *a->edge, holder, root, crypto::sha256(testing::bytes_of("not one of its chunks")), 30s);
    EXPECT_EQ(foreign.kind, ChunkOutcome::Kind::Miss);
    EXPECT_EQ(foreign.miss, "PolicyDenied");
    EXPECT_EQ(b->edge->metrics().blob_serve_refusals.get("chunk_not_in_named_dag"), 1u);
    EXPECT_EQ(b->edge->metrics().envelopes_received_total.get("BlobChunkFetch"), 3u);
    EXPECT_EQ(b->mesh->live_link_count(), 1u) << "the fetches rode the one link";

    shutdown.send();
    run_a.join();
    run_b.join();
    ::setenv("FENRA_TEST_POSTGRES_URL", tcp_url.c_str(), 1);
  }
}

// A and B each reach only R, which runs a mesh transport alone, as a transport node: the two
// learn each other from their attested announces as R forwards them (Advisory, owning their key
// ids, nothing rooted without a directory), dial each other's destination through R and
// attribute what arrives to the dialling key. Over TCP (R serves both pairs) and over UDP (one
// socket pair per veth).
// R as a transport node serving TCP on its address toward A (section 0) and toward B (1).
transport::MeshTransportConfig tcp_relay_config(const char* toward_a, const char* toward_b) {
  transport::MeshTransportConfig config;
  for (const char* address : {toward_a, toward_b}) {
    auto section = testing::tcp_server();
    section.listen_ip = address;
    config.interfaces.push_back(section);
  }
  config.federation_key_id = "relay";
  config.enable_transport = true;
  return config;
}

// A TCP client section that dials R's server `section` at `relay_address`.
bravindle::interfaces::InterfaceConfig tcp_relay_client(const testing::ListeningMesh& relay,
                                                        const char* relay_address,
                                                        std::size_t section) {
  auto c = testing::tcp_client(relay.transport->tcp_server_port(section).value_or(0));
  c.target_host = relay_address;
  return c;
}

TEST(MeshNetns, PeersAcrossATransportNodeBindFromRelayedAnnouncesAndExchange) {
  const char* a_address = std::getenv("NETNS_A");
  const char* ra_address = std::getenv("NETNS_RA");
  const char* b_address = std::getenv("NETNS_B");
  const char* rb_address = std::getenv("NETNS_RB");
  if (!a_address || !ra_address || !b_address || !rb_address)
    GTEST_SKIP() << "needs scripts/with-netns";
  using bravindle::interfaces::InterfaceConfig;
  auto attested = [](std::uint8_t seed, InterfaceConfig section, std::string& key_id) {
    transport::MeshTransportConfig config;
    config.interfaces.push_back(std::move(section));
    config.federation_signer = testing::announce_signer_for(seed, key_id);
    config.federation_key_id = key_id;
    config.rooting_directory = testing::every_route_verified();
    config.local_epoch = seed;
    // UDP has no connection whose start announces: the period brings each announce through.
    config.announce_interval = std::chrono::seconds(1);
    return config;
  };
  auto await_binding = [](transport::MeshTransport& on, const std::string& key) {
    std::optional<transport::PeerBinding> binding;
    fenra::test_support::eventually([&] { return (binding = on.peer_binding(key)).has_value(); },
                                    20s);
    return binding;
  };

  for (const bool over_udp : {false, true}) {
    SCOPED_TRACE(over_udp ? "udp" : "tcp");
    base::log::Capture quiet;
    std::optional<testing::ListeningMesh> relay, a, b;
    std::string a_key, b_key;
    in_namespace("R", [&] {
      if (!over_udp) {
        relay.emplace(tcp_relay_config(ra_address, rb_address));
        return;
      }
      transport::MeshTransportConfig config;
      config.interfaces.push_back(testing::udp_section(ra_address, 4243, a_address, 4242));
      config.interfaces.push_back(testing::udp_section(rb_address, 4243, b_address, 4242));
      config.federation_key_id = "relay";
      config.enable_transport = true;
      relay.emplace(std::move(config));
    });
    auto client = [&](const char* own, const char* relay_address, std::size_t section) {
      if (over_udp) return testing::udp_section(own, 4242, relay_address, 4243);
      return tcp_relay_client(*relay, relay_address, section);
    };
    in_namespace("A", [&] { a.emplace(attested(81, client(a_address, ra_address, 0), a_key)); });
    in_namespace("B", [&] { b.emplace(attested(82, client(b_address, rb_address, 1), b_key)); });

    const auto b_on_a = await_binding(*a->transport, b_key);
    const auto a_on_b = await_binding(*b->transport, a_key);
    ASSERT_TRUE(b_on_a && a_on_b) << "each binds the other from the announce R forwarded";
    EXPECT_EQ(b_on_a->destination, b->transport->destination());
    EXPECT_EQ(a_on_b->destination, a->transport->destination());
    EXPECT_TRUE(b_on_a->owns_key);
    EXPECT_EQ(b_on_a->tier, transport::BindingTier::Advisory);

    const std::vector<std::uint8_t> to_b{'t', 'o', ' ', 'b'}, to_a{'t', 'o', ' ', 'a'};
    ASSERT_EQ(a->transport->send(b_key, to_b).kind, SendOutcome::Kind::Delivered);
    const auto at_b = b->await_frame(0);
    ASSERT_TRUE(at_b.has_value());
    EXPECT_EQ(at_b->envelope_bytes, to_b);
    EXPECT_EQ(at_b->source_key_id, std::optional<std::string>(a_key));
    ASSERT_EQ(b->transport->send(a_key, to_a).kind, SendOutcome::Kind::Delivered);
    const auto at_a = a->await_frame(0);
    ASSERT_TRUE(at_a.has_value());
    EXPECT_EQ(at_a->envelope_bytes, to_a);
    EXPECT_EQ(at_a->source_key_id, std::optional<std::string>(b_key));
    EXPECT_TRUE(relay->frames.empty()) << "R carries the links, it is the end of none";
  }
}

// Two fresh edges in A and B, each over its own directory, meet only through the announces R
// forwards. Each directory holds both nodes' key records under a steward the genesis in force
// trusts, and each node's hybrid-signed route reaches the other's admission: the announce binds
// the peer, the directory roots it, and frames cross R attributed to the rooted keys.
TEST(MeshNetns, FreshEdgesAcrossATransportNodeRootEachOtherThroughTheirDirectories) {
  const char* a_address = std::getenv("NETNS_A");
  const char* ra_address = std::getenv("NETNS_RA");
  const char* b_address = std::getenv("NETNS_B");
  const char* rb_address = std::getenv("NETNS_RB");
  if (!a_address || !ra_address || !b_address || !rb_address)
    GTEST_SKIP() << "needs scripts/with-netns";
  static const federation::genesis::test::SeedDocuments docs;
  const federation::accord::ScopedAccordSeed seed(docs.accord_holder_seed_json(),
                                                  docs.canonical_seed_json());
  const records::KeyRecord steward =
      federation::rooting::testing::registered(docs.a1, docs.a1, "steward");
  const testing::Identity ida(51, docs.a1), idb(53, docs.a1);
  const std::vector<records::KeyRecord> keys{steward, ida.record, idb.record};

  base::log::Capture quiet;
  std::optional<testing::ListeningMesh> relay;
  std::optional<testing::RootingNode> a, b;
  in_namespace("R", [&] { relay.emplace(tcp_relay_config(ra_address, rb_address)); });
  in_namespace("A", [&] { a.emplace(ida, keys, tcp_relay_client(*relay, ra_address, 0)); });
  in_namespace("B", [&] { b.emplace(idb, keys, tcp_relay_client(*relay, rb_address, 1)); });
  ASSERT_TRUE(b->rooting->admit_signed_route(a->route_bytes()));
  ASSERT_TRUE(a->rooting->admit_signed_route(b->route_bytes()));
  a->rooting->open();
  b->rooting->open();

  const auto rooted = [](const transport::PeerBinding& binding) {
    return binding.tier == transport::BindingTier::Rooted;
  };
  for (auto [node, peer] : {std::pair{&*a, &*b}, std::pair{&*b, &*a}}) {
    SCOPED_TRACE(node->identity.key_id);
    const auto binding = node->await_binding(peer->identity.key_id, rooted);
    ASSERT_TRUE(binding.has_value());
    ASSERT_EQ(binding->tier, transport::BindingTier::Rooted);
    EXPECT_EQ(binding->destination, peer->mesh.transport->destination());
    ASSERT_NE(binding->rooted_chain, nullptr);
    EXPECT_EQ(binding->rooted_chain->chain.back().key_id, "A1");
  }
  const std::vector<std::uint8_t> to_b{'t', 'o', ' ', 'b'}, to_a{'t', 'o', ' ', 'a'};
  ASSERT_EQ(a->mesh.transport->send(idb.key_id, to_b).kind, SendOutcome::Kind::Delivered);
  const auto at_b = b->mesh.await_frame();
  ASSERT_TRUE(at_b.has_value());
  EXPECT_EQ(at_b->envelope_bytes, to_b);
  EXPECT_EQ(at_b->source_key_id, std::optional<std::string>(ida.key_id));
  ASSERT_EQ(b->mesh.transport->send(ida.key_id, to_a).kind, SendOutcome::Kind::Delivered);
  const auto at_a = a->mesh.await_frame();
  ASSERT_TRUE(at_a.has_value());
  EXPECT_EQ(at_a->envelope_bytes, to_a);
  EXPECT_EQ(at_a->source_key_id, std::optional<std::string>(idb.key_id));
  EXPECT_TRUE(relay->frames.empty()) << "R carries the links, it is the end of none";
}

}  // namespace
}  // namespace fenra::edge
