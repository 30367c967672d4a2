// The composition's small parts: bootstrap peers, the identity hash and transport key checks,
// the node self record, the adapter's hooks and the background bound.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "compose/identity_aggregate.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/server/adapter.hpp"
#include "fenra/server/config.hpp"
#include "fenra/server/error.hpp"
#include "node/node_identity/node_identity.hpp"
#include "fenra/testing/scoped_env.hpp"

namespace fenra::server {
namespace {

// The caller supplies one home directory, and the data and identity directories are fixed children
// of it, so a node's whole layout moves with its home. The remaining values checked here are
// defaults, which hold when nothing else sets them.
TEST(ServerConfig, FromHomeComputesPathsAndDefaults) {
  const auto config = config::ServerConfig::from_home("/srv/node-a", "fenra-server");
  EXPECT_EQ(config.data_dir, "/srv/node-a/data");
  EXPECT_EQ(config.identity_dir, "/srv/node-a/identity");
  EXPECT_TRUE(config.bootstrap_peers.empty());
  EXPECT_EQ(config.listen_addr.to_string(), "0.0.0.0:4242");
  EXPECT_EQ(config.listen_addr.next_port().to_string(), "0.0.0.0:4243");
  // At the top of the port range next_port stays put: 4242 gives 4243, but 65535 gives 65535 again
  // instead of wrapping to 0.
  EXPECT_EQ(config::SocketAddress::parse("0.0.0.0:65535")->next_port().port, 65535);
  EXPECT_EQ(config.lens_store_min_gib, 5u);
}

TEST(ServerConfig, BootstrapPeersKeepValidAddressesInOrder) {
  base::log::Capture capture;
  // Of the five entries two survive. The first is trimmed and kept, the bracketed IPv6 address is
  // kept, the host name is refused because only literal addresses parse, and the last is refused
  // because it has no port.
  const auto peers = config::parse_bootstrap_peers(
      {" 10.0.0.7:4242 ", "", "node.example:4242", "[::1]:4242", "10.0.0.8"});
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].to_string(), "10.0.0.7:4242");
  EXPECT_EQ(peers[1].to_string(), "[::1]:4242");
  const auto events = capture.events();
  // Three entries were dropped but only two are reported: the empty string is skipped in silence,
  // so a blank setting causes no warning.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "skipping invalid bootstrap peer (must be host:port)");
  EXPECT_EQ(events[0].fields[0].value, "node.example:4242");
}

