// The membership sweep over in-process rows: which proposals it looks at, whom it seats and
// with which signature, when it re-wraps and kicks; and the loop's cadence between sweeps, the
// relay refresh and the retried kicks.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/roster_change.hpp"
#include "fenra/records/rostered_cohort.hpp"
#include "routes/self/invites/invitations.hpp"
#include "routes/self/invites/sweep.hpp"
#include "fenra/testing/signers.hpp"

namespace fenra::server::routes::self::invites {
namespace {

namespace json = base::json;

// Sweeps, invitation states and expiries take the time as an argument, so these tests never depend
// on the wall clock. The LL suffix makes the product 64-bit; it is about 1.78e18 and fits a signed
// 64-bit value.
const base::Instant kNow = base::Instant::from_unix_nanos(1'780'000'000LL * 1'000'000'000);
constexpr const char* kNode = "node-key";

// Moves whole seconds and leaves the sub-second part alone: at(-60) is one minute before kNow.
base::Instant at(std::int64_t seconds_from_now) {
  base::Instant t = kNow;
  t.seconds += seconds_from_now;
  return t;
}

// The rows a sweep reads, held in memory; every widening it writes is recorded.
class Rows : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<records::Attestation> rows;
  std::map<std::string, records::Family> families;
  std::map<std::string, records::Community> communities;
  // Makes list_attestations_by throw, as a store that cannot be read would.
  bool by_down = false;
  // Affects family widenings alone; add_community_member does not look at it.
  bool refuse_widening = false;
  // One shape for family and community admissions, so a test can check both in a single list. The
  // cohort tells which write made the entry.
  struct Widening {
    records::Cohort cohort;
    std::string group;
    records::RosterMember member;
    records::AdmitSpec admit;
  };
  // Mutable because the directory's write methods are const overrides.
  mutable std::vector<Widening> widenings;

