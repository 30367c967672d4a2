// The delivery start over a real engine and an edge built in process: an edge without a mesh
// transport is refused with the text that tells the host how to boot it, and that refusal leaves
// nothing installed, so a later start over an edge with one goes through. The delivery state is
// process-wide and set once, so this is the one test that starts it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "bravindle/std/interface_config.hpp"
#include "loops/delivery/controller.hpp"
#include "loops/delivery/embedded_services.hpp"
#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/assembly/edge_assembly.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/edge_slot.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::server::loops::delivery {
namespace {

class DeliveryStart : public engine::EngineDataDirTest {
 protected:
  DeliveryStart() : EngineDataDirTest("fenra_delivery_start_") {}
};

std::string start_refusal() {
  try {
    (void)start_federation_delivery({}, std::nullopt);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST_F(DeliveryStart, AnEdgeWithoutTheMeshIsRefusedAndALaterStartOverOneGoesThrough) {
  base::log::Capture log;
  engine::EngineConfig config = identity_config("sqlite:///" + (dir_ / "node.db").string(), true);
  config.pqc_sweep_on_init = false;
  engine::EngineHandle engine = engine::EngineHandle::open(config);
  const engine::EngineServices services = embedded_services(engine);

  // The edge a host boots with its mesh disabled carries an HTTPS transport alone.
  const auto parts = [&](std::shared_ptr<edge::EdgeTransport> transport) {
    edge::assembly::EdgeParts out;
    out.config = edge::EdgeConfig::defaults();
    out.directory = services.directory;
    out.queue = edge::assembly::outbound_queue_of({engine.parts().backend});
    out.author_signer = services.local_signer;
    out.transports.push_back(std::move(transport));
    return out;
  };
  const auto https = std::make_shared<edge::http::HttpsTransport>(
      std::nullopt, edge::http::HttpsClientSettings{}, edge::http::UrlMap{});
  const auto bare = std::make_shared<const edge::Edge>(edge::assembly::build_edge(parts(https)));
  edge::install_current_edge(bare);
  EXPECT_EQ(start_refusal(),
            "federation delivery: the embedded Edge has no Reticulum transport \u2014 cannot "
            "deliver (boot the edge with disable_reticulum=false)");
  EXPECT_FALSE(is_started());
  EXPECT_FALSE(canonical_targets());
  EXPECT_EQ(held_runtime(), nullptr);

  edge::transport::MeshTransportConfig mesh_config;
  mesh_config.storage_dir = dir_ / "mesh";
  std::filesystem::create_directories(mesh_config.storage_dir);
  mesh_config.federation_key_id = signer_key_id(*bare);
  const auto mesh = std::make_shared<edge::transport::MeshTransport>(std::move(mesh_config));
  const auto meshed = std::make_shared<const edge::Edge>(edge::assembly::build_edge(parts(mesh)));
  edge::install_current_edge(meshed);
  EXPECT_EQ(start_refusal(), "");
  EXPECT_TRUE(is_started());
  EXPECT_NE(held_runtime(), nullptr);
  std::size_t started = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("federation delivery controller started") != std::string::npos) ++started;
  }
  EXPECT_EQ(started, 1u);
  stop_federation_delivery();
  (void)engine.close_blocking(std::chrono::seconds(10), false);
}

}  // namespace
}  // namespace fenra::server::loops::delivery
