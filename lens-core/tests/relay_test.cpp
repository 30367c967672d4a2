// The relay roles over a real engine: the trace batch handler storing the batches an edge
// hands it (and only those of its kind, and on past a refused one), and a relay edge's start,
// refusals and shutdown.

#include "fenra/lens/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "edge/tests/edge_test_support.hpp"
#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/hybrid_signing.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/lens/batch.hpp"
#include "fenra/lens/capture.hpp"
#include "fenra/lens/engine_directory.hpp"
#include "fenra/lens/inflight.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/queue/sqlite_outbound_queue.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/testing/signers.hpp"
#include "lens-core/tests/http_client.hpp"

namespace fenra::lens {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// The pipeline runs on the engine's blocking pool, as the Python surface runs it.
CaptureOutcome capture_event_for_test(CaptureClient& client, ComponentEvent event) {
  return client.engine->run([&] { return capture(client, std::move(event)); });
}

class Relay : public engine::EngineDataDirTest {
 protected:
  Relay() : EngineDataDirTest("lens_relay_") {}

  void SetUp() override {
    EngineDataDirTest::SetUp();
    engine_ = std::make_shared<const engine::EngineHandle>(engine::EngineHandle::open(
        identity_config("sqlite:///" + (dir_ / "store.db").string(), true)));
    services_ = engine_->parts().services;
    services_.directory = engine_directory(*engine_);
    engine::register_self_federation_key(services_, [](const std::string&) {},
                                         {"agent", "node", std::nullopt, std::nullopt, {}});
  }
  void TearDown() override {
    engine_.reset();
    EngineDataDirTest::TearDown();
  }

  // One batch of one trace signed by `signer` (the engine's own unless told otherwise).
  std::vector<std::uint8_t> batch(const std::string& thought,
                                  const records::LocalSigner* other = nullptr) {
    InflightStore store;
    ComponentEvent e;
    e.event_type = "ACTION_RESULT";
    e.thought_id = thought;
    e.timestamp = "2026-01-01T00:00:00Z";
    e.agent_id_hash = "agent";
    SealedTrace trace = std::get<Completed>(store.accumulate(e, thought)).trace;
    trace.trace_level = "generic";
    const std::string bytes = canonical_bytes_for(trace);
    const auto* msg = reinterpret_cast<const std::uint8_t*>(bytes.data());
    engine::EngineServices services = services_;
    std::shared_ptr<const records::LocalSigner> keep;
    if (other)
      services.local_signer = std::shared_ptr<const records::LocalSigner>(other, [](auto*) {});
    const records::HybridSignature sig = engine::sign_hybrid(services, {msg, bytes.size()});
    const std::string key_id = engine::derive_key_id(*services.local_signer);
    stamp_hybrid_signature(trace, sig.classical.signature, key_id, sig.pqc.signature,
                           sig.pqc.public_key, key_id);
    const std::string doc =
        build_batch_bytes({trace}, {"2026-01-01T00:00:01+00:00", "2026-01-01T00:00:00+00:00",
                                    "generic", "3.0.0", std::nullopt});
    return {doc.begin(), doc.end()};
  }

  std::int64_t stored_traces() {
    return store::sqlite::backend_of(engine_->parts().backend)->run_reader_task([](store::sqlite::Connection& db) {
      store::sqlite::Statement s = db.prepare("SELECT COUNT(DISTINCT trace_id) FROM trace_events");
      s.step();
      return s.column_int64(0);
    });
  }
  bool wait_for_traces(std::int64_t n) {
    return eventually([&] { return stored_traces() >= n; });
  }
  // How many of the batches of these thoughts are stored.
  std::int64_t stored_thoughts(const std::string& a, const std::string& b) {
    return store::sqlite::backend_of(engine_->parts().backend)->run_reader_task([&](store::sqlite::Connection& db) {
      store::sqlite::Statement s = db.prepare(
          "SELECT COUNT(DISTINCT thought_id) FROM trace_events WHERE thought_id IN (?1, ?2)");
      s.bind(1, a).bind(2, b);
      s.step();
      return s.column_int64(0);
    });
  }

  std::string write_seeds(bool with_pqc) {
    const std::filesystem::path seed_dir = dir_ / "relay-seed";
    std::filesystem::create_directories(seed_dir);
    std::ofstream(seed_dir / "ed25519.seed", std::ios::binary) << std::string(32, '\x21');
    if (with_pqc)
      std::ofstream(seed_dir / "ml_dsa_65.seed", std::ios::binary) << std::string(32, '\x22');
    return seed_dir.string();
  }