  // Finds rows by their author, which is how proposals written by the owner or the node are
  // reached.
  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    if (by_down) throw records::FederationError::backend("list_attestations_by: store is down");
    std::vector<records::Attestation> out;
    for (const auto& r : rows)
      if (r.attesting_key_id == key) out.push_back(r);
    return out;
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    std::vector<records::Attestation> out;
    for (const auto& r : rows) {
      // An unset attested key never equals a set one. propose() sets that field just on
      // acceptances, so proposals do not come back from this lookup.
      if (r.attested_key_id == std::optional<std::string>(std::string(key))) out.push_back(r);
    }
    return out;
  }
  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    for (const auto& r : rows)
      if (r.attestation_id == id) return r;
    return std::nullopt;
  }
  std::optional<records::Family> lookup_family(std::string_view id) const override {
    auto it = families.find(std::string(id));
    if (it == families.end()) return std::nullopt;
    return it->second;
  }
  std::optional<records::Community> lookup_community(std::string_view id) const override {
    auto it = communities.find(std::string(id));
    if (it == communities.end()) return std::nullopt;
    return it->second;
  }
  // The roster is the stored members plus the widenings recorded for the group, so a second sweep
  // sees whom the first one seated. lookup_family returns the stored row without them. An unknown
  // id throws std::out_of_range from at().
  std::vector<records::FamilyMember> active_family_members(std::string_view id) const override {
    std::vector<records::FamilyMember> out = families.at(std::string(id)).members;
    for (const auto& w : widenings) {
      if (w.group == id)
        out.push_back(records::FamilyMember{w.member.key_id, w.member.joined_at, w.member.role});
    }
    return out;
  }
  std::vector<records::CommunityMember> active_community_members(
      std::string_view id) const override {
    std::vector<records::CommunityMember> out = communities.at(std::string(id)).members;
    for (const auto& w : widenings) {
      // Matches on the group id and not on the cohort, so a family and a community in one test
      // must not share an id.
      if (w.group == id)
        out.push_back(records::CommunityMember{w.member.key_id, w.member.joined_at, w.member.role});
    }
    return out;
  }
  // Every key stands for itself: no occurrence, no owner binding.
  std::vector<std::string> principals_of(std::string_view) const override { return {}; }
  // Records the row without looking for an existing seat, so a sweep that tried to seat someone
  // twice would show up as an extra widening.
  void put_family_membership_widening(
      const records::SignedFamilyMembershipWidening& row) const override {
    const records::FamilyMembershipWidening& w = row.family_membership_widening;
    if (refuse_widening) {
      // The error for a group where one signature is not enough; nothing is recorded before it is
      // thrown.
      throw records::FederationError(records::federation_error::RosterAuthorityUnauthorized{
          w.family_key_id, row.authority_key_id, "quorum_required"});
    }
    // The signed row is flattened so that tests can read the authority and both signatures through
    // admit, as for communities.
    widenings.push_back(Widening{
        records::Cohort::family, w.family_key_id,
        records::RosterMember{w.member_key_id, w.joined_at, w.role},
        records::AdmitSpec{
            row.authority_key_id, row.scrub_signature_classical, row.scrub_signature_pqc, {}}});
  }
  // As the directory does: nothing is written for a member already on the roster in the role.
  bool add_community_member(std::string_view group, const records::CommunityMember& member,
                            const records::AdmitSpec& admit) const override {
    for (const auto& m : active_community_members(group)) {
      // Both key and role must match. The same member in another role is written as a new entry
      // and returns true.
      if (m.key_id == member.key_id && m.role == member.role) return false;
    }
    widenings.push_back(
        Widening{records::Cohort::community, std::string(group),
                 records::RosterMember{member.key_id, member.joined_at, member.role}, admit});
    return true;
  }

  // A proposal by `by` inviting `invitee` into `group`, and, when `accepted`, its acceptance.
  std::string propose(std::string by, std::string scope, std::string group, std::string invitee,
                      std::optional<base::Instant> expires_at, bool accepted) {
    // The id comes from the row count, and an accepted proposal adds two rows: after an accepted
    // "proposal-0" the next one is "proposal-2". Rows are not removed, so ids do not repeat.
    const std::string id = "proposal-" + std::to_string(rows.size());
    records::Attestation p;
    p.attestation_id = id;
    p.attesting_key_id = std::move(by);
    p.attestation_type = "scores";
    p.cohort_scope = scope;
    p.subject_key_ids = {invitee};
    // An hour before kNow, while the acceptance below is dated one minute before it, so the reply
    // follows the offer.
    p.asserted_at = at(-3600);
    p.expires_at = expires_at;
    // The acceptance repeats this hash as proposal_hash, tying it to this proposal's content as
    // well as to its id.
    p.original_content_hash = "hash-" + id;
    json::Object e;
    e.push_back("dimension", json::Value(std::string(kProposalDimension)));
    e.push_back("group_kind", json::Value(scope));
    // The envelope key that holds the group depends on the scope; anything other than "family" is
    // written as a community.
    e.push_back(scope == "family" ? "family_key_id" : "community_key_id", json::Value(group));
    e.push_back("role", json::Value("member"));
    p.attestation_envelope = json::Value(std::move(e));
    rows.push_back(p);
    if (accepted) {
      records::Attestation a;
      a.attestation_id = "acceptance-of-" + id;
      // The invitee is both author and subject of the acceptance, so it is found through
      // list_attestations_for(invitee).
      a.attesting_key_id = invitee;
      a.attested_key_id = invitee;
      a.attestation_type = "scores";
      a.cohort_scope = scope;
      a.asserted_at = at(-60);
      json::Object r;
      r.push_back("dimension", json::Value(std::string(kAcceptanceDimension)));
      r.push_back("references_attestation_id", json::Value(id));
      r.push_back("group_kind", json::Value(scope));
      r.push_back(scope == "family" ? "family_key_id" : "community_key_id", json::Value(group));
      r.push_back("proposal_hash", json::Value(p.original_content_hash));
      r.push_back("role", json::Value("member"));
      a.attestation_envelope = json::Value(std::move(r));
      rows.push_back(a);
    }
    return id;
  }
};

