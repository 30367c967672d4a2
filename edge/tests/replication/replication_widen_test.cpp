// Seating on a replicated acceptance: the proposer's node (its own store) receives the invitee's
// acceptance through the replication apply and seats the invitee, signed by the local identity
// that made the proposal; every other outcome is reported once and writes nothing. Last, two
// nodes replicating by rounds carry the proposal out and the acceptance back.

#include "fenra/edge/replication/widen.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "edge/tests/replication_test_support.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/replication/apply.hpp"
#include "fenra/edge/rooms/membership_proposals.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::edge::replication {
namespace {

using edge::testing::Backend;
using Signers = std::vector<std::shared_ptr<const records::LocalSigner>>;

constexpr std::int64_t kDay = 86'400'000'000'000;
constexpr std::string_view kTarget = "fenra_edge::replication::bridge";

std::vector<std::uint8_t> wire_of(const records::Attestation& row) {
  const std::string text = wire_bytes(ReplicatedDocument(row));
  return {text.begin(), text.end()};
}

const base::log::EventField* field(const base::log::Event& event, std::string_view name) {
  for (const auto& f : event.fields)
    if (f.name == name) return &f;
  return nullptr;
}
std::string value(const base::log::Event& event, std::string_view name) {
  const auto* f = field(event, name);
  return f && f->value ? *f->value : "<none>";
}

// Two nodes, each with its own store: the proposer's (where the group is held) and the
// invitee's. Rows cross between them only as replicated bytes.
class WidenOnAcceptance : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    proposer_store_ = edge::testing::open_store(GetParam());
    invitee_store_ = edge::testing::open_store(GetParam());
    proposer_ = edge::testing::make_node(51, *proposer_store_->directory);
    invitee_ = edge::testing::make_node(53, *invitee_store_->directory);
    stranger_ = edge::testing::make_node(55, *proposer_store_->directory);
    // Each node knows the other's key, as key replication leaves it.
    proposer_store_->directory->apply_replicated_key_record(invitee_.record);
    invitee_store_->directory->apply_replicated_key_record(proposer_.record);
    at_invitee_.directory = invitee_store_->directory;
    at_proposer_.directory = proposer_store_->directory;
    at_proposer_.local_identities = Signers{proposer_.signer};
    base::log::set_level(base::log::Level::kDebug);
  }
  void TearDown() override { base::log::set_level(base::log::Level::kInfo); }

  engine::EngineServices services_of(const edge::testing::Node& node,
                                     const edge::testing::Store& store) const {
    engine::EngineServices services;
    services.directory = store.directory;
    services.local_signer = node.signer;
    services.classical_signer = node.classical;
    return services;
  }
  // The proposer invites the invitee; the proposal replicates to the invitee, who accepts.
  records::Attestation accepted(bool community, std::optional<std::string> role,
                                bool replicate_proposal = true) {
    const records::Attestation proposal = rooms::put_membership_proposal(
        services_of(proposer_, *proposer_store_), *proposer_.signer, community,
        community ? "comm-1" : "fam-1", invitee_.key_id, std::move(role),
        base::Instant::from_unix_nanos(base::Instant::now().unix_nanos() + kDay));
    EXPECT_TRUE(std::holds_alternative<Applied>(apply_row_by_kind(
        at_invitee_, EnvelopeKind::attestation, wire_of(proposal), proposer_.key_id)));
    const records::Attestation acceptance =
        rooms::put_membership_reply(services_of(invitee_, *invitee_store_), *invitee_.signer,
                                    proposal.attestation_id, true);
    if (!replicate_proposal) {
      // A proposer's node that lost the proposal: the acceptance arrives first.
      proposer_store_ = edge::testing::open_store(GetParam());
      at_proposer_.directory = proposer_store_->directory;
      edge::testing::make_node(51, *proposer_store_->directory);
      proposer_store_->directory->apply_replicated_key_record(invitee_.record);
    }
    return acceptance;
  }
  void hold_family(std::vector<records::FamilyMember> members) {
    records::Family family = store::test::family("fam-1", std::move(members));
    family.consensus_protocol = "founder_only";
    proposer_store_->directory->put_family_local(family);
  }
  // The acceptance as the proposer's node receives it; the events its apply logged.
  // `stored`: the row is already stored (the directory admits no acceptance of a proposal it
  // does not hold), so only the seating step runs.
  std::vector<base::log::Event> receive(const records::Attestation& acceptance,
                                        bool stored = false) {
    base::log::Capture capture;
    if (stored) {
      widen_on_acceptance(at_proposer_, wire_of(acceptance));
    } else {
      EXPECT_TRUE(std::holds_alternative<Applied>(apply_row_by_kind(
          at_proposer_, EnvelopeKind::attestation, wire_of(acceptance), invitee_.key_id)));
    }
    std::vector<base::log::Event> mine;
    for (auto& event : capture.events())
      if (event.target == kTarget) mine.push_back(std::move(event));
    return mine;
  }
  // The family's active roster at the proposer's node; empty while it holds no family.
  std::vector<records::FamilyMember> roster() const {
    if (!proposer_store_->directory->lookup_family("fam-1")) return {};
    return proposer_store_->directory->active_family_members("fam-1");
  }

  std::unique_ptr<edge::testing::Store> proposer_store_;
  std::unique_ptr<edge::testing::Store> invitee_store_;
  edge::testing::Node proposer_;
  edge::testing::Node invitee_;
  edge::testing::Node stranger_;
  ApplyContext at_invitee_;
  ApplyContext at_proposer_;
};