  std::shared_ptr<const engine::EngineHandle> engine_;
  engine::EngineServices services_;
};

TEST_F(Relay, TheHandlerStoresBatchesOfItsKindAndGoesOnPastARefusal) {
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture capture;
  {
    edge::Edge edge =
        edge::EdgeBuilder()
            .directory(services_.directory)
            .outbound_queue(std::make_shared<store::sqlite::queue::SqliteOutboundQueue>(
                store::sqlite::backend_of(engine_->parts().backend)))
            .local_signer(engine_->parts().local_signer)
            .transport(std::make_shared<edge::testing::InProcessTransport>("mem"))
            .build();
    attach_trace_batch_handler(engine_, edge);
    const auto stranger = test_support::local_signer("stranger", 0x33);
    edge.fan_out_opaque_event({"peer-a", kAccordEventsBatchKind, batch("refused", stranger.get())});
    edge.fan_out_opaque_event({"peer-b", 0x00050002, batch("other-kind")});
    edge.fan_out_opaque_event({"peer-c", kAccordEventsBatchKind, batch("stored")});
    ASSERT_TRUE(wait_for_traces(1));
  }  // the edge ends: the receive task ends after what was queued
  const auto handler_lines = [&] {
    std::vector<std::string> lines;
    for (const auto& e : capture.events()) {
      if (e.target != "fenra_lens_core::role::handler") continue;
      lines.push_back(e.message + " peer=" + e.fields[0].value.value_or(""));
    }
    return lines;
  };
  // The stored batch, the last queued, is logged once its rows are in.
  EXPECT_TRUE(eventually([&] { return handler_lines().size() >= 2; }));
  EXPECT_EQ(stored_traces(), 1);
  const std::vector<std::string> lines = handler_lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "relay failed to persist opaque trace batch (kind 0x00050001) peer=peer-a",
                       "relay persisted opaque trace batch (kind 0x00050001) peer=peer-c"}));
  base::log::set_level(base::log::Level::kInfo);
}

