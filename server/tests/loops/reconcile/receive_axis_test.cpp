// The receive-axis pull over scripted sources: who the owner is, whom it asks and in which
// order, what a failed read or pull leaves, and what each ending logs.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "fenra/base/log.hpp"
#include "node/replication/receive_axis.hpp"

namespace fenra::server::loops::reconcile {
namespace {

namespace log = base::log;

// The sources as maps; every call is recorded.
struct Script {
  std::optional<std::string> wire;
  std::optional<std::string> actor;
  std::map<std::string, std::string> owners;
  std::map<std::string, std::vector<std::string>> consent;  // absent key: the read fails
  bool runtime = true;
  std::map<std::string, std::vector<std::string>> pull_failures;  // per peer
  std::vector<std::string> owner_asked;
  std::vector<std::string> pulled;  // "peer>subject"

  ReceiveAxisSources sources() {
    ReceiveAxisSources s;
    s.wire_identity = wire;
    s.actor_identity = actor;
    s.owner_of = [this](const std::string& key) -> std::optional<std::string> {
      owner_asked.push_back(key);
      auto it = owners.find(key);
      if (it == owners.end()) return std::nullopt;
      return it->second;
    };
    s.consent_peers = [this](const std::string& key) {
      auto it = consent.find(key);
      if (it == consent.end()) throw std::runtime_error("consent rows unreadable for " + key);
      return it->second;
    };
    if (runtime) {
      s.pull = [this](const std::string& peer, const std::string& subject) {
        pulled.push_back(peer + ">" + subject);
        if (peer == "peer-stopped") throw std::runtime_error("replication runtime stopped");
        auto it = pull_failures.find(peer);
        return it == pull_failures.end() ? std::vector<std::string>{} : it->second;
      };
    }
    return s;
  }
};

const log::Event* find(const std::vector<log::Event>& events, std::string_view starts) {
  for (const log::Event& e : events) {
    if (e.target == "fenra_server::receive_axis" && e.message.starts_with(starts)) return &e;
  }
  return nullptr;
}

std::optional<std::string> field(const log::Event& event, std::string_view name) {
  for (const log::EventField& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

// The three endings that ask nobody, each at its level with its fields.
TEST(ReceiveAxisPull, EndingsThatAskNobody) {
  struct Case {
    const char* name;
    Script script;
    std::size_t outcome;  // variant index
    const char* message;
    log::Level level;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  Script unowned;
  unowned.wire = "wire-1";
  unowned.actor = "node-1";  // equal to the node key: listed once
  Script no_runtime;
  no_runtime.owners = {{"node-1", "owner-1"}};
  no_runtime.runtime = false;
  no_runtime.consent = {{"node-1", {"peer-a"}}};
  Script no_peers;
  no_peers.owners = {{"node-1", "owner-1"}};
  no_peers.wire = "wire-1";
  no_peers.consent = {{"node-1", {"wire-1", "node-1"}}, {"wire-1", {}}};
  std::vector<Case> cases = {
      {"unowned", unowned, 0, "receive-axis pull SKIPPED", log::Level::kInfo,
       {{"node_key_id", "node-1"}, {"own_keys", "node-1, wire-1"}}},
      {"no runtime", no_runtime, 1, "receive-axis pull UNAVAILABLE", log::Level::kWarn,
       {{"owner", "owner-1"}}},
      {"only own keys as peers", no_peers, 2, "receive-axis pull found NO PEERS",
       log::Level::kWarn,
       {{"owner", "owner-1"}, {"node_key_id", "node-1"}, {"own_keys", "node-1, wire-1"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    const ReceiveAxisOutcome outcome = receive_axis_pull("node-1", c.script.sources());
    EXPECT_EQ(outcome.index(), c.outcome);
    EXPECT_TRUE(c.script.pulled.empty());
    const std::vector<log::Event> events = capture.events();
    const log::Event* event = find(events, c.message);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->level, c.level);
    for (const auto& [name, value] : c.fields) EXPECT_EQ(field(*event, name), value) << name;
    EXPECT_EQ(find(events, "receive-axis pull DISPATCHED"), nullptr);
  }
}

// The owner is the first own key's that has one, in the order node, wire, actor; later keys
// are not asked.
TEST(ReceiveAxisPull, TheFirstOwnKeyWithAnOwnerDecides) {
  Script script;
  script.wire = "wire-1";
  script.actor = "actor-1";
  script.owners = {{"wire-1", "owner-w"}, {"actor-1", "owner-a"}};
  script.consent = {{"node-1", {"peer-a"}}, {"wire-1", {}}, {"actor-1", {}}};
  log::Capture capture;
  const ReceiveAxisOutcome outcome = receive_axis_pull("node-1", script.sources());
  const auto* dispatched = std::get_if<ReceiveAxisDispatched>(&outcome);
  ASSERT_NE(dispatched, nullptr);
  EXPECT_EQ(dispatched->owner, "owner-w");
  EXPECT_EQ(script.owner_asked, (std::vector<std::string>{"node-1", "wire-1"}));
  EXPECT_EQ(script.pulled, (std::vector<std::string>{"peer-a>owner-w"}));
}

// Peers of every own key, each once, own keys never, asked one by one in byte order; a failed
// consent read drops only that key's peers; a failing peer is logged with its planes' texts
// and counted, and the others are still asked.
TEST(ReceiveAxisPull, AsksEachConsentPeerOnceInOrderAndCountsFailures) {
  Script script;
  script.wire = "wire-1";
  script.actor = "actor-1";
  script.owners = {{"node-1", "owner-1"}};
  // node-1's read fails; the actor's peers still count.
  script.consent = {{"wire-1", {"peer-c", "actor-1", "peer-a"}},
                    {"actor-1", {"peer-a", "node-1", "Peer-Z", "peer-stopped"}}};
  script.pull_failures = {
      {"peer-c", {"key: no route to peer-c", "transport_destination: coordinator absent after "
                                             "register (raced)"}}};
  log::Capture capture;
  const ReceiveAxisOutcome outcome = receive_axis_pull("node-1", script.sources());
  const auto* dispatched = std::get_if<ReceiveAxisDispatched>(&outcome);
  ASSERT_NE(dispatched, nullptr);
  EXPECT_EQ(dispatched->peers,
            (std::vector<std::string>{"Peer-Z", "peer-a", "peer-c", "peer-stopped"}));
  EXPECT_EQ(script.pulled, (std::vector<std::string>{"Peer-Z>owner-1", "peer-a>owner-1",
                                                     "peer-c>owner-1", "peer-stopped>owner-1"}));
  EXPECT_EQ(dispatched->failed,
            (std::vector<std::string>{"peer-c: key: no route to peer-c; transport_destination: "
                                      "coordinator absent after register (raced)",
                                      "peer-stopped: replication runtime stopped"}));

  const std::vector<log::Event> events = capture.events();
  const log::Event* read_failed = find(events, "receive-axis pull: consent peer read FAILED");
  ASSERT_NE(read_failed, nullptr);
  EXPECT_EQ(read_failed->level, log::Level::kWarn);
  EXPECT_EQ(field(*read_failed, "key_id"), "node-1");
  std::vector<std::string> failed_peers;
  for (const log::Event& e : events) {
    if (e.message == "receive-axis pull FAILED for this peer") {
      EXPECT_EQ(e.level, log::Level::kWarn);
      EXPECT_EQ(field(e, "owner"), "owner-1");
      failed_peers.push_back(field(e, "peer").value_or(""));
    }
  }
  EXPECT_EQ(failed_peers, (std::vector<std::string>{"peer-c", "peer-stopped"}));
  const log::Event* done = find(events, "receive-axis pull DISPATCHED");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->level, log::Level::kInfo);
  EXPECT_EQ(field(*done, "owner"), "owner-1");
  EXPECT_EQ(field(*done, "peers"), "Peer-Z, peer-a, peer-c, peer-stopped");
  EXPECT_EQ(field(*done, "peer_count"), "4");
  EXPECT_EQ(field(*done, "failed"), "2");
}

}  // namespace
}  // namespace fenra::server::loops::reconcile