// The invitee is seated with the role offered, also when the roster holds them with another
// role; the same acceptance offered again seats nobody a second time.
TEST_P(WidenOnAcceptance, TheProposersNodeSeatsTheInviteeOnceWithTheRoleOffered) {
  for (const bool held_as_guest : {false, true}) {
    SCOPED_TRACE(held_as_guest ? "on the roster as a guest" : "not on the roster");
    SetUp();
    std::vector<records::FamilyMember> members = {store::test::member(proposer_.key_id, "founder")};
    if (held_as_guest) members.push_back(store::test::member(invitee_.key_id, "guest"));
    hold_family(members);
    const records::Attestation acceptance = accepted(false, "member");
    const std::vector<base::log::Event> events = receive(acceptance);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kInfo);
    EXPECT_EQ(events[0].message,
              "membership widened on the member's acceptance (FenraPersist#955)");
    EXPECT_EQ(value(events[0], "group"), "fam-1");
    EXPECT_EQ(value(events[0], "member"), invitee_.key_id);
    EXPECT_EQ(value(events[0], "role"), "member");
    EXPECT_EQ(value(events[0], "acceptance"), acceptance.attestation_id);

    bool seated = false;
    for (const records::FamilyMember& m : roster()) {
      if (m.key_id != invitee_.key_id || m.role != "member") continue;
      seated = true;
      EXPECT_EQ(m.joined_at.unix_nanos() % 1'000'000, 0);  // whole milliseconds
    }
    EXPECT_TRUE(seated);

    base::log::Capture capture;
    EXPECT_TRUE(std::holds_alternative<Duplicate>(apply_row_by_kind(
        at_proposer_, EnvelopeKind::attestation, wire_of(acceptance), invitee_.key_id)));
    for (const auto& event : capture.events()) EXPECT_NE(event.target, kTarget) << event.message;
  }
}

