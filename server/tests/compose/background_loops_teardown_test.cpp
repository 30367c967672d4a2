// Two serves' loops in one process over one engine: each composes its Edge over a mesh
// transport listening on the same port, starts its loops and tears them down. The first serve's
// transport is still held when the second composes (by the first's loops object, the process's
// edge slot and what the loops kept), yet the port is free once the teardown returns, so the
// second node binds it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "compose/background_loops.hpp"
#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/server/config.hpp"
#include "fenra/testing/port_probe.hpp"

namespace fenra::server::compose {
namespace {

using namespace std::chrono_literals;

class ComposeTeardown : public engine::EngineDataDirTest {
 protected:
  ComposeTeardown() : EngineDataDirTest("fenra_compose_teardown_") {}
};

TEST_F(ComposeTeardown, TheMeshPortIsFreeOnceTheTeardownReturns) {
  engine::EngineConfig engine_config =
      identity_config("sqlite:///" + (dir_ / "node.db").string(), true);
  engine_config.pqc_sweep_on_init = false;
  engine::EngineHandle engine = engine::EngineHandle::open(engine_config);
  engine::Runtime runtime(engine::RuntimeOptions{.worker_threads = 2});

  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x5a);
  const auto signer = std::make_shared<const keyring::Ed25519SoftwareSigner>(
      keyring::Ed25519SoftwareSigner::new_with_seed(seed, "node"));
  const auto pub = signer->public_key();
  const std::string key_id =
      records::format_key_id("node", std::span<const std::uint8_t, 32>(pub.data(), 32));

  config::ServerConfig config;
  config.data_dir = dir_ / "data";
  std::filesystem::create_directories(config.data_dir);
  config.listen_addr = *config::SocketAddress::parse("127.0.0.1:0");
  BackgroundInputs inputs;
  inputs.engine = &engine;
  inputs.runtime = &runtime;
  inputs.config = &config;
  inputs.federation_key_id = key_id;
  inputs.node_key_ids = {key_id};
  inputs.ed25519 = signer;

  std::vector<std::string> unfinished;
  const BackgroundLoops::AwaitStep await_step = [&](const std::string& step,
                                                    const std::shared_future<void>& done) {
    if (done.wait_for(20s) != std::future_status::ready) unfinished.push_back(step);
  };

  std::unique_ptr<BackgroundLoops> first = BackgroundLoops::compose_edge(inputs);
  const std::uint16_t port = first->mesh_port().value_or(0);
  ASSERT_NE(port, 0);
  first->start_loops();
  EXPECT_EQ(fenra::testing::listener_bind_error(port), "Address already in use");
  first->teardown(await_step);
  EXPECT_TRUE(unfinished.empty()) << unfinished.front();
  EXPECT_EQ(fenra::testing::listener_bind_error(port), "");

  // The second serve listens where the first did, the first's loops object still alive.
  config.listen_addr = *config::SocketAddress::parse("127.0.0.1:" + std::to_string(port));
  std::unique_ptr<BackgroundLoops> second = BackgroundLoops::compose_edge(inputs);
  EXPECT_EQ(second->mesh_port(), port);
  second->start_loops();
  second->teardown(await_step);
  EXPECT_TRUE(unfinished.empty());
  EXPECT_EQ(fenra::testing::listener_bind_error(port), "");

  second.reset();
  first.reset();
  (void)engine.close_blocking(10s, false);
}

}  // namespace
}  // namespace fenra::server::compose