// The test's own rows as the services' directory, which the test outlives.
std::shared_ptr<const fenra::federation::FederationDirectory> borrowed(const Rows& rows) {
  // The empty deleter keeps the pointer from freeing a Rows that is a fixture member or a local
  // variable.
  return std::shared_ptr<const fenra::federation::FederationDirectory>(&rows, [](const auto*) {});
}

// Holds a family and a community, each with the owner as sole founder, and hooks that record what
// a sweep asks for. Tests queue proposals in rows_, run a sweep over deps(), then read the
// recorded widenings, re-wraps and kicks.
class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signer_.signer = test_support::local_signer("owner", test_support::filled_seed('e'),
                                                test_support::filled_seed('p'));
    // The owner's signer as the server builds it: its key id is the one derived from its key.
    signer_.key_id = engine::derive_key_id(*signer_.signer);
    // Tests use this derived id and not the name "owner", since proposals and admissions are
    // matched on it.
    owner_ = signer_.key_id;
    rows_.families["family:v1:home"] = records::Family{};
    rows_.families["family:v1:home"].family_key_id = "family:v1:home";
    rows_.families["family:v1:home"].members = {
        records::FamilyMember{owner_, at(-7200), std::string("founder")}};
    rows_.communities["room"] = records::Community{};
    rows_.communities["room"].community_key_id = "room";
    rows_.communities["room"].members = {
        records::CommunityMember{owner_, at(-7200), std::string("founder")}};
  }

  // The hooks capture the fixture, so flags such as has_signer_ and rekey_error_ are read when a
  // hook runs and can be changed after this call.
  SweepDeps deps() {
    SweepDeps d;
    d.services.directory = borrowed(rows_);
    d.node_key_id = kNode;
    d.owner_signer = [this]() -> std::optional<routes::families::AuthorSigner> {
      if (!has_signer_) return std::nullopt;
      return signer_;
    };
    d.pair_intents = [this](const routes::families::AuthorSigner&) { ++pair_passes_; };
    // Returns nullopt for success and an error text for failure. The call is recorded either way,
    // so a failed re-wrap still shows in rekeys_.
    d.rekey = [this](std::string_view family,
                     std::string_view member) -> std::optional<std::string> {
      rekeys_.push_back(std::string(family) + "/" + std::string(member));
      return rekey_error_;
    };
    d.kick = [this](std::string_view reason) {
      kicks_.emplace_back(reason);
      return true;
    };
    return d;
  }

  std::string owner_;
  Rows rows_;
  routes::families::AuthorSigner signer_;
  bool has_signer_ = true;
  int pair_passes_ = 0;
  std::vector<std::string> rekeys_;
  std::optional<std::string> rekey_error_;
  std::vector<std::string> kicks_;
};