// The widening's own answer, as the log's outcome field and the debug text show it: the seat
// it wrote, naming the kind of group, then nothing more to write for the same acceptance.
TEST_P(WidenOnAcceptance, TheWideningAnswersWidenedThenAlreadyMember) {
  hold_family({store::test::member(proposer_.key_id, "founder")});
  const records::Attestation acceptance = accepted(false, "member");
  (void)proposer_store_->directory->apply_replicated_attestation(
      records::SignedAttestation{acceptance});
  const WideningResult first = widen_acceptance(at_proposer_, acceptance, base::Instant::now());
  const auto* widened = std::get_if<records::WideningOutcome>(&first);
  ASSERT_NE(widened, nullptr);
  EXPECT_EQ(records::debug_text(*widened),
            "Widened { scope: Family, group_key_id: \"fam-1\", member_key_id: \"" +
                invitee_.key_id + "\", role: Some(\"member\") }");
  const WideningResult again = widen_acceptance(at_proposer_, acceptance, base::Instant::now());
  EXPECT_EQ(again,
            WideningResult(records::WideningOutcome(records::widening_outcome::AlreadyMember{})));
}

// What the proposer's node reports for each acceptance it cannot or need not seat, and that
// the roster is left as it was.
TEST_P(WidenOnAcceptance, EveryOutcomeWithoutASeatIsReportedOnceAndWritesNothing) {
  struct Case {
    std::string name;
    std::function<records::Attestation()> arrange;
    base::log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // "{member}" stands for the invitee
    bool stored = false;
  };
  const std::string refused = "membership widening on acceptance refused (FenraPersist#955)";
  const std::string nothing = "membership acceptance admitted; nothing to widen here";
  const std::vector<Case> cases = {
      {"already seated with the role offered",
       [&] {
         hold_family({store::test::member(proposer_.key_id, "founder"),
                      store::test::member(invitee_.key_id, "member")});
         return accepted(false, "member");
       },
       base::log::Level::kDebug, nothing, {{"outcome", "AlreadyMember"}}},
      {"proposed by a key this node does not act for",
       [&] {
         hold_family({store::test::member(proposer_.key_id, "founder")});
         at_proposer_.local_identities = Signers{stranger_.signer};
         return accepted(false, "member");
       },
       base::log::Level::kDebug, nothing, {{"outcome", "NotOurs"}}},
      {"the proposal is not held here yet",
       [&] { return accepted(false, "member", false); },
       base::log::Level::kWarn, refused,
       {{"rule", "membership_proposal_unresolved"},
        {"retryable", "true"},
        {"error",
         "membership of {member} in  refused (membership_proposal_unresolved) \u2014 the missing "
         "row may still arrive"}},
       true},
      {"a community this directory does not hold",
       [&] { return accepted(true, "editor"); },
       base::log::Level::kWarn, refused,
       {{"rule", "-"},
        {"retryable", "false"},
        {"error",
         "widen community: room comm-1 is not on this directory \u2014 a widening names a "
         "roster that must exist to be folded"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const records::Attestation acceptance = c.arrange();
    const std::vector<records::FamilyMember> before = roster();
    const std::vector<base::log::Event> events = receive(acceptance, c.stored);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(value(events[0], "acceptance"), acceptance.attestation_id);
    for (auto [name, expected] : c.fields) {
      if (auto at = expected.find("{member}"); at != std::string::npos)
        expected.replace(at, 8, invitee_.key_id);
      EXPECT_EQ(value(events[0], name), expected) << name;
    }
    EXPECT_EQ(roster(), before);
  }
}

TEST_P(WidenOnAcceptance, RowsThatAreNoAcceptanceAndNodesWithoutIdentitiesLogNothing) {
  hold_family({store::test::member(proposer_.key_id, "founder")});
  const records::Attestation acceptance = accepted(false, "member");
  // The proposal itself reaching a node with identities, and the acceptance reaching a node
  // without any: both are stored, nothing is reported.
  const records::Attestation proposal =
      *proposer_store_->directory->get_attestation(
          acceptance.attestation_envelope.as_object().find("references_attestation_id")->as_string());
  ApplyContext other_node;
  auto other_store = edge::testing::open_store(GetParam());
  other_node.directory = other_store->directory;
  other_node.local_identities = Signers{invitee_.signer};
  other_store->directory->apply_replicated_key_record(proposer_.record);
  other_store->directory->apply_replicated_key_record(invitee_.record);
  ApplyContext bare = other_node;
  bare.local_identities.reset();
  base::log::Capture capture;
  EXPECT_TRUE(std::holds_alternative<Applied>(
      apply_row_by_kind(other_node, EnvelopeKind::attestation, wire_of(proposal), std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<Applied>(
      apply_row_by_kind(bare, EnvelopeKind::attestation, wire_of(acceptance), std::nullopt)));
  for (const auto& event : capture.events()) EXPECT_NE(event.target, kTarget) << event.message;
}

// An acceptance that names something other than a usable proposal: its refusal text is the id
// it names, and it is no rule refusal.
TEST_P(WidenOnAcceptance, AnAcceptanceOfNoUsableProposalIsRefusedByTheIdItNames) {
  hold_family({store::test::member(proposer_.key_id, "founder")});
  const records::Attestation acceptance = accepted(false, "member");
  (void)proposer_store_->directory->apply_replicated_attestation(
      records::SignedAttestation{acceptance});
  records::Attestation pointing_at_itself = acceptance;
  pointing_at_itself.attestation_envelope.as_object().set(
      "references_attestation_id", base::json::Value(acceptance.attestation_id));
  const WideningResult result =
      widen_acceptance(at_proposer_, pointing_at_itself, base::Instant::now());
  const auto* refusal = std::get_if<WideningRefusal>(&result);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->shape, WideningRefusal::Shape::UnusableProposal);
  EXPECT_EQ(refusal->text, acceptance.attestation_id);
  EXPECT_FALSE(widening_refusal_retryable(*refusal));
}

INSTANTIATE_TEST_SUITE_P(Backends, WidenOnAcceptance,
                         ::testing::Values(Backend::Memory, Backend::Sqlite),
                         [](const auto& info) { return edge::testing::backend_name(info.param); });

}  // namespace
}  // namespace fenra::edge::replication

namespace fenra::edge::replication {
namespace {

// Two nodes replicating by rounds: the invitee's node accepts the proposal it received, and
// the proposer's node seats the invitee when the acceptance reaches it.
TEST(WidenOnAcceptanceByRounds, TheAcceptanceArrivingByReplicationSeatsTheInvitee) {
  using namespace std::chrono_literals;
  testing::Mesh mesh;
  auto& proposer = mesh.add("proposer", 61);
  auto& invitee = mesh.add("invitee", 63);
  mesh.link("proposer", "invitee");
  proposer.seats = true;
  records::Family family =
      store::test::family("fam-1", {store::test::member(proposer.node.key_id, "founder")});
  family.consensus_protocol = "founder_only";
  proposer.directory().put_family_local(family);
  const auto services = [](testing::MeshNode& n) {
    engine::EngineServices s;
    s.directory = n.store->directory;
    s.local_signer = n.node.signer;
    s.classical_signer = n.node.classical;
    return s;
  };
  const records::Attestation proposal = rooms::put_membership_proposal(
      services(proposer), *proposer.node.signer, false, "fam-1", invitee.node.key_id, "member",
      base::Instant::from_unix_nanos(base::Instant::now().unix_nanos() + kDay));
  const std::vector<EnvelopeKind> planes = {EnvelopeKind::key, EnvelopeKind::attestation};
  mesh.start("proposer", {"invitee"}, planes, 100ms);
  mesh.start("invitee", {"proposer"}, planes, 100ms);
  ASSERT_TRUE(testing::eventually([&] {
    return invitee.directory().get_attestation(proposal.attestation_id).has_value();
  })) << "the proposal never reached the invitee";
  // The invitee's node holds the family's roster too: its acceptance's audience is the family's
  // nodes, the proposer's among them.
  invitee.directory().put_family_local(family);
  rooms::put_membership_reply(services(invitee), *invitee.node.signer, proposal.attestation_id,
                              true);
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& m : proposer.directory().active_family_members("fam-1"))
      if (m.key_id == invitee.node.key_id && m.role == "member") return true;
    return false;
  })) << "the invitee was never seated at the proposer's node";
}

}  // namespace
}  // namespace fenra::edge::replication