// Two attachments to one edge are two receive tasks: each hands the batch to the engine, which
// stores it once and counts the second as deduplicated.
TEST_F(Relay, TwoAttachmentsHandEveryBatchToTheEngineTwice) {
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture capture;
  {
    edge::Edge edge =
        edge::EdgeBuilder()
            .directory(services_.directory)
            .outbound_queue(std::make_shared<store::sqlite::queue::SqliteOutboundQueue>(
                store::sqlite::backend_of(engine_->parts().backend)))
            .local_signer(engine_->parts().local_signer)
            .transport(std::make_shared<edge::testing::InProcessTransport>("mem"))
            .build();
    EXPECT_NE(attach_trace_batch_handler(engine_, edge), attach_trace_batch_handler(engine_, edge));
    edge.fan_out_opaque_event({"peer-a", kAccordEventsBatchKind, batch("twice")});
    eventually([&] {
      int persisted = 0;
      for (const auto& e : capture.events()) persisted += e.message.starts_with("relay persisted");
      return persisted == 2;
    });
  }
  std::vector<std::string> deduplicated;
  for (const auto& e : capture.events()) {
    if (!e.message.starts_with("relay persisted")) continue;
    for (const auto& f : e.fields) {
      if (f.name == "deduplicated") deduplicated.push_back(f.value.value_or(""));
    }
  }
  std::sort(deduplicated.begin(), deduplicated.end());
  EXPECT_EQ(deduplicated, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(stored_traces(), 1);
  base::log::set_level(base::log::Level::kInfo);
}

TEST_F(Relay, StartRefusalsAndAShutdownThatHappensOnce) {
  RelaySettings settings{"fenra-node-v0.4", (dir_ / "empty").string(),
                         std::make_shared<edge::testing::InProcessTransport>("mem")};
  std::filesystem::create_directories(settings.seed_dir);
  try {
    start_relay(engine_, settings);
    FAIL() << "started without a seed";
  } catch (const RelayError& e) {
    EXPECT_EQ(e.kind(), RelayError::Kind::LoadRelaySigner);
    EXPECT_TRUE(
        std::string(e.what()).starts_with("load relay signer: load_local_seed: reading "
                                          "Ed25519 local seed from "))
        << e.what();
  }
  settings.seed_dir = write_seeds(true);
  RelayRuntime relay = start_relay(engine_, settings);
  relay.shutdown();
  relay.shutdown();  // nothing left to stop
  // A classical-only seed directory still makes a relay.
  std::filesystem::remove(std::filesystem::path(settings.seed_dir) / "ml_dsa_65.seed");
  RelayRuntime classical = start_relay(engine_, settings);
  classical.shutdown();
}

// Two edges over real HTTP on 127.0.0.1: another node's edge queues trace batches for the relay
// as opaque events, its dispatcher posts them, and the relay's handler stores them; a batch of
// another kind is delivered but never stored. After the relay's shutdown its listener is gone.
TEST_F(Relay, ARelayStoresTheBatchesAnotherNodesEdgeSendsOverHttp) {
  const std::uint16_t relay_port = testing_http::free_port();
  const std::uint16_t sender_port = testing_http::free_port();
  // The sender keeps a store of its own, which knows the relay's key (the relay's seeds are
  // those of seed byte 0x21); the relay's directory (the engine's) knows the sender's.
  const std::unique_ptr<edge::testing::Store> store =
      edge::testing::open_store(edge::testing::Backend::Sqlite);
  const edge::testing::Node relay_key = edge::testing::make_node(0x21, *store->directory);
  const edge::testing::Node sender = edge::testing::make_node(0x51, *store->directory);
  services_.directory->put_public_key(sender.record);
  RelaySettings settings{
      relay_key.key_id, write_seeds(true),
      std::make_shared<edge::http::HttpTransport>("127.0.0.1:" + std::to_string(relay_port),
                                                  edge::http::UrlMap{}, std::chrono::seconds(5))};
  RelayRuntime relay = start_relay(engine_, settings);

  edge::EdgeConfig config = edge::EdgeConfig::defaults();
  config.outbound.poll_interval = 50ms;
  const edge::Edge sending =
      edge::EdgeBuilder()
          .config(config)
          .directory(store->directory)
          .outbound_queue(store->queue)
          .local_signer(sender.signer)
          .transport(std::make_shared<edge::http::HttpTransport>(
              "127.0.0.1:" + std::to_string(sender_port),
              edge::http::UrlMap{
                  {relay_key.key_id, "http://127.0.0.1:" + std::to_string(relay_port) +
                                         std::string(edge::http::EDGE_INBOUND_PATH)}},
              std::chrono::seconds(5)))
          .build();
  edge::ShutdownSender stop_sender;
  std::jthread sender_loop([&, receiver = stop_sender.subscribe()]() mutable {
    edge::run_edge(sending, receiver, *engine_->runtime_share().get());
  });
  // Stops the sender's loop before its thread is joined, on every way out of the test.
  const std::shared_ptr<void> stop_first(nullptr, [&](void*) { stop_sender.send(); });
  edge::send_opaque_event(sending, relay_key.key_id, 0x00050002, batch("other-kind"), std::nullopt);
  edge::send_opaque_event(sending, relay_key.key_id, kAccordEventsBatchKind, batch("one"),
                          std::nullopt);
  edge::send_opaque_event(sending, relay_key.key_id, kAccordEventsBatchKind, batch("two"),
                          std::nullopt);
  // The batch of another kind was queued first: by the time both later ones are stored it has
  // been delivered and passed over.
  EXPECT_TRUE(eventually([&] { return stored_thoughts("one", "two") == 2; }));
  EXPECT_EQ(stored_traces(), 2);

  relay.shutdown();
  EXPECT_EQ(testing_http::request(relay_port, "POST", "/edge/inbound").status, 0);
}

// The capture pipeline in process: the trace-sealed hook sees every persisted trace, and a tee
// that cannot be written uses its sequence number up and only warns.
TEST_F(Relay, APersistedCaptureCallsTheTraceSealedHook) {
  static std::vector<std::string> sealed;
  ASSERT_TRUE(set_trace_sealed_hook([](const std::string& id) { sealed.push_back(id); }));
  EXPECT_FALSE(set_trace_sealed_hook([](const std::string&) {}));  // filled once
  CaptureClient client;
  client.trace_level = "generic";
  client.consent_timestamp = "2026-01-01T00:00:00Z";
  client.local_copy_dir = (dir_ / "absent").string();
  client.engine = engine_;
  auto closing = [](const char* thought) {
    ComponentEvent e;
    e.event_type = "ACTION_RESULT";
    e.thought_id = thought;
    e.timestamp = "2026-01-01T00:00:00Z";
    e.agent_id_hash = "agent";
    return e;
  };
  base::log::Capture capture;
  const CaptureOutcome first = capture_event_for_test(client, closing("one"));
  ASSERT_TRUE(std::holds_alternative<SealedAndPersisted>(first));
  EXPECT_EQ(std::get<SealedAndPersisted>(first).signatures_verified, 1u);
  std::filesystem::create_directories(dir_ / "absent");
  capture_event_for_test(client, closing("two"));
  EXPECT_EQ(sealed, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "absent" / "lens-batch-00000001.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent" / "lens-batch-00000000.json"));
  bool warned = false;
  for (const auto& e : capture.events()) {
    warned = warned || e.message.starts_with("tee write failed (best-effort; persist continues): ");
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace fenra::lens
