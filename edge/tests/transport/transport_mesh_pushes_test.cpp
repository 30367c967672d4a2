// The link-up pushes over two real mesh transports on 127.0.0.1: a link B dials carries B's own
// announce, then its owner binding, before the envelope it was dialled for; A, on the link B
// opened, pushes its build bundle back, and no announce: it cannot prove its identity there.
// And the own build bundle's checks at construction, with its commitment in the announce
// attestation.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "edge/tests/mesh_listener_support.hpp"
#include "edge/tests/mesh_paths_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "edge/tests/verified_routes_support.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"
#include "fenra/edge/transport/link_pushes.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;
using testing::tcp_client;
using testing::tcp_server;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A build bundle of exactly `size` bytes (its padding inside the body).
std::vector<std::uint8_t> build_bundle(std::size_t size = 0) {
  const std::string head =
      R"({"schema":"fenra.mrg.signed-object.v1","kind":"build_attestation_bundle",)"
      R"("key_id":"key-a","created_at":"2026-01-01T00:00:00Z","body":{"manifest_contribution":)"
      R"({"pipeline":"ci","digest":"ab12"},"pad":")";
  const std::string tail = R"("}})";
  const std::size_t pad = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  return bytes_of(head + std::string(pad, 'p') + tail);
}

MeshTransportConfig config_for(std::string key, bravindle::interfaces::InterfaceConfig section) {
  MeshTransportConfig config;
  config.interfaces.push_back(std::move(section));
  config.federation_key_id = std::move(key);
  config.rooting_directory = testing::every_route_verified();
  config.announce_app_data = {0x01, 0x02, 0x03};
  config.link_timeout = 10s;
  config.path_timeout = 30s;
  return config;
}

using fenra::test_support::eventually;

std::size_t count_messages(const base::log::Capture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const auto& event : capture.events())
    if (event.message == message) ++n;
  return n;
}

TEST(TransportMeshPushes, DialledAndAcceptedLinksCarryTheirPushesFirst) {
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture capture;
  const FrameBytes owner_frame = {'F', 'R', 'P', 'L', 0x01, 0x7B, 0x7D};

  auto a_config = config_for("key-a", tcp_server());
  a_config.own_build_bundle = build_bundle();
  testing::ListeningMesh a(std::move(a_config));
  const auto port = a.transport->tcp_server_port(0);
  ASSERT_TRUE(port.has_value());
  int owner_asked = 0;
  auto b_config = config_for("key-b", tcp_client(*port));
  b_config.owner_binding_source = [&]() -> std::optional<FrameBytes> {
    ++owner_asked;
    return owner_frame;
  };
  testing::ListeningMesh b(std::move(b_config));
  auto metrics = std::make_shared<EdgeMetrics>();
  b.transport->attach_metrics(metrics);

  a.transport->bind_peer("key-b", {b.transport->destination(), BindingTier::Rooted});
  b.transport->bind_peer("key-a", {a.transport->destination(), BindingTier::Rooted});
  ASSERT_TRUE(edge::testing::announce_until_paths(*a.transport, *b.transport))
      << "no path between A and B";
  // The send waits for A's path (its announce) within the path wait.
  ASSERT_EQ(b.transport->send("key-a", bytes_of("probe")).kind, SendOutcome::Kind::Delivered);

  // On A: the owner binding arrives before the envelope B dialled for, both from B.
  const auto first = a.await_frame(0, 30s);
  const auto second = a.await_frame(1, 30s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->envelope_bytes, owner_frame);
  EXPECT_EQ(second->envelope_bytes, bytes_of("probe"));
  EXPECT_EQ(first->source_key_id, std::optional<std::string>("key-b"))
      << "the own announce pushed first attributed the link";
  EXPECT_EQ(owner_asked, 1);
  EXPECT_EQ(metrics->named_counters.get("owner_binding_pushed"), 1u);

  // A pushed its bundle on the link B opened; B took it (consumed by the rooting path, whose
  // directory here verifies no bundle).
  const auto drop_reasons_now = [&] {
    std::vector<std::string> reasons;
    for (const auto& event : capture.events())
      if (event.message ==
          "inbound frame DROPPED \u2014 not delivered (FenraEdge#425 receive-side choke point)")
        for (const auto& f : event.fields)
          if (f.name == "reason") reasons.push_back(f.value.value_or(""));
    return reasons;
  };
  const auto bundle_refusals_now = [&] {
    std::vector<std::string> refusals;
    for (const auto& event : capture.events())
      if (event.message.starts_with("link-borne build-attestation bundle REFUSED"))
        for (const auto& f : event.fields)
          if (f.name == "refusal") refusals.push_back(f.value.value_or(""));
    return refusals;
  };
  ASSERT_TRUE(eventually([&] { return bundle_refusals_now().size() == 1; }, 30s))
      << "A's bundle reaches B";
  // B bound A with no announced commitment to check the bundle against.
  EXPECT_EQ(bundle_refusals_now(), (std::vector<std::string>{"no-announced-commitment"}));
  EXPECT_EQ(
      count_messages(capture, "own build-attestation bundle served on link-up (FenraEdge#436)"),
      1u);
  EXPECT_EQ(
      count_messages(capture, "own announce served on link-up, first on the link (FenraEdge#627)"),
      1u)
      << "from B's dial only: A pushes no announce on the link it accepted";
  EXPECT_EQ(count_messages(capture, "own owner-binding pushed on a dialed link (FenraEdge#727)"),
            1u)
      << "only the dialling side pushes its owner binding";
  // Nothing either side pushed was refused; the link stays A's by the destination B dialled.
  EXPECT_EQ(drop_reasons_now(), std::vector<std::string>{});
  EXPECT_EQ(b.transport->live_link_count(), 1u);

  // A second send rides the same link: nothing is pushed again.
  ASSERT_EQ(b.transport->send("key-a", bytes_of("again")).kind, SendOutcome::Kind::Delivered);
  const auto third = a.await_frame(2, 30s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->envelope_bytes, bytes_of("again"));
  EXPECT_EQ(owner_asked, 1);
  base::log::set_level(base::log::Level::kInfo);
}