TEST_F(SweepTest, SeatsAcceptedInviteesOfTheOwnerAndTheNodeAndReWrapsOnlyFamilies) {
  rows_.propose(owner_, "family", "family:v1:home", "ann", at(3600), true);
  rows_.propose(kNode, "community", "room", "bob", at(3600), true);
  rows_.propose(owner_, "family", "family:v1:home", "cat", at(3600), false);  // not answered
  rows_.propose(owner_, "family", "family:v1:home", "dan", kNow, true);       // expires now
  // Written by neither the owner nor the node, so it must seat nobody even though it is accepted
  // and unexpired.
  rows_.propose("someone-else", "family", "family:v1:home", "eve", at(3600), true);

  const SweepReport report = membership_sweep(deps(), kNow);
  EXPECT_TRUE(report.proposals_read);
  EXPECT_EQ(report.seated, (std::vector<std::string>{"ann", "bob"}));
  ASSERT_EQ(rows_.widenings.size(), 2u);
  EXPECT_EQ(rows_.widenings[0].cohort, records::Cohort::family);
  EXPECT_EQ(rows_.widenings[1].cohort, records::Cohort::community);
  // Bob's proposal came from the node, yet his admission must carry the owner's key id and both
  // signatures as well.
  for (const auto& w : rows_.widenings) {
    EXPECT_EQ(w.admit.authority_key_id, owner_);  // the owner's signature alone
    EXPECT_FALSE(w.admit.scrub_signature_classical.empty());
    EXPECT_TRUE(w.admit.scrub_signature_pqc.has_value());
    EXPECT_EQ(w.member.role, std::optional<std::string>("member"));
  }
  // Bob joined a community, so the one re-wrap is for ann's family.
  EXPECT_EQ(rekeys_, (std::vector<std::string>{"family:v1:home/ann"}));
  EXPECT_EQ(pair_passes_, 1);
  // Two people were seated and a single kick follows, so the kick is per sweep and not per member.
  EXPECT_EQ(kicks_, (std::vector<std::string>{"membership: accepted invitees seated"}));

  // The next sweep looks at the same acceptances again, finds them seated and writes nothing;
  // nor does it write the offered role back over one the group has given since.
  kicks_.clear();
  // With the roles changed, add_community_member would no longer see bob as a duplicate and would
  // write him again. The count staying at two thus shows that the sweep itself checks the roster
  // by key, whatever the role.
  rows_.widenings[0].member.role = "elder";
  rows_.widenings[1].member.role = "moderator";
  EXPECT_TRUE(membership_sweep(deps(), kNow).seated.empty());
  EXPECT_EQ(rows_.widenings.size(), 2u);
  EXPECT_TRUE(kicks_.empty());
}

TEST_F(SweepTest, AFailedReWrapStillCountsAsSeatedAndARefusedWideningSeatsNobody) {
  rows_.propose(owner_, "family", "family:v1:home", "ann", at(3600), true);
  // The member is already on the roster when the re-wrap fails, so ann still counts as seated and
  // the kick still goes out.
  rekey_error_ = "blob store unavailable";
  EXPECT_EQ(membership_sweep(deps(), kNow).seated, (std::vector<std::string>{"ann"}));
  EXPECT_EQ(kicks_.size(), 1u);

  // A separate directory, because ann is already seated in rows_. The families are copied and the
  // widenings start empty.
  Rows quorum;
  quorum.families = rows_.families;
  quorum.refuse_widening = true;
  quorum.propose(owner_, "family", "family:v1:home", "bob", at(3600), true);
  SweepDeps d = deps();
  // Just the directory is swapped; the hooks still record into the fixture, which is why kicks_ is
  // cleared next.
  d.services.directory = borrowed(quorum);
  kicks_.clear();
  EXPECT_TRUE(membership_sweep(d, kNow).seated.empty());
  EXPECT_TRUE(kicks_.empty());
}

TEST_F(SweepTest, UnreadableProposalsOrNoSignerEndTheSweepBeforeThePairIntentsAndSeating) {
  rows_.propose(owner_, "family", "family:v1:home", "ann", at(3600), true);
  rows_.by_down = true;
  // The store's exception must not escape the sweep; it comes back as proposals_read being false.
  EXPECT_FALSE(membership_sweep(deps(), kNow).proposals_read);
  rows_.by_down = false;
  has_signer_ = false;
  // The store answers again, so the missing signer alone ends this sweep. The report looks the
  // same as for an unreadable store.
  EXPECT_FALSE(membership_sweep(deps(), kNow).proposals_read);
  EXPECT_EQ(pair_passes_, 0);
  EXPECT_TRUE(rows_.widenings.empty());
  EXPECT_TRUE(kicks_.empty());
}

