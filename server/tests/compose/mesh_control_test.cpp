// Mesh control end to end in one process: an envelope the owner signs travels through the
// self-routing send to the responder, which checks signer, target, freshness, nonce and the
// operation before it dispatches into the node router as the owner from the loopback address.

#include <gtest/gtest.h>

#include "compose/mesh_control.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/http/router.hpp"
#include "test_signers.hpp"
#include "trace_test_support.hpp"

namespace fenra::server::compose {
namespace {

namespace json = base::json;
namespace tt = engine::trace::test;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class MeshControl : public ::testing::Test {
 protected:
  MeshControl()
      : node_(engine::test::make_identity("mc-node", 70)),
        owner_(engine::test::make_identity("mc-owner", 71)),
        stranger_(engine::test::make_identity("mc-stranger", 72)) {
    node_key_ = engine::derive_key_id(*node_.local);
    owner_key_ = engine::derive_key_id(*owner_.local);
    for (const auto* who : {&node_, &owner_, &stranger_}) {
      fx_.seed_key(engine::derive_key_id(*who->local), base::base64_encode(who->local->public_key()),
                   who->local->local_pqc_public_key_b64());
    }
    // The owner binding: the owner's delegation to this node.
    fx_.backend->run_writer_task([&](store::sqlite::Connection& connection) {
      store::sqlite::Statement insert = connection.prepare(
          "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
          "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
          "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
          "persist_row_hash, subject_key_ids, admitted_at) VALUES ('own-1', ?1, ?2, "
          "'delegates_to', '2026-01-01T00:00:00+00:00', "
          "'{\"delegation_purpose\":\"owner_binding\"}', x'00', 'sig', ?1, "
          "'2026-01-01T00:00:00+00:00', 'h-own-1', '[]', '2026-01-01T00:00:00+00:00')");
      insert.bind(1, owner_key_).bind(2, node_key_);
      insert.run();
      // The owner is a person; the node is a node.
      store::sqlite::Statement user = connection.prepare(
          "UPDATE federation_keys SET identity_type = CASE key_id WHEN ?1 THEN 'user' "
          "WHEN ?2 THEN 'node' ELSE identity_type END");
      user.bind(1, owner_key_).bind(2, node_key_);
      user.run();
    });
    state_ = std::make_shared<ControlResponderState>();
    state_->node_key_id = node_key_;
    state_->directory = fx_.directory;
    relay_.mesh_send = self_routing_mesh_send(
        state_, [this](const std::string& target, std::uint32_t, std::vector<std::uint8_t> payload,
                       std::uint64_t) -> MeshSendOutcome {
          captured_ = std::move(payload);
          if (target == "captured") return MeshAnswer{299, {}};
          return MeshUnreachable{"no route to " + target};
        });
  }

  void build_router() {
    auto router = std::make_shared<http::Router>();
    router->get("/v1/federation/self-key-record", [](const http::Request& request) {
      return http::Response::json(
          200, R"({"peer":")" + request.peer_address + R"(","bearer":)" +
                   (request.header("authorization") ? "true" : "false") + "}");
    });
    router->post("/v1/federation/peering", [](const http::Request& request) {
      return http::Response::json(201, std::string(request.header("content-type").value_or("-")) +
                                           " " + request.body);
    });
    ASSERT_TRUE(state_->router_slot->set(router));
    EXPECT_FALSE(state_->router_slot->set(std::make_shared<http::Router>()));
  }

  RelayOutcome send(const engine::test::Identity& who, const std::string& target,
                    const std::string& method, const std::string& path,
                    const json::Value& body = json::Value()) {
    return send_control_envelope(relay_, *who.local, target, method, path, body);
  }

  // A payload the owner signed for this node, taken off the wire instead of answered.
  std::vector<std::uint8_t> captured_payload() {
    MeshRelayState capture;
    capture.mesh_send = [this](const std::string&, std::uint32_t, std::vector<std::uint8_t> p,
                               std::uint64_t) -> MeshSendOutcome {
      captured_ = std::move(p);
      return MeshAnswer{299, {}};
    };
    EXPECT_EQ(send_control_envelope(capture, *owner_.local, node_key_, "GET",
                                    "/v1/federation/self-key-record", json::Value())
                  .status,
              299);
    return captured_;
  }

