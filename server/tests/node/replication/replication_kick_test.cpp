// The publish-own set and its owner admission, replication subjects, and the replication kick
// from before the runtime is installed to after its scheduler stopped. The kick's cells are
// process-wide and set once, so the kick's life is one test in order.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "node/identity_pins.hpp"
#include "node/replication/publish_own.hpp"
#include "node/replication/replication_kick.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/records/key_id.hpp"

namespace fenra::server::node::replication {
namespace {

using namespace std::chrono_literals;

// The pins are process-wide and the first value stands, so this test has to run before anything
// else pins an actor or a signer. The tests after it in this file accept what it leaves behind.
TEST(PublishOwn, InitialListAndPins) {
  EXPECT_EQ(publish_own_key_ids("node-key"), std::vector<std::string>{"node-key"});
  ASSERT_TRUE(node::pin_actor_identity("node-key"));
  // The pinned actor equals the given key here and is not listed twice.
  EXPECT_EQ(publish_own_key_ids("node-key"), std::vector<std::string>{"node-key"});
  EXPECT_FALSE(node::pin_actor_identity("other"));  // the first pin stands
  EXPECT_EQ(node::pinned_actor_identity(), "node-key");

  node::NodeSignerPin signer{"fenra-node", {}};
  signer.ed25519_public_key.fill(7);
  ASSERT_TRUE(node::pin_node_signer(signer));
  // The signer is published under an id derived from its label and public key, not under the bare
  // label. The fixed key bytes make that id the same on every run.
  const std::string signer_id = records::format_key_id("fenra-node", signer.ed25519_public_key);
  EXPECT_EQ(publish_own_key_ids("node-key"), (std::vector<std::string>{"node-key", signer_id}));
  // The order is the given key, then the pinned actor, then the signer's id.
  EXPECT_EQ(publish_own_key_ids("x"), (std::vector<std::string>{"x", "node-key", signer_id}));
}

// A second pin of another value is dropped with an ERROR naming the pinned and the offered
// value; the same value again is silent. Each pin builds on whatever this process pinned first.
TEST(IdentityPins, ARepinWithAnotherValueIsRefusedLoudlyAndTheFirstStands) {
  node::NodeSignerPin offered{"pins-node", {}};
  offered.ed25519_public_key.fill(9);
  // The results of these three calls are ignored because an earlier test may have pinned already.
  // Either way each pin holds some value afterwards, and that value is what the test reads back
  // and builds on.
  node::pin_node_signer(offered);
  node::pin_wire_identity("wire-a");
  node::pin_actor_identity("actor-a");
  const node::NodeSignerPin signer = *node::pinned_node_signer();
  const std::string wire = *node::pinned_wire_identity();
  const std::string actor = *node::pinned_actor_identity();
  // A label that already is the id for its key is used as it stands; otherwise the id is formed
  // from the label and the key. The log fields are expected to follow the same rule.
  const auto key_id = [](const node::NodeSignerPin& pin) {
    return records::key_id_matches_pubkey(pin.label, pin.ed25519_public_key)
               ? pin.label
               : records::format_key_id(pin.label, pin.ed25519_public_key);
  };
  node::NodeSignerPin other = signer;
  // One flipped bit under the same label shows that the key alone makes a different signer.
  other.ed25519_public_key[0] ^= 1;

  // The capture starts only now, so errors logged by the setup pins above are not counted.
  base::log::Capture capture;
  EXPECT_TRUE(node::pin_node_signer(signer));
  EXPECT_TRUE(node::pin_wire_identity(wire));
  EXPECT_TRUE(node::pin_actor_identity(actor));
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(node::pin_node_signer(other));
  EXPECT_FALSE(node::pin_wire_identity(wire + "-b"));
  EXPECT_FALSE(node::pin_actor_identity(actor + "-b"));

  struct Want {
    std::string message_start, already, attempted;
  };
  const std::vector<Want> wanted = {
      {"node signer RESET attempted with a different key", key_id(signer), key_id(other)},
      {"wire identity RESET attempted with a different key", wire, wire + "-b"},
      {"actor identity RESET attempted with a different key", actor, actor + "-b"},
  };
  const std::vector<base::log::Event> events = capture.events();
  // Exactly one event per refused pin, in the order of the calls. The count is asserted first
  // because the loop indexes into the events.
  ASSERT_EQ(events.size(), wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_EQ(events[i].level, base::log::Level::kError);
    EXPECT_EQ(events[i].target, "fenra_server::node_key");
    EXPECT_EQ(events[i].message.rfind(wanted[i].message_start, 0), 0u) << events[i].message;
    EXPECT_EQ(events[i].fields, (std::vector<base::log::EventField>{
                                    {"already", wanted[i].already},
                                    {"attempted", wanted[i].attempted}}));
  }
  EXPECT_EQ(node::pinned_node_signer(), signer);
  EXPECT_EQ(node::pinned_wire_identity(), wire);
  EXPECT_EQ(node::pinned_actor_identity(), actor);
}

TEST(PublishOwn, OwnerAdmissionTriesEachCandidateAndThenStaysDone) {
  int lookups = 0;
  std::optional<std::string> bound;  // the second candidate's owner, once ownership exists
  OwnerAdmission admission;
  admission.candidates = {"first", "second"};
  admission.set = std::make_shared<PublishOwnSet>(std::vector<std::string>{"first", "second"});
  // The first candidate's lookup throws, which must not keep the second from being tried. `bound`
  // is captured by reference, so setting it later changes what the second lookup answers.
  admission.owner_of = [&](std::string_view key) -> std::optional<std::string> {
    ++lookups;
    if (key == "first") throw std::runtime_error("directory unreadable");
    return bound;
  };

  // Both candidates were asked and neither gave an owner, so the admission stays open for a later
  // attempt.
  EXPECT_FALSE(add_owner_to_publish_set(admission));
  EXPECT_EQ(lookups, 2);
  EXPECT_FALSE(admission.done);

  bound = "owner-key";
  base::log::Capture capture;
  EXPECT_TRUE(add_owner_to_publish_set(admission));
  EXPECT_EQ(admission.set->snapshot(), (std::vector<std::string>{"first", "second", "owner-key"}));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with(
      "INFO fenra_server::compose: publish-own set gains this node's OWNER"));
  EXPECT_TRUE(capture.lines()[0].ends_with(" owner=owner-key"));