// The loop's turns, with hooks that count.
struct Hooks {
  bool registered = true;
  bool owner_added = false;
  bool kicks_succeed = true;
  bool relay_changes = false;
  int sweeps = 0;
  int relays = 0;
  std::vector<std::string> kicks;
  // The lambdas point back at this object, so it must outlive the hooks, and a flag changed
  // between turns is seen by the next one.
  TurnHooks hooks() {
    TurnHooks h;
    h.context_registered = [this] { return registered; };
    // Reports a gained owner once: std::exchange resets the flag, so the next turn sees false.
    h.publish_owner = [this] { return std::exchange(owner_added, false); };
    h.kick = [this](std::string_view reason) {
      // Recorded before the outcome is returned, so kicks counts attempts, including failed ones.
      kicks.emplace_back(reason);
      return kicks_succeed;
    };
    h.sweep = [this] { ++sweeps; };
    h.relay = [this](bool) {
      ++relays;
      return relay_changes;
    };
    return h;
  }
};

TEST(SweepCadenceTest, TheFirstTurnSweepsAndLaterTurnsSweepOnlyWhenDue) {
  using namespace std::chrono_literals;
  // Turns are given times offset from this one, so the test covers a whole interval without
  // sleeping.
  const auto start = SweepCadence::Clock::now();
  SweepCadence cadence(start);
  Hooks h;
  EXPECT_EQ(cadence.turn(h.hooks(), start), kNormalWait);
  EXPECT_EQ((std::pair{h.sweeps, h.relays}), (std::pair{1, 1}));
  // Just a lower bound is checked; the last turn asks next_sweep() for the due time and does not
  // compute it.
  EXPECT_GE(cadence.next_sweep(), start + kMembershipSweepInterval);
  // After a full wait within the minute: neither sweep nor relay refresh.
  cadence.set_woken(false);
  cadence.turn(h.hooks(), start + 30s);
  EXPECT_EQ((std::pair{h.sweeps, h.relays}), (std::pair{1, 1}));
  // Woken by a kick within the minute: publish-own and relay again, no sweep.
  cadence.set_woken(true);
  h.owner_added = true;
  cadence.turn(h.hooks(), start + 31s);
  EXPECT_EQ((std::pair{h.sweeps, h.relays}), (std::pair{1, 2}));
  EXPECT_EQ(h.kicks, (std::vector<std::string>{"publish-own set gained the owner"}));
  cadence.set_woken(false);
  // A turn at exactly the due time sweeps, and refreshes the relay even though no kick woke it.
  cadence.turn(h.hooks(), cadence.next_sweep());
  EXPECT_EQ((std::pair{h.sweeps, h.relays}), (std::pair{2, 3}));
}

TEST(SweepCadenceTest, AnOwedKickIsRetriedEverySecondUntilARoundIsRequested) {
  const auto start = SweepCadence::Clock::now();
  SweepCadence cadence(start);
  Hooks h;
  // The relay change asks for a kick that fails, so the cadence owes one and returns the short
  // wait.
  h.relay_changes = true;
  h.kicks_succeed = false;
  EXPECT_EQ(cadence.turn(h.hooks(), start), kRetryWait);
  // The relay now reports no change, so further kicks can come only from the one still owed.
  h.relay_changes = false;
  cadence.set_woken(false);
  EXPECT_EQ(cadence.turn(h.hooks(), start + std::chrono::seconds(1)), kRetryWait);
  h.kicks_succeed = true;
  EXPECT_EQ(cadence.turn(h.hooks(), start + std::chrono::seconds(2)), kNormalWait);
  // Three attempts, two failed and one successful, all with the reason of the change that caused
  // the debt.
  EXPECT_EQ(h.kicks, std::vector<std::string>(3, "announced relay set changed"));
}