  tt::SqliteFixture fx_;
  engine::test::Identity node_, owner_, stranger_;
  std::string node_key_, owner_key_;
  std::shared_ptr<ControlResponderState> state_;
  MeshRelayState relay_;
  std::vector<std::uint8_t> captured_;
};

TEST_F(MeshControl, TheOwnersEnvelopeIsExecutedAsTheOwnerFromLoopbackOnceTheRouterIsBuilt) {
  RelayOutcome early = send(owner_, node_key_, "GET", "/v1/federation/self-key-record");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(text_of(early.payload), R"j({"error":"mesh_dispatch_not_ready (v1 router not built yet)"})j");
  build_router();
  RelayOutcome read = send(owner_, node_key_, "GET", "/v1/federation/self-key-record");
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(text_of(read.payload), R"({"peer":"127.0.0.1","bearer":false})");  // no root credential
  RelayOutcome peer = send(owner_, node_key_, "POST", "/v1/federation/peering", json::parse(R"({"a":1})"));
  EXPECT_EQ((std::pair{peer.status, text_of(peer.payload)}),
            (std::pair<std::uint16_t, std::string>{201, R"(application/json {"a":1})"}));
}

TEST_F(MeshControl, EachRefusalAnswersItsStatusAndText) {
  build_router();
  struct Case {
    const engine::test::Identity* who;
    std::string target, method, path;
    std::uint16_t status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {&stranger_, node_key_, "GET", "/v1/federation/self-key-record", 403,
       "signer does not act for this node's owner \u2014 mesh control refused"},
      {&owner_, node_key_, "GET", "/v1/setup/owned-nodes/", 403,
       "GET /v1/setup/owned-nodes/ is not a relayable control op"},
      {&owner_, node_key_, "get", "/v1/setup/owned-nodes", 403,
       "get /v1/setup/owned-nodes is not a relayable control op"},
      // Another node's key goes out over the mesh, which knows no route to it.
      {&owner_, "elsewhere", "GET", "/v1/federation/self-key-record", 502,
       "mesh_target_unreachable: no route to elsewhere"},
  };
  for (const Case& c : cases) {
    const RelayOutcome got = send(*c.who, c.target, c.method, c.path);
    EXPECT_TRUE(got.error || c.status == 403) << c.path;
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(json::parse(text_of(got.payload)).find("error")->as_string(), c.error) << c.path;
  }
  EXPECT_EQ(send_control_envelope(MeshRelayState{}, *owner_.local, node_key_, "GET", "/", json::Value())
                .status,
            502);
}

TEST_F(MeshControl, AnEnvelopeCountsOnceAndOnlyWhileFresh) {
  build_router();
  const std::vector<std::uint8_t> payload = captured_payload();
  const json::Value outer = json::parse(text_of(payload));
  // The signature headers, in sorted order, and a null body written out.
  std::vector<std::string> names;
  for (const auto& [name, value] : outer.find("headers")->as_object()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"x-fenra-signature-ed25519",
                                             "x-fenra-signature-ml-dsa-65",
                                             "x-fenra-signing-key-id"}));
  const std::vector<std::uint8_t> envelope = base::base64_decode(outer.find("envelope_b64")->as_string());
  EXPECT_NE(text_of(envelope).find(R"("body":null,"nonce":")"), std::string::npos);

  EXPECT_EQ(respond_to_control_envelope(*state_, payload).status, 200);
  const ControlResponse again = respond_to_control_envelope(*state_, payload);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"j({"error":"control envelope replayed (nonce already seen)"})j");

  // Each fresh envelope is judged at its own `ts` moved by the skew.
  for (const auto& [skew, status] : std::vector<std::pair<std::int64_t, std::uint16_t>>{
           {301, 401}, {-301, 401}, {300, 200}, {-299, 200}}) {
    const std::vector<std::uint8_t> fresh = captured_payload();
    const json::Value fresh_outer = json::parse(text_of(fresh));
    const std::int64_t sent = std::stoll(
        json::parse(text_of(base::base64_decode(fresh_outer.find("envelope_b64")->as_string())))
            .find("ts")
            ->as_number()
            .text);
    state_->now = [sent, skew] { return base::Instant{sent + skew, 0}; };
    EXPECT_EQ(respond_to_control_envelope(*state_, fresh).status, status) << skew;
  }
  state_->now = [] { return base::Instant::now(); };

  // A signature over other bytes, and a payload that is not one.
  json::Object tampered = outer.as_object();
  tampered.set("envelope_b64", base::base64_encode(std::span(
                                   reinterpret_cast<const std::uint8_t*>("{}"), 2)));
  const std::string tampered_text = json::write_compact(json::Value(tampered));
  const ControlResponse forged = respond_to_control_envelope(
      *state_, std::span(reinterpret_cast<const std::uint8_t*>(tampered_text.data()), tampered_text.size()));
  EXPECT_EQ(forged.status, 401);
  EXPECT_TRUE(forged.body.starts_with(R"({"error":"owner signature verification failed: )")) << forged.body;
  const std::string junk = R"({"headers":{}})";
  EXPECT_TRUE(respond_to_control_envelope(
                  *state_, std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()))
                  .body.starts_with(R"({"error":"bad mesh control payload: )"));
}

}  // namespace
}  // namespace fenra::server::compose
