// Node mode over a real engine: the relay and the read API come up in that order, the relay's
// address is the read API's port plus one, shutdown drains then stops and happens once, and a
// read API that cannot bind releases the relay.

#include "fenra/lens/node.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "edge/tests/edge_test_support.hpp"
#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/engine/engine.hpp"
#include "lens-core/tests/http_client.hpp"

namespace fenra::lens {
namespace {

class Node : public engine::EngineDataDirTest {
 protected:
  Node() : EngineDataDirTest("lens_node_") {}
  void SetUp() override {
    EngineDataDirTest::SetUp();
    engine_ = std::make_shared<const engine::EngineHandle>(engine::EngineHandle::open(
        identity_config("sqlite:///" + (dir_ / "store.db").string(), true)));
    settings_.relay_seed_dir = (dir_ / "seed" / "nested").string();  // created by start_node
    settings_.relay_transport = [this](const server::http::SocketAddress& addr) {
      relay_addr_ = addr;
      return std::make_shared<edge::testing::InProcessTransport>("mem");
    };
  }
  void TearDown() override {
    engine_.reset();
    EngineDataDirTest::TearDown();
  }
  void seed() {
    std::filesystem::create_directories(settings_.relay_seed_dir);
    std::ofstream(std::filesystem::path(settings_.relay_seed_dir) / "ed25519.seed",
                  std::ios::binary)
        << std::string(32, '\x41');
  }

  std::shared_ptr<const engine::EngineHandle> engine_;
  NodeSettings settings_;
  server::http::SocketAddress relay_addr_;
};

TEST_F(Node, StartsServesAndShutsDownOnce) {
  const std::uint16_t port = testing_http::free_port();
  settings_.listen_addr = {"127.0.0.1", port, false};
  // Without a seed the relay cannot start; the directory is there afterwards all the same.
  try {
    start_node(engine_, settings_);
    FAIL() << "a node without a relay seed";
  } catch (const NodeError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("node mode: relay: load relay signer: "))
        << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_directory(settings_.relay_seed_dir));
  EXPECT_EQ(testing_http::request(port, "GET", "/lens/api/v1/calibration_bundles").status, 0);
  seed();
  std::unique_ptr<LensNode> node = start_node(engine_, settings_);
  EXPECT_EQ(relay_addr_.port, port + 1);
  EXPECT_EQ(testing_http::request(port, "GET", "/lens/api/v1/calibration_bundles").status, 401);
  node->shutdown();
  EXPECT_FALSE(node->running());
  node->shutdown();  // a no-op
  EXPECT_EQ(testing_http::request(port, "GET", "/lens/api/v1/calibration_bundles").status, 0);
}

TEST_F(Node, AReadApiThatCannotBindReleasesTheRelay) {
  seed();
  const std::uint16_t port = testing_http::free_port();
  settings_.listen_addr = {"127.0.0.1", port, false};
  std::unique_ptr<LensNode> first = start_node(engine_, settings_);
  try {
    start_node(engine_, settings_);
    FAIL() << "bound twice";
  } catch (const NodeError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("node mode: http server: bind 127.0.0.1:"))
        << e.what();
  }
  EXPECT_EQ(testing_http::request(port, "GET", "/lens/api/v1/scores").status, 401);
  first->shutdown();
}

TEST(NodeAddress, TheRelayPortSaturates) {
  EXPECT_EQ((server::http::SocketAddress{"127.0.0.1", 65535, false}.next_port().port), 65535);
  EXPECT_EQ((server::http::SocketAddress{"127.0.0.1", 0, false}.next_port().port), 1);
}

}  // namespace
}  // namespace fenra::lens