TEST(SweepCadenceTest, WithoutARuntimeContextNoJobRunsAndTheSweepIsStillPushedAhead) {
  const auto start = SweepCadence::Clock::now();
  SweepCadence cadence(start);
  Hooks h;
  h.registered = false;
  // Set so that a kick would follow if publish_owner ran; the empty kick list shows that it did
  // not.
  h.owner_added = true;
  EXPECT_EQ(cadence.turn(h.hooks(), start), kNormalWait);
  EXPECT_EQ((std::pair{h.sweeps, h.relays}), (std::pair{0, 0}));
  EXPECT_TRUE(h.kicks.empty());
  EXPECT_GE(cadence.next_sweep(), start + kMembershipSweepInterval);
}

TEST(InvitationStateTest, AnAcceptanceWithinTheLifetimeOutranksEverything) {
  records::Attestation proposal;
  proposal.expires_at = kNow;
  records::Attestation reply;
  Replies none;
  Replies accepted{reply, std::nullopt};
  accepted.acceptance->asserted_at = kNow;
  Replies late = accepted;
  // One nanosecond past the expiry. An acceptance at exactly the expiry counts, so this is the
  // first instant that is too late.
  late.acceptance->asserted_at =
      base::Instant::from_unix_nanos(static_cast<std::int64_t>(kNow.unix_nanos() + 1));
  Replies declined{std::nullopt, reply};
  Replies both{accepted.acceptance, reply};
  // The first flag stands for being on the roster and the second for a withdrawn proposal, as the
  // results show. The time is ten seconds past expiry, so an acceptance made in time holds after
  // the proposal lapses.
  EXPECT_EQ(invitation_state(proposal, accepted, true, false, at(10)), "joined");
  EXPECT_EQ(invitation_state(proposal, both, false, true, at(10)), "accepted");
  EXPECT_EQ(invitation_state(proposal, late, false, false, at(10)), "expired");
  // A refusal outranks both the withdrawal and the expiry, which apply here too.
  EXPECT_EQ(invitation_state(proposal, declined, false, true, at(10)), "declined");
  EXPECT_EQ(invitation_state(proposal, none, false, true, at(-10)), "withdrawn");
  // The expiry instant itself already counts as expired; one second earlier the proposal is still
  // pending.
  EXPECT_EQ(invitation_state(proposal, none, false, false, kNow), "expired");
  EXPECT_EQ(invitation_state(proposal, none, false, false, at(-1)), "pending");
  // Without an expiry the proposal does not lapse, even a million seconds on.
  proposal.expires_at.reset();
  EXPECT_EQ(invitation_state(proposal, none, false, false, at(1'000'000)), "pending");
}

TEST(InviteExpiryTest, LifetimesAreOneToThirtyDaysCappedAMinuteShortOfTheBound) {
  // No value means 14 days. The cap is 30 days less a minute, 2,592,000 - 60 = 2,591,940 seconds,
  // so it shortens 30 days but leaves 29 days, 2,505,600 seconds, untouched.
  for (const auto& [days, seconds] :
       std::vector<std::pair<std::optional<std::uint64_t>, std::int64_t>>{
           {std::nullopt, 14 * 86'400}, {1, 86'400}, {29, 2'505'600}, {30, 2'591'940}}) {
    auto expiry = check_invite_expiry(days, kNow);
    ASSERT_TRUE(std::holds_alternative<base::Instant>(expiry));
    EXPECT_EQ(std::get<base::Instant>(expiry).seconds - kNow.seconds, seconds);
  }
  // Zero and 31 lie just outside the range and are refused with a ready 400 response in place of
  // an instant, not clamped to the nearest allowed value.
  for (const std::uint64_t days : {0u, 31u}) {
    auto refused = check_invite_expiry(days, kNow);
    ASSERT_TRUE(std::holds_alternative<http::Response>(refused));
    EXPECT_EQ(std::get<http::Response>(refused).status, 400);
  }
}

}  // namespace
}  // namespace fenra::server::routes::self::invites