  // Once done, a further call returns false without another lookup, so the directory is not asked
  // again at every kick.
  const int before = lookups;
  EXPECT_FALSE(add_owner_to_publish_set(admission));
  EXPECT_EQ(lookups, before);

  // An owner already in the set marks the admission done without appending.
  OwnerAdmission present;
  present.candidates = {"n"};
  present.set = std::make_shared<PublishOwnSet>(std::vector<std::string>{"n", "o"});
  present.owner_of = [](std::string_view) { return std::optional<std::string>("o"); };
  EXPECT_FALSE(add_owner_to_publish_set(present));
  EXPECT_TRUE(present.done);
  EXPECT_EQ(present.set->snapshot().size(), 2u);
}

TEST(PublishOwn, SubjectsFollowTheSelfPlaneKindOrder) {
  EXPECT_TRUE(replication_subjects({}).empty());
  const auto subjects = replication_subjects({"a", "b"});
  // Two keys times 14 kinds give 28 subjects.
  ASSERT_EQ(subjects.size(), 28u);
  const std::vector<std::string> order = {"attestation",
                                          "key",
                                          "identity_occurrence",
                                          "transport_destination",
                                          "community",
                                          "community_membership_revocation",
                                          "community_membership_widening",
                                          "family",
                                          "family_membership_revocation",
                                          "identity_occurrence_revocation",
                                          "revocation",
                                          "location_proof",
                                          "family_membership_widening",
                                          "community_membership_listing"};
  for (std::size_t i = 0; i < 28; ++i) {
    // All kinds of one key come before the next key: index 13 is the last kind of `a`, and index
    // 14 is `attestation` for `b`.
    EXPECT_EQ(subjects[i].key_id, i < 14 ? "a" : "b");
    EXPECT_EQ(replication_kind_word(subjects[i].kind), order[i % 14]);
  }
  // The kind listed last, at index 13, has the enum value 18, so the list order cannot be derived
  // from the enum's numbers.
  EXPECT_EQ(static_cast<int>(ReplicationKind::community_membership_listing), 18);
}

TEST(RoundCommandChannel, BoundedAndClosable) {
  // With room for one command the next send fills the channel, and the one after it has to wait.
  RoundCommandChannel channel(1);
  channel.send(RoundNow{"peer-a"});
  std::atomic<bool> second_sent{false};
  std::atomic<pid_t> sender_id{0};
  std::thread sender([&] {
    sender_id = test_support::kernel_thread_id();
    channel.send(RoundNow{});
    second_sent = true;
  });
  // Until the sender sleeps waiting for room (or, wrongly, got its command in).
  test_support::eventually([&] {
    // A fixed sleep could check too early. Watching the sender's thread until it sleeps in the
    // kernel shows that it really reached the wait.
    return second_sent || (sender_id != 0 && test_support::sleeps_in_kernel(sender_id));
  });
  EXPECT_FALSE(second_sent);  // waits for room
  // Taking the first command makes the room the sender waits for, so the join has to come after
  // this line or it would never return.
  EXPECT_EQ(channel.receive()->peer, "peer-a");
  sender.join();
  EXPECT_TRUE(second_sent);
  channel.close();
  EXPECT_THROW(channel.send(RoundNow{}), ChannelClosed);
  // The command still queued is the sender's, which names no peer. Only after it has been read
  // does `receive` come back empty.
  EXPECT_FALSE(channel.receive()->peer);  // a queued command is still read after close
  EXPECT_FALSE(channel.receive());
}

using test_support::eventually;

std::vector<std::string> messages(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& event : capture.events()) out.push_back(event.message);
  return out;
}

