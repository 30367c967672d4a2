// Two fresh edges, each under its own run loop with a mesh transport on 127.0.0.1 (a TCP
// server on one, a TCP client on the other): they announce and root each other, A's
// first-contact request carrying its key record reaches B over the mesh, B admits A's key and
// answers with its own, and A's waiter completes with B's key admitted from the answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "edge/tests/mesh_pair_support.hpp"
#include "fenra/codecs/opaque_bodies.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/engine/runtime.hpp"

namespace fenra::edge {
namespace {

using testing::Backend;

TEST(TransportMeshEdges, FirstContactOverTheMeshIsAdmittedAndAnswered) {
  base::log::Capture quiet;
  auto pair = testing::rooted_tcp_pair(Backend::Memory, 61, Backend::Sqlite, 63);
  auto& a = pair.a;
  auto& b = pair.b;
  b->edge->register_opaque_handler(
      7, [](const records::OpaqueRequestWire& request, std::string_view) {
        OpaqueAnswer answer{200, request.payload};
        std::reverse(answer.payload.begin(), answer.payload.end());
        return answer;
      });

  engine::Runtime runtime({.worker_threads = 2});
  ShutdownSender shutdown;
  std::jthread run_a([&] { run_edge(*a->edge, shutdown.subscribe(), runtime); });
  std::jthread run_b([&] { run_edge(*b->edge, shutdown.subscribe(), runtime); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the client connects
  a->mesh->announce();
  b->mesh->announce();

  ASSERT_FALSE(b->store->directory->lookup_public_key(a->node.key_id)) << "strangers at first";
  records::OpaqueRequestWire body;
  body.kind = 7;
  body.payload = {1, 2, 3};
  body.key_record = a->node.record;
  const auto bytes =
      build_signed_envelope(a->edge->signers(),
                            {b->node.key_id, records::MessageType::OpaqueRequest,
                             codecs::opaque_request_value(body), std::nullopt, std::nullopt},
                            a->edge->config().max_body_bytes);
  const auto [sent, digest] = reread_own_envelope(bytes);
  OneShot<OpaqueReply> answer;
  a->edge->register_opaque_waiter(digest, {b->node.key_id, "reticulum-rs", answer});
  ASSERT_EQ(a->mesh->send(b->node.key_id, bytes).kind, SendOutcome::Kind::Delivered);

  const std::optional<OpaqueReply> reply = answer.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(reply) << "no answer over the mesh";
  EXPECT_EQ(reply->response.status, 200);
  EXPECT_EQ(reply->response.payload, (std::vector<std::uint8_t>{3, 2, 1}));
  EXPECT_EQ(b->edge->metrics().first_contact_outcomes.get("first_contact_admitted"), 1u);
  EXPECT_TRUE(b->store->directory->lookup_public_key(a->node.key_id)) << "B admitted A's key";
  EXPECT_EQ(reply->introductions.keys_admitted, std::vector<std::string>{b->node.key_id});
  EXPECT_TRUE(a->store->directory->lookup_public_key(b->node.key_id)) << "A admitted B's key";
  EXPECT_EQ(a->mesh->live_link_count(), 1u) << "the answer rode the request's link";

  shutdown.send();
  run_a.join();
  run_b.join();
}

}  // namespace
}  // namespace fenra::edge