TEST(TransportMeshPushes, TheOwnBuildBundleIsCheckedAndCommittedToAtConstruction) {
  base::log::Capture quiet;
  const auto refused = [](std::vector<std::uint8_t> bundle) -> std::string {
    testing::ScratchFolder dir;
    auto config = config_for("key-a", tcp_server());
    config.storage_dir = dir.path();
    config.own_build_bundle = std::move(bundle);
    try {
      MeshTransport transport(std::move(config));
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), TransportError::Kind::Config);
      return e.what();
    }
    return "built";
  };
  EXPECT_EQ(refused(build_bundle(65'537)),
            "transport configuration error: own_build_bundle is 65537 bytes; the peer-bundle cap "
            "is 65536 (FenraEdge#436/#437)");
  const std::string not_a_bundle =
      "transport configuration error: own_build_bundle is not a build_attestation_bundle "
      "SignedMrgObject with a canonicalizable manifest_contribution \u2014 no manifest commitment "
      "can be announced (FenraEdge#436)";
  EXPECT_EQ(refused(bytes_of(R"({"kind":"build_attestation_bundle"})")), not_a_bundle);
  EXPECT_EQ(refused(bytes_of("not json at all")), not_a_bundle);

  // Exactly at the cap, with a signer: the attestation carries the bundle's commitment.
  const auto bundle = build_bundle(65'536);
  ASSERT_EQ(bundle.size(), 65'536u);
  testing::ScratchFolder dir;
  auto config = config_for("", tcp_server());
  config.storage_dir = dir.path();
  config.federation_signer = testing::announce_signer_for(5, config.federation_key_id);
  config.own_build_bundle = bundle;
  MeshTransport transport(std::move(config));
  const AnnounceAttestation attestation = parse_attestation(transport.announce_app_data());
  EXPECT_EQ(attestation.manifest_commitment, bundle_manifest_commitment(bundle));
  ASSERT_TRUE(attestation.manifest_commitment);
}

}  // namespace
}  // namespace fenra::edge::transport