// Makes the call on a worker of the runtime, where a runtime context exists, and blocks until it
// has returned. True means only that a kick was started: its log lines and its command come from a
// task, so callers have to wait for them.
bool from_runtime(engine::Runtime& runtime, std::string_view reason) {
  std::promise<bool> started;
  auto result = started.get_future();
  runtime.post([&] { started.set_value(kick_replication(reason)); });
  return result.get();
}

TEST(ReplicationKick, FromInstallToStoppedScheduler) {
  // The skipped kicks are logged at debug level and would not reach the captures otherwise.
  base::log::set_level(base::log::Level::kDebug);
  engine::Runtime runtime(engine::RuntimeOptions{.worker_threads = 2});

  {  // Before the runtime is composed: nothing at all.
    base::log::Capture capture;
    EXPECT_FALSE(kick_replication("family:create"));
    EXPECT_FALSE(from_runtime(runtime, "family:create"));
    EXPECT_TRUE(capture.events().empty());
  }

  auto channel = std::make_shared<RoundCommandChannel>(2);
  auto held = std::make_shared<HeldReplicationRuntime>(HeldReplicationRuntime{channel});
  // A runtime without a channel is refused and does not use up the set-once cell, since the next
  // install succeeds.
  EXPECT_FALSE(install_held_replication_runtime(
      std::make_shared<HeldReplicationRuntime>(HeldReplicationRuntime{nullptr})));
  ASSERT_TRUE(install_held_replication_runtime(held));
  EXPECT_FALSE(install_held_replication_runtime(held));

  {  // A plain thread has no runtime context.
    base::log::Capture capture;
    EXPECT_FALSE(kick_replication("trace sealed"));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0],
              "DEBUG fenra_server::compose: replication kick skipped — no runtime context; the "
              "cadence carries it reason=\"trace sealed\"");
    EXPECT_FALSE(channel->try_receive());
  }

  // The lookup below reads this variable by reference, so ownership begins when the test assigns
  // it.
  std::optional<std::string> owner;
  auto admission = std::make_shared<OwnerAdmission>();
  admission->candidates = {"node-key"};
  admission->set = std::make_shared<PublishOwnSet>(std::vector<std::string>{"node-key"});
  admission->owner_of = [&](std::string_view) { return owner; };
  ASSERT_TRUE(register_publish_own(admission));

  {  // The first kick after ownership admits the owner before it asks for the round.
    owner = "owner-key";
    base::log::Capture capture;
    EXPECT_TRUE(from_runtime(runtime, "owner bound"));
    // Three lines are expected: the owner joins the set, the kick reports that it did so, and the
    // round is asked for. `try_receive` does not wait, so the command has to be queued before the
    // third line is logged.
    ASSERT_TRUE(eventually([&] { return capture.events().size() >= 3; }));
    const auto said = messages(capture);
    EXPECT_TRUE(said[0].starts_with("publish-own set gains this node's OWNER"));
    EXPECT_TRUE(said[1].starts_with("publish-own set admitted the owner as part of this kick"));
    EXPECT_EQ(said[2], "replication kicked — a round toward every peer now (FenraEdge#636)");
    const auto command = channel->try_receive();
    ASSERT_TRUE(command);
    // A command without a peer asks for a round toward every peer.
    EXPECT_FALSE(command->peer);
  }
  {  // A second kick only asks for the round.
    base::log::Capture capture;
    EXPECT_TRUE(from_runtime(runtime, "family:create"));
    ASSERT_TRUE(eventually([&] { return !capture.events().empty(); }));
    // The admission is done by now, so the two owner lines do not come again.
    EXPECT_EQ(messages(capture),
              std::vector<std::string>{
                  "replication kicked — a round toward every peer now (FenraEdge#636)"});
    EXPECT_TRUE(channel->try_receive());
  }
  {  // A burst beyond the channel's room: every call returns at once, all commands arrive.
    base::log::Capture capture;
    // The channel holds 2, so sends beyond that must wait inside their tasks while the kicks
    // themselves return true.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(from_runtime(runtime, "burst"));
    // The count is tested before `receive`, because a seventh call on the open, empty channel
    // would block for good.
    int received = 0;
    while (received < 6 && channel->receive()) ++received;
    EXPECT_EQ(received, 6);
    EXPECT_TRUE(eventually([&] { return capture.events().size() == 6; }));
  }
  {  // Once the scheduler has stopped, the task says so.
    // Closing the channel stands for the stopped scheduler. The kick still returns true, since
    // only its task meets the closed channel and logs the reason.
    channel->close();
    base::log::Capture capture;
    EXPECT_TRUE(from_runtime(runtime, "consent peer set gained a peer"));
    ASSERT_TRUE(eventually([&] { return !capture.events().empty(); }));
    EXPECT_EQ(capture.lines().at(0),
              "DEBUG fenra_server::compose: replication kick skipped — scheduler not running "
              "reason=\"consent peer set gained a peer\" error=\"channel closed\"");
  }
  base::log::set_level(base::log::Level::kInfo);
}

}  // namespace
}  // namespace fenra::server::node::replication