TEST(IdentityAggregate, HashCoversExactlyThePublicKeys) {
  compose::LocalIdentityAggregate a;
  a.key_id = "k";
  a.ed25519_pubkey_b64 = "AAAA";
  a.ml_dsa_65_pubkey_b64 = "BBBB";
  a.content_x25519_pubkey_b64 = "CCCC";
  const std::string base = compose::identity_hash(a);
  EXPECT_EQ(base.size(), 64u);
  compose::LocalIdentityAggregate renamed = a;
  // The key id and the evaluation time are metadata outside the hash. A node can be renamed or
  // evaluated again without its identity hash changing.
  renamed.key_id = "other";
  renamed.evaluated_at_unix_ms = 99;
  EXPECT_EQ(compose::identity_hash(renamed), base);
  compose::LocalIdentityAggregate with_transport = a;
  with_transport.reticulum_x25519_pubkey_b64 = "DDDD";
  EXPECT_NE(compose::identity_hash(with_transport), base);
  // Both aggregates hold the same three key texts, so a hash over the bare values would be equal.
  // The hash must also depend on which field holds each key.
  compose::LocalIdentityAggregate moved = a;
  moved.content_x25519_pubkey_b64.reset();
  moved.reticulum_x25519_pubkey_b64 = "CCCC";  // the same text under another label
  EXPECT_NE(compose::identity_hash(moved), base);

  // The ids in the document come from the second argument, not from the aggregate: a.key_id is
  // "k", yet the document's key_id is "node-k".
  const std::string doc =
      compose::identity_document(a, {"node-k", "fed-k", std::nullopt, std::nullopt});
  const auto json = base::json::parse(doc);
  std::vector<std::string> names;
  for (const auto& [name, value] : json.as_object()) names.push_back(name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(json.find("key_id")->as_string(), "node-k");
  EXPECT_EQ(json.find("key_material_key_id")->as_string(), "fed-k");
  // The result of find is dereferenced directly, so an id that is not set has to appear as a
  // member with a null value. Leaving the member out would break this line.
  EXPECT_TRUE(json.find("pqc_key_id")->is_null());
  EXPECT_TRUE(json.find("did_key")->is_null());
  EXPECT_EQ(json.find("identity_hash")->as_string(), base);
}

TEST(IdentityAggregate, TransportKeyRefusals) {
  const std::string k32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string other32 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  // Turns each outcome into text, so acceptance and refusal can be compared in the same way. Only
  // NodeError is caught; another exception type would escape and fail the test.
  auto refusal = [](std::optional<std::string> x, std::optional<std::string> e,
                    std::optional<std::string> c) {
    try {
      compose::check_transport_keys(x, e, c);
    } catch (const NodeError& err) {
      return std::string(err.what());
    }
    return std::string("<accepted>");
  };
  EXPECT_EQ(refusal(std::nullopt, std::nullopt, k32), "<accepted>");
  // Forty base64 characters hold 30 bytes, so the third key equals other32 except in its last two
  // bytes. Keys count as reused only when they are equal in full, not when they share a prefix.
  EXPECT_EQ(refusal(k32, other32, other32.substr(0, 40) + "AAA="), "<accepted>");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test that
  // leaves the rest of the message open.
  EXPECT_EQ(refusal(k32, std::nullopt, std::nullopt)
                .rfind("local_identity_aggregate: RET-transport pubkeys are both-or-neither", 0),
            0u);
  // "AAAA" is well-formed base64 for 3 bytes, so it passes decoding and is stopped by the length
  // check.
  EXPECT_EQ(refusal("AAAA", other32, std::nullopt),
            "local_identity_aggregate: transport x25519 is 3 bytes, expected 32");
  EXPECT_EQ(refusal(k32, "!!", std::nullopt)
                .rfind("local_identity_aggregate: transport ed25519 base64: ", 0),
            0u);
  // The content key repeats the transport x25519 key. Each is acceptable alone; the refusal comes
  // from comparing them with each other.
  EXPECT_NE(refusal(k32, other32, k32).find("cross-protocol key reuse"), std::string::npos);
}

TEST(NodeIdentity, HomeDigestIgnoresTheSpellingOfThePath) {
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(node::node_identity::home_id_of(node::node_identity::absolute_home("rel-home")),
            node::node_identity::home_id_of(node::node_identity::absolute_home(cwd / "rel-home")));
  EXPECT_EQ(node::node_identity::home_id_of("/srv/a").size(), 16u);
  // Passing nullopt explicitly keeps this half independent of whatever identity was recorded
  // earlier. The instance id, in the 36-character UUID form, exists before the node has a key.
  const auto unresolved = node::node_identity::node_identity_json(std::nullopt);
  EXPECT_EQ(unresolved.find("standing")->as_string(), "unresolved");
  EXPECT_TRUE(unresolved.find("key_id")->is_null());
  EXPECT_EQ(unresolved.find("instance_id")->as_string().size(), 36u);
  // The recorded identity is state held outside this test and read back by recorded_node_identity,
  // so it outlives the call.
  node::node_identity::record_node_identity("k", "/srv/a");
  const auto identified =
      node::node_identity::node_identity_json(node::node_identity::recorded_node_identity());
  EXPECT_EQ(identified.find("standing")->as_string(), "identified");
  EXPECT_EQ(identified.find("home_id")->as_string(), node::node_identity::home_id_of("/srv/a"));
  EXPECT_EQ(identified.find("instance_id")->as_string(),
            unresolved.find("instance_id")->as_string());
}

TEST(Adapter, UpstreamDeviceClassAndBareHooks) {
  adapter::AdapterConfig config;
  EXPECT_FALSE(adapter::agent_upstream(config));
  // No route lies under /v1/agent, so the first one serves as fallback. Its two trailing slashes
  // go, while the pair after "http:" stays.
  config.proxy_routes = {{"/x", "http://first//"}};
  EXPECT_EQ(adapter::agent_upstream(config), "http://first");
  // The agent route is second in the list and still wins, because a path match is preferred over
  // position.
  config.proxy_routes.push_back({"/v1/agent/run", "http://agent:9/"});
  EXPECT_EQ(adapter::agent_upstream(config), "http://agent:9");
  // The first route under /v1/agent (bytes, any continuation), else the first route; every
  // trailing '/' goes, nothing else.
  const struct {
    std::vector<std::pair<std::string, std::string>> routes;
    std::string upstream;
  } cases[] = {
      {{{"/v1/agent", "http://a"}, {"/v1/agent", "http://b"}}, "http://a"},
      {{{"/V1/Agent", "http://case"}, {"/x", "http://x"}}, "http://case"},
      {{{"/v1/agen", "http://short"}, {"/v1/agentx", "http://long"}}, "http://long"},
      {{{"/v1/agent", "http://h/p/q///"}}, "http://h/p/q"},
      {{{"/v1/agent", "///"}}, ""},
      {{{"", ""}}, ""},
  };
  for (const auto& c : cases) {
    config.proxy_routes = c.routes;
    // Comparing with a filled optional separates an empty upstream from none at all. "///" strips
    // down to an empty string that is still present, whereas a table without routes gave no value
    // above.
    EXPECT_EQ(adapter::agent_upstream(config), std::optional<std::string>(c.upstream))
        << c.routes.front().first;
  }

  {
    const test_support::ScopedEnv device_class("FENRA_DEVICE_CLASS", "  Laptop ");
    EXPECT_EQ(adapter::device_class(), "laptop");
    // The capture starts after the valid lookup, so the single event counted below belongs to the
    // unknown class "tablet", which falls back to "server".
    base::log::Capture capture;
    device_class.set("tablet");
    EXPECT_EQ(adapter::device_class(), "server");
    EXPECT_EQ(capture.events().size(), 1u);
  }

  // The lens-only adapter: named "noop" in both answers, which differ only in their flag; stop
  // needs no start, and each hook may run again.
  adapter::NoopAdapter noop;
  EXPECT_EQ(noop.adapter_status(), (adapter::AdapterStatus{"noop", true}));
  EXPECT_EQ(noop.adapter_presence(), (adapter::AdapterPresence{"noop", false}));
  noop.stop();
  WatchSender stop;
  // The flag is raised before lifecycle runs on this same thread. A hook that waits for it can
  // then return, where otherwise nobody would be left to raise it.
  stop.send(true);
  for (int round = 0; round < 2; ++round) {
    noop.start();
    noop.lifecycle(stop.subscribe());
    // A count of zero shows that the receiver handed to lifecycle was released when the call
    // returned.
    EXPECT_EQ(stop.receiver_count(), 0u);
    noop.stop();
  }
  EXPECT_EQ(noop.adapter_status(), (adapter::AdapterStatus{"noop", true}));
}

TEST(Watch, WaitEndsOnTrueOrWhenTheSenderIsGone) {
  // The sender is held by pointer so that the test can destroy it while receivers are still alive.
  auto sender = std::make_unique<WatchSender>();
  WatchReceiver receiver = sender->subscribe();
  EXPECT_FALSE(receiver.wait_for_true(std::chrono::milliseconds(10)));
  std::thread later([&] { sender->send(true); });
  receiver.wait_for_true();
  // The join has to come before the sender is used or reset again, because the thread reaches it
  // through a captured reference.
  later.join();
  EXPECT_TRUE(receiver.value());
  WatchReceiver second = sender->subscribe();
  // Lowering the flag first rules out the value as the reason for the wait to end. The true result
  // below can then only mean that the sender is gone.
  sender->send(false);
  sender.reset();
  EXPECT_TRUE(second.wait_for_true(std::chrono::milliseconds(10)));
  EXPECT_TRUE(second.sender_gone());
}

TEST(BackgroundBound, WithdrawsOnlyFreePermits) {
  adapter::BackgroundBound bound(8);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bound.try_acquire());
  // Three permits are held and five are free. Going from 8 to 4 takes back four of the free ones,
  // which leaves 3 held plus 1 free.
  bound.set_target(4);
  bound.reconcile_permits();
  EXPECT_EQ(bound.granted_permits(), 4u);
  EXPECT_EQ(bound.free_permits(), 1u);

  adapter::BackgroundBound busy(8);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(busy.try_acquire());
  // Six permits are held and two are free, so only two of the four surplus permits can be
  // withdrawn. The grant stays at 6, above the target, until holders release theirs.
  busy.set_target(4);
  busy.reconcile_permits();
  EXPECT_EQ(busy.granted_permits(), 6u);
  for (int i = 0; i < 6; ++i) busy.release();
  // All six permits are free now, so this pass can take back the two still owed. Raising the
  // target to 5 afterwards adds one.
  busy.reconcile_permits();
  EXPECT_EQ(busy.granted_permits(), 4u);
  EXPECT_EQ(busy.free_permits(), 4u);
  busy.set_target(5);
  busy.reconcile_permits();
  EXPECT_EQ(busy.free_permits(), 5u);
}

}  // namespace
}  // namespace fenra::server
