// Two edges, each under its own run loop, joined over HTTPS on 127.0.0.1: a first-contact
// opaque request reaches the other edge through its TLS listener, is answered by its handler,
// and the answer comes back the same way to the waiting request.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "fenra/codecs/opaque_bodies.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"
#include "fenra/engine/runtime.hpp"
#include "edge/tests/transport_http_test_support.hpp"

namespace fenra::edge {
namespace {

using testing::Backend;

struct HttpsPeer {
  std::unique_ptr<testing::Store> store;
  testing::Node node;
  http::DevCertPaths cert;
  std::string url;
  std::string addr;
  std::shared_ptr<http::HttpsTransport> transport;
  std::optional<Edge> edge;
};

TEST(TwoEdgesOverHttps, AFirstContactRequestIsAnsweredByTheOtherEdgesHandler) {
  base::log::Capture quiet;
  const std::string dir = ::testing::TempDir();
  HttpsPeer a;
  HttpsPeer b;
  int seed = 61;
  for (HttpsPeer* p : {&a, &b}) {
    p->store = testing::open_store(p == &a ? Backend::Memory : Backend::Sqlite);
    p->node = testing::make_node(std::uint8_t(seed), *p->store->directory);
    p->addr = http::testing::free_addr();
    p->url = "https://" + p->addr + "/edge/inbound";
    p->cert = http::generate_dev_self_signed(dir, "edge-" + std::to_string(seed), "127.0.0.1",
                                             http::testing::seed_of(std::uint8_t(seed + 100)));
    seed += 2;
  }
  for (HttpsPeer* p : {&a, &b}) {
    HttpsPeer& other = p == &a ? b : a;
    http::HttpServerConfig server{p->addr, p->cert.cert_path, p->cert.key_path};
    server.dev_self_signed = true;
    p->transport = std::make_shared<http::HttpsTransport>(
        server, http::HttpsClientSettings{.ca_pool_path = other.cert.cert_path},
        http::UrlMap{{other.node.key_id, other.url}});
    p->edge.emplace(EdgeBuilder()
                        .transport(p->transport)
                        .directory(p->store->directory)
                        .outbound_queue(p->store->queue)
                        .local_signer(p->node.signer)
                        .own_key_record(p->node.record)
                        .build());
  }
  b.edge->register_opaque_handler(
      7, [](const records::OpaqueRequestWire& request, std::string_view) {
        OpaqueAnswer answer{200, request.payload};
        std::reverse(answer.payload.begin(), answer.payload.end());
        return answer;
      });

  engine::Runtime runtime({.worker_threads = 2});
  ShutdownSender shutdown;
  std::jthread run_a([&] { run_edge(*a.edge, shutdown.subscribe(), runtime); });
  std::jthread run_b([&] { run_edge(*b.edge, shutdown.subscribe(), runtime); });

  records::OpaqueRequestWire body;
  body.kind = 7;
  body.payload = {1, 2, 3};
  body.key_record = a.node.record;
  const auto bytes =
      build_signed_envelope(a.edge->signers(),
                            {b.node.key_id, records::MessageType::OpaqueRequest,
                             codecs::opaque_request_value(body), std::nullopt, std::nullopt},
                            a.edge->config().max_body_bytes);
  const auto [sent, digest] = reread_own_envelope(bytes);
  OneShot<OpaqueReply> answer;
  a.edge->register_opaque_waiter(digest, {b.node.key_id, "http", answer});
  // B's listener says when it is bound.
  const auto b_listening = [&] {
    for (const auto& event : quiet.events())
      if (event.message == "HTTPS transport listening")
        for (const auto& field : event.fields)
          if (field.name == "addr" && field.value == b.addr) return true;
    return false;
  };
  ASSERT_TRUE(fenra::test_support::eventually(b_listening, std::chrono::seconds(20)));
  EXPECT_EQ(a.transport->send(b.node.key_id, bytes).kind, SendOutcome::Kind::Delivered);

  const std::optional<OpaqueReply> reply = answer.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(reply) << "no answer";
  EXPECT_EQ(reply->response.status, 200);
  EXPECT_EQ(reply->response.payload, (std::vector<std::uint8_t>{3, 2, 1}));
  EXPECT_EQ(b.edge->metrics().first_contact_outcomes.get("first_contact_admitted"), 1u);
  EXPECT_EQ(reply->introductions.keys_admitted, std::vector<std::string>{b.node.key_id});
  EXPECT_TRUE(b.store->directory->lookup_public_key(a.node.key_id));

  shutdown.send();
  run_a.join();
  run_b.join();
}

}  // namespace
}  // namespace fenra::edge
