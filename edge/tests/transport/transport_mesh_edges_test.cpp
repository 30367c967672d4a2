// Two fresh edges, each under its own run loop with a mesh transport on 127.0.0.1 (a TCP
// server on one, a TCP client on the other): they announce and root each other, A's
// first-contact request carrying its key record reaches B over the mesh, B admits A's key and
// answers with its own, and A's waiter completes with B's key admitted from the answer. The
// same through send_opaque_request, on edges built without a key record of their own: each
// finds its record in its directory, the request introduces the caller, the answer the callee.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "edge/tests/mesh_pair_support.hpp"
#include "edge/tests/mesh_paths_support.hpp"
#include "fenra/codecs/opaque_bodies.hpp"
#include "fenra/edge/network_events.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/sends.hpp"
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
  ASSERT_TRUE(testing::announce_until_paths(*a->mesh, *b->mesh)) << "no path between A and B";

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

TEST(TransportMeshEdges, SendOpaqueRequestIntroducesTheCallerToAStrangerAndOnlyThen) {
  base::log::Capture quiet;
  auto pair = testing::rooted_tcp_pair(Backend::Sqlite, 65, Backend::Memory, 67, false);
  const auto edge_of = [](testing::MeshNode& node) {
    node.edge.emplace(EdgeBuilder()
                          .transport(node.mesh)
                          .directory(node.store->directory)
                          .outbound_queue(node.store->queue)
                          .local_signer(node.node.signer)
                          .build());
  };
  auto& a = pair.a;
  auto& b = pair.b;
  edge_of(*a);
  edge_of(*b);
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
  ASSERT_TRUE(testing::announce_until_paths(*a->mesh, *b->mesh)) << "no path between A and B";

  ASSERT_FALSE(a->store->directory->lookup_public_key(b->node.key_id));
  ASSERT_FALSE(b->store->directory->lookup_public_key(a->node.key_id));
  const OpaqueAnswerReceived first = send_opaque_request(*a->edge, b->node.key_id, 9, {1, 2}, 30'000);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.payload, (std::vector<std::uint8_t>{2, 1}));
  const auto admitted = b->store->directory->lookup_public_key(a->node.key_id);
  ASSERT_TRUE(admitted) << "B admitted A's key";
  EXPECT_EQ(admitted->pubkey_ml_dsa_65_base64, a->node.record.record.pubkey_ml_dsa_65_base64);
  EXPECT_TRUE(a->store->directory->lookup_public_key(b->node.key_id))
      << "A admitted B's key from the answer's introductions";
  EXPECT_EQ(b->edge->metrics().first_contact_outcomes.get("first_contact_admitted"), 1u);

  // Now that A knows B, a second request carries no record: B's gate does not even look at it.
  const OpaqueAnswerReceived second = send_opaque_request(*a->edge, b->node.key_id, 9, {3}, 30'000);
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(b->edge->metrics().first_contact_outcomes.sum(), 1u);
  EXPECT_EQ(senders, (std::vector<std::string>{a->node.key_id, a->node.key_id}));

  shutdown.send();
  run_a.join();
  run_b.join();
}

// A request still being answered when the callee's run loop is told to stop: the loop returns
// only once that request's task has ended, so whoever owns the edge and its transport may drop
// them as soon as the loop is back, with no task left holding them.
TEST(TransportMeshEdges, TheRunLoopReturnsOnlyOnceTheRequestItIsAnsweringHasEnded) {
  base::log::Capture quiet;
  auto pair = testing::rooted_tcp_pair(Backend::Sqlite, 69, Backend::Memory, 71, false);
  auto& a = pair.a;
  auto& b = pair.b;
  for (testing::MeshNode* node : {a.get(), b.get()})
    node->edge.emplace(EdgeBuilder()
                           .transport(node->mesh)
                           .directory(node->store->directory)
                           .outbound_queue(node->store->queue)
                           .local_signer(node->node.signer)
                           .build());
  std::promise<void> entered;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  b->edge->register_opaque_handler(
      9, [&](const records::OpaqueRequestWire& request, std::string_view) {
        if (request.payload == std::vector<std::uint8_t>{7}) {
          entered.set_value();
          released.wait();
          finished.store(true);
        }
        return OpaqueAnswer{201, request.payload};
      });

  engine::Runtime runtime({.worker_threads = 2});
  ShutdownSender shutdown_a;
  ShutdownSender shutdown_b;
  std::atomic<bool> finished_when_returned{false};
  std::jthread run_a([&] { run_edge(*a->edge, shutdown_a.subscribe(), runtime); });
  std::jthread run_b([&] {
    run_edge(*b->edge, shutdown_b.subscribe(), runtime);
    finished_when_returned.store(finished.load());
  });
  ASSERT_TRUE(testing::announce_until_paths(*a->mesh, *b->mesh)) << "no path between A and B";
  ASSERT_EQ(send_opaque_request(*a->edge, b->node.key_id, 9, {1}, 30'000).status, 201);

  std::jthread asker([&] {
    try {
      (void)send_opaque_request(*a->edge, b->node.key_id, 9, {7}, 3'000);
    } catch (const std::exception&) {
      // B stops before it answers: the request may time out.
    }
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto b_interfaces = b->edge->event_bus()->subscribe(NetworkEventChannel::InterfaceEvents);
  shutdown_b.send();
  // B's listener has stopped once its transport's listen has ended ...
  bool listen_ended = false;
  while (!listen_ended) {
    auto got = b_interfaces.receive_for(std::chrono::seconds(20));
    if (got.status != BroadcastReceived<NetworkEvent>::Status::Value) break;
    listen_ended = got.value->kind == NetworkEventKind::TransportDown;
  }
  EXPECT_TRUE(listen_ended);
  // ... and a loop that did not wait for the request would return right after: a tenth of a
  // second more is ample for that (nothing shows a loop waiting).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  run_b.join();
  EXPECT_TRUE(finished_when_returned.load()) << "the loop returned with the request unfinished";
  asker.join();
  shutdown_a.send();
  run_a.join();
}

}  // namespace
}  // namespace fenra::edge
