// The membership verdict over a directory of plain maps: an addition needs the member's own
// acceptance of a live proposal of the group; each way an acceptance fails names its reason,
// the most severe one when several are noted; the roster check's refusal names its rule.

#include "fenra/federation/membership/acceptance.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"

namespace fenra::federation::membership {
namespace {

namespace fe = records::federation_error;
using records::Attestation;
using records::FederationError;

base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// Rows, communities and principals in maps; every other operation is unscripted.
class MapDirectory final : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<Attestation> rows;
  std::map<std::string, records::Community> communities;
  std::map<std::string, records::Family> families;
  std::map<std::string, std::string> principals;  // key -> principal; others act for themselves
  std::optional<FederationError> listing_failure;

  std::vector<Attestation> list_attestations_for(std::string_view key_id) const override {
    if (listing_failure) throw *listing_failure;
    std::vector<Attestation> out;
    for (const Attestation& row : rows) {
      if (row.attested_key_id == key_id) out.push_back(row);
    }
    return out;
  }
  std::optional<Attestation> get_attestation(std::string_view id) const override {
    for (const Attestation& row : rows) {
      if (row.attestation_id == id) return row;
    }
    return std::nullopt;
  }
  std::vector<Attestation> list_attestations_referencing(std::string_view id) const override {
    std::vector<Attestation> out;
    for (const Attestation& row : rows) {
      const base::json::Value* reference =
          row.attestation_envelope.find("references_attestation_id");
      if (reference != nullptr && reference->is_string() && reference->as_string() == id) {
        out.push_back(row);
      }
    }
    return out;
  }
  std::optional<records::Family> lookup_family(std::string_view key_id) const override {
    const auto found = families.find(std::string(key_id));
    if (found == families.end()) return std::nullopt;
    return found->second;
  }
  std::optional<records::Community> lookup_community(std::string_view key_id) const override {
    const auto found = communities.find(std::string(key_id));
    if (found == communities.end()) return std::nullopt;
    return found->second;
  }
  std::string principal_of(std::string_view key_id) const override {
    const auto found = principals.find(std::string(key_id));
    return found == principals.end() ? std::string(key_id) : found->second;
  }
  std::vector<Attestation> list_attestations_by(std::string_view key_id) const override {
    std::vector<Attestation> out;
    for (const Attestation& row : rows) {
      if (row.attesting_key_id == key_id) out.push_back(row);
    }
    return out;
  }
  std::map<std::string, std::vector<records::FamilyMember>> active_families;
  std::map<std::string, std::vector<records::CommunityMember>> active_communities;
  std::map<std::string, std::vector<std::string>> devices;  // identity -> live occurrence keys
  std::vector<records::FamilyMember> active_family_members(std::string_view key_id) const override {
    const auto found = active_families.find(std::string(key_id));
    return found == active_families.end() ? std::vector<records::FamilyMember>{} : found->second;
  }
  std::vector<records::CommunityMember> active_community_members(
      std::string_view key_id) const override {
    const auto found = active_communities.find(std::string(key_id));
    return found == active_communities.end() ? std::vector<records::CommunityMember>{}
                                             : found->second;
  }
  std::vector<records::IdentityOccurrence> active_identity_occurrences_for(
      std::string_view identity_key_id) const override {
    std::vector<records::IdentityOccurrence> out;
    const auto found = devices.find(std::string(identity_key_id));
    if (found == devices.end()) return out;
    for (const std::string& device : found->second) {
      records::IdentityOccurrence occurrence;
      occurrence.identity_key_id = std::string(identity_key_id);
      occurrence.occurrence_key_id = device;
      out.push_back(occurrence);
    }
    return out;
  }
};

Attestation membership_row(std::string id, std::string by, std::string about,
                           std::string_view dimension, std::string scope, std::string group) {
  Attestation row;
  row.attestation_id = std::move(id);
  row.attesting_key_id = std::move(by);
  row.attested_key_id = std::move(about);
  row.attestation_type = "scores";
  row.asserted_at = at("2026-02-20T00:00:00Z");
  const bool family = scope == "family";
  row.attestation_envelope =
      base::json::parse(std::string(R"({"dimension":")") + std::string(dimension) +
                        R"(","group_kind":")" + (family ? "family" : "community") + R"(",")" +
                        (family ? "family_key_id" : "community_id") + R"(":")" + group + R"("})");
  row.cohort_scope = std::move(scope);
  row.tier = "federation";
  row.original_content_hash = "hash-" + row.attestation_id;
  return row;
}

void set(Attestation& row, std::string_view member, base::json::Value value) {
  row.attestation_envelope.as_object().set(std::string(member), std::move(value));
}

// A proposal by alice inviting carol as "member", live until April.
Attestation proposal(std::string id, std::string scope = "family", std::string group = "fam") {
  Attestation row = membership_row(id, "alice", "carol", "membership:proposal:v1", std::move(scope),
                                   std::move(group));
  row.subject_key_ids = {"carol"};
  row.expires_at = at("2026-04-01T00:00:00Z");
  set(row, "role", base::json::Value(std::string("member")));
  return row;
}

Attestation reply(std::string id, std::string_view dimension, const std::string& proposal_id,
                  std::string scope = "family", std::string group = "fam") {
  Attestation row =
      membership_row(id, "carol", "carol", dimension, std::move(scope), std::move(group));
  set(row, "references_attestation_id", base::json::Value(proposal_id));
  set(row, "proposal_hash", base::json::Value("hash-" + proposal_id));
  if (dimension == "membership:acceptance:v1") {
    set(row, "role", base::json::Value(std::string("member")));
  }
  return row;
}

Attestation acceptance(std::string id, const std::string& proposal_id, std::string scope = "family",
                       std::string group = "fam") {
  return reply(std::move(id), "membership:acceptance:v1", proposal_id, std::move(scope),
               std::move(group));
}

Attestation withdrawal(std::string id, std::string by, const std::string& proposal_id) {
  Attestation row;
  row.attestation_id = std::move(id);
  row.attesting_key_id = std::move(by);
  row.attested_key_id = "carol";
  row.attestation_type = "withdraws";
  row.attestation_envelope =
      base::json::parse(R"({"references_attestation_id":")" + proposal_id + R"("})");
  row.tier = "federation";
  row.cohort_scope = "family";
  return row;
}

// A family of alice (founder) and bob, under majority; both sign carol's addition on 1 March.
struct World {
  MapDirectory directory;
  RosterChange change;
  InfrastructureSeatCheck seat_check;

  World() {
    change.cohort = "family";
    change.group_key_id = "fam";
    change.primary = "alice";
    change.members = {{"alice", at("2026-01-01T00:00:00Z"), "founder"},
                      {"bob", at("2026-01-01T00:00:00Z"), "member"}};
    change.policy.consensus_protocol = "majority";
    change.candidate = {"carol", at("2026-03-01T00:00:00Z"), "member"};
    change.signers = {"alice", "bob"};
    change.effective_at = at("2026-03-01T00:00:00Z");
  }
  void live_acceptance() { directory.rows = {proposal("p1"), acceptance("a1", "p1")}; }
};

// The verdict's outcome: "accepted", the refusal's rule word, or a directory error's text.
std::string verdict(const World& world) {
  try {
    judge_roster_change(world.directory, world.change, world.seat_check);
    return "accepted";
  } catch (const FederationError& error) {
    if (const auto* refused = error.get<fe::MembershipAcceptanceRefused>()) {
      EXPECT_EQ(refused->member_key_id, world.change.candidate.key_id);
      EXPECT_EQ(refused->group_key_id, world.change.group_key_id);
      return refused->rule;
    }
    if (const auto* refused = error.get<fe::RosterAuthorityUnauthorized>()) {
      EXPECT_EQ(refused->offered_authority_key_id, world.change.primary);
      return "roster: " + refused->rule;
    }
    return error.what();
  }
}

TEST(MembershipAcceptance, AnAdditionNeedsTheMembersOwnAcceptanceOfALiveProposal) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    std::string outcome;
  };
  const Case cases[] = {
      {"a live proposal accepted", [](World& w) { w.live_acceptance(); }, "accepted"},
      {"no replies at all", [](World&) {}, "membership_acceptance_unresolved"},
      {"a decline of the group and no acceptance",
       [](World& w) {
         w.directory.rows = {proposal("p1"), reply("d1", "membership:decline:v1", "p1")};
       },
       "membership_declined"},
      {"a decline of another group only",
       [](World& w) {
         w.directory.rows = {reply("d1", "membership:decline:v1", "p9", "family", "other")};
       },
       "membership_acceptance_unresolved"},
      {"an acceptance of another group only",
       [](World& w) {
         w.directory.rows = {proposal("p1"), acceptance("a1", "p1", "family", "x")};
       },
       "membership_acceptance_unresolved"},
      {"an acceptance placed at no group is skipped",
       [](World& w) {
         w.live_acceptance();
         set(w.directory.rows[1], "group_kind", base::json::Value(std::string("community")));
       },
       "membership_acceptance_unresolved"},
      {"the proposal is missing",
       [](World& w) { w.directory.rows = {acceptance("a1", "p-missing")}; },
       "membership_proposal_unresolved"},
      {"the proposal is kept at the local tier only",
       [](World& w) {
         w.live_acceptance();
         w.directory.rows[0].tier = "local";
       },
       "membership_proposal_unresolved"},
      {"the proposal has no expiry",
       [](World& w) {
         w.live_acceptance();
         w.directory.rows[0].expires_at.reset();
       },
       "membership_proposal_unresolved"},
      {"the proposal's role is no string",
       [](World& w) {
         w.live_acceptance();
         set(w.directory.rows[0], "role", base::json::Value(true));
       },
       "membership_proposal_unresolved"},
      {"a decline of the same proposal beside the acceptance",
       [](World& w) {
         w.live_acceptance();
         w.directory.rows.push_back(reply("d1", "membership:decline:v1", "p1"));
       },
       "membership_declined"},
      {"the acceptance binds another proposal hash",
       [](World& w) {
         w.live_acceptance();
         set(w.directory.rows[1], "proposal_hash", base::json::Value(std::string("hash-x")));
       },
       "membership_acceptance_mismatch"},
      {"the acceptance names another role than the proposal",
       [](World& w) {
         w.live_acceptance();
         set(w.directory.rows[1], "role", base::json::Value(std::string("moderator")));
       },
       "membership_acceptance_mismatch"},
      {"the change gives another role than the proposal",
       [](World& w) {
         w.live_acceptance();
         w.change.candidate.role = "moderator";
       },
       "membership_acceptance_mismatch"},
      {"accepted exactly at the expiry",
       [](World& w) {
         w.live_acceptance();
         w.directory.rows[1].asserted_at = at("2026-04-01T00:00:00Z");
       },
       "accepted"},
      {"accepted a nanosecond after the expiry",
       [](World& w) {
         w.live_acceptance();
         w.directory.rows[1].asserted_at = at("2026-04-01T00:00:00.000000001Z");
       },
       "membership_proposal_expired"},
      {"the change lies after the expiry",
       [](World& w) {
         w.live_acceptance();
         w.change.effective_at = at("2026-04-02T00:00:00Z");
       },
       "membership_proposal_expired"},
      {"withdrawn by its author",
       [](World& w) {
         w.live_acceptance();
         w.directory.rows.push_back(withdrawal("w1", "alice", "p1"));
       },
       "membership_proposal_expired"},
      {"withdrawn by a device acting for its author",
       [](World& w) {
         w.live_acceptance();
         w.directory.principals["alice-phone"] = "alice";
         w.directory.rows.push_back(withdrawal("w1", "alice-phone", "p1"));
       },
       "membership_proposal_expired"},
      {"a withdrawal by anyone else is ignored",
       [](World& w) {
         w.live_acceptance();
         w.directory.rows.push_back(withdrawal("w1", "bob", "p1"));
       },
       "accepted"},
      {"a missing and an expired proposal: the more severe reason",
       [](World& w) {
         Attestation expired = proposal("p2");
         expired.expires_at = at("2026-02-01T00:00:00Z");
         w.directory.rows = {acceptance("a1", "p-missing"), expired, acceptance("a2", "p2")};
       },
       "membership_proposal_expired"},
      {"a later acceptance that holds after a failing one",
       [](World& w) {
         w.directory.rows = {acceptance("a0", "p-missing"), proposal("p1"), acceptance("a1", "p1")};
       },
       "accepted"},
      {"a local-tier acceptance is no reply",
       [](World& w) {
         w.live_acceptance();
         w.directory.rows[1].tier = "local";
       },
       "membership_acceptance_unresolved"},
      {"a key already active needs no acceptance",
       [](World& w) {
         w.change.candidate = {"bob", at("2026-03-01T00:00:00Z"), "member"};
       },
       "accepted"},
      {"the change already recorded is left out of the roster it is judged on",
       [](World& w) {
         roster::RosterEventAuthority recorded;
         recorded.member = w.change.candidate;
         recorded.signer_key_ids = w.change.signers;
         recorded.effective_at = w.change.effective_at;
         recorded.is_widening = true;
         w.change.events = {recorded};
       },
       "membership_acceptance_unresolved"},
      {"a removal needs no acceptance",
       [](World& w) {
         w.change.candidate = {"bob", at("2026-03-01T00:00:00Z"), std::nullopt};
         w.change.signers = {"bob"};
         w.change.is_removal = true;
       },
       "accepted"},
      {"a self-removal of the last founder",
       [](World& w) {
         w.change.candidate = {"alice", at("2026-03-01T00:00:00Z"), std::nullopt};
         w.change.signers = {"alice"};
         w.change.is_removal = true;
       },
       "roster: roster_last_founder"},
      {"an addition signed by a stranger",
       [](World& w) {
         w.live_acceptance();
         w.change.primary = "mallory";
         w.change.signers = {"mallory"};
       },
       "roster: roster_authority_not_established"},
      {"the reply listing fails",
       [](World& w) { w.directory.listing_failure = FederationError::backend("disk on fire"); },
       "backend: disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    c.arrange(world);
    EXPECT_EQ(verdict(world), c.outcome);
  }
}

// A community-kind group: an affiliations group takes acceptances placed at community scope
// too, and an infrastructure seat stands in for an acceptance.
TEST(MembershipAcceptance, CommunityGroupsMatchEitherScopeAndHonourInfrastructureSeats) {
  const auto community = [](bool infrastructure) {
    records::Community c;
    c.community_key_id = "com";
    c.consensus_protocol = "majority";
    if (infrastructure) c.policy_blob = base::json::parse(R"({"cohort_subkind":"infrastructure"})");
    return c;
  };
  struct Case {
    const char* name;
    bool infrastructure;
    bool seat;                     // what the seat check answers
    std::string acceptance_scope;  // empty: no replies
    std::string outcome;
  };
  const Case cases[] = {
      {"affiliations group, acceptance at community scope", false, false, "community", "accepted"},
      {"affiliations group, acceptance at affiliations scope", false, false, "affiliations",
       "accepted"},
      {"acceptance placed at a family of the same id", false, false, "family",
       "membership_acceptance_unresolved"},
      {"infrastructure seat held", true, true, "", "accepted"},
      {"infrastructure seat not held", true, false, "", "membership_acceptance_unresolved"},
      {"a seat is never asked of another community", false, true, "",
       "membership_acceptance_unresolved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.change.cohort = "affiliations";
    world.change.group_key_id = "com";
    world.directory.communities["com"] = community(c.infrastructure);
    std::vector<std::string> asked;
    world.seat_check = [&](const FederationDirectory&, const records::Community& found,
                           std::string_view member, const base::Instant& when) {
      asked.push_back(found.community_key_id + "/" + std::string(member) + "@" +
                      base::format_rfc3339(when));
      return c.seat;
    };
    if (!c.acceptance_scope.empty()) {
      world.directory.rows = {proposal("p1", "affiliations", "com"),
                              acceptance("a1", "p1", c.acceptance_scope, "com")};
    }
    EXPECT_EQ(verdict(world), c.outcome);
    if (c.infrastructure) {
      EXPECT_EQ(asked, std::vector<std::string>{"com/carol@2026-03-01T00:00:00Z"});
    } else {
      EXPECT_TRUE(asked.empty());
    }
  }
}

TEST(MembershipAcceptance, TheReasonSlotKeepsTheMostSevereFirstNoted) {
  struct Case {
    std::vector<std::string_view> noted;
    std::string held;
  };
  const Case cases[] = {
      {{kMembershipProposalUnresolved, kMembershipAcceptanceMismatch},
       "membership_acceptance_mismatch"},
      {{kMembershipProposalExpired, kMembershipAcceptanceMismatch}, "membership_proposal_expired"},
      {{kMembershipReplyConflict, kMembershipDeclined}, "membership_reply_conflict"},
      {{"some_other_token", kMembershipProposalUnresolved}, "some_other_token"},
      {{kMembershipAcceptanceMismatch, kMembershipDeclined}, "membership_declined"},
  };
  for (const Case& c : cases) {
    MembershipReasonSlot slot;
    for (std::string_view token : c.noted) slot.note(token);
    EXPECT_EQ(slot.held(), c.held);
  }
  EXPECT_EQ(MembershipReasonSlot().held(), std::nullopt);
}

TEST(MembershipAcceptance, MembershipRowGroupNamesWhatIsWrong) {
  struct Case {
    const char* scope;
    const char* envelope;
    std::string outcome;
  };
  const Case cases[] = {
      {"family", R"({"group_kind":"family","family_key_id":"fam"})", "fam"},
      {"affiliations", R"({"group_kind":"community","community_key_id":"com"})", "com"},
      {"self", R"({"group_kind":"family","family_key_id":"fam"})",
       "invalid argument: membership row at cohort_scope \"self\": it is placed at the group "
       "(`family` or `community`)"},
      {"community", R"({"group_kind":"family","community_id":"com"})",
       "invalid argument: membership row: envelope `group_kind` must be \"community\" at "
       "cohort_scope \"community\""},
      {"family", R"({"group_kind":"family"})",
       "invalid argument: membership row names no group (cohort target)"},
      {"family", R"({"group_kind":"family","family_key_id":"a","cohort_key_id":"b"})",
       "invalid argument: cohort target aliases disagree: cohort_key_id=\"b\" but "
       "family_key_id=\"a\" — a row names ONE cohort; refusing the split-brain (membership "
       "would be proven for one id while consumers key on the other; PR #759 review)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    Attestation row;
    row.cohort_scope = c.scope;
    row.attestation_envelope = base::json::parse(c.envelope);
    std::string outcome;
    try {
      outcome = membership_row_group(row);
    } catch (const FederationError& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

// The admission gate of replies: matched to the proposal they answer, signed for by the
// invitee's principal, and one kind of reply per proposal.
TEST(MembershipAdmission, RepliesAreMatchedToTheProposalTheyAnswer) {
  MapDirectory directory;
  directory.rows.push_back(proposal("p-1"));
  Attestation local = proposal("p-local");
  local.tier = "local";
  directory.rows.push_back(local);
  directory.principals["carol-phone"] = "carol";
  const auto code_of = [&](const Attestation& row) -> std::string {
    try {
      admit_membership_row(directory, row);
      return "admitted";
    } catch (const FederationError& error) {
      const auto* refused = error.get<records::federation_error::MembershipAcceptanceRefused>();
      EXPECT_NE(refused, nullptr) << error.what();
      if (refused == nullptr) return error.what();
      EXPECT_EQ(refused->member_key_id, row.attested_key_id);
      EXPECT_EQ(refused->group_key_id, "fam");
      return refused->rule;
    }
  };
  const auto changed = [](Attestation row, const char* member, base::json::Value value) {
    set(row, member, std::move(value));
    return row;
  };
  Attestation by_dave = acceptance("a-dave", "p-1");
  by_dave.attesting_key_id = "dave";
  Attestation by_phone = acceptance("a-phone", "p-1");
  by_phone.attesting_key_id = "carol-phone";
  Attestation about_dave = acceptance("a-about", "p-1");
  about_dave.attested_key_id = "dave";
  const struct {
    const char* name;
    Attestation row;
    const char* code;
  } cases[] = {
      {"another principal signs", by_dave, "membership_acceptance_mismatch"},
      {"another role", changed(acceptance("a-2", "p-1"), "role", base::json::Value("elder")),
       "membership_acceptance_mismatch"},
      {"no role where one was offered",
       changed(acceptance("a-3", "p-1"), "role", base::json::Value()),
       "membership_acceptance_mismatch"},
      {"another hash", changed(acceptance("a-4", "p-1"), "proposal_hash", base::json::Value("x")),
       "membership_acceptance_mismatch"},
      {"about someone else", about_dave, "membership_acceptance_mismatch"},
      {"at the community", acceptance("a-5", "p-1", "community", "fam"),
       "membership_acceptance_mismatch"},
      {"a proposal held only locally", acceptance("a-6", "p-local"),
       "membership_proposal_unresolved"},
      {"no such proposal", acceptance("a-7", "p-none"), "membership_proposal_unresolved"},
      {"the invitee's own device", by_phone, "admitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(c.row), c.code);
  }

  // Once an acceptance is held, a decline of the same proposal conflicts; another acceptance
  // does not; and the other way round for a proposal declined first.
  directory.rows.push_back(acceptance("a-held", "p-1"));
  EXPECT_EQ(code_of(acceptance("a-again", "p-1")), "admitted");
  EXPECT_EQ(code_of(reply("d-1", "membership:decline:v1", "p-1")), "membership_reply_conflict");
  directory.rows.push_back(proposal("p-2"));
  directory.rows.push_back(reply("d-held", "membership:decline:v1", "p-2"));
  EXPECT_EQ(code_of(reply("d-again", "membership:decline:v1", "p-2")), "admitted");
  EXPECT_EQ(code_of(acceptance("a-late", "p-2")), "membership_reply_conflict");
}

TEST(MembershipAdmission, ProposalBoundsAndDissolvedFamilies) {
  MapDirectory directory;
  // Exactly thirty days is in bounds; the group is not held here, so nothing more is asked.
  Attestation longest = proposal("p-1");
  longest.expires_at = longest.asserted_at;
  longest.expires_at->seconds += 2'592'000;
  EXPECT_NO_THROW(admit_membership_row(directory, longest));
  // A dissolved family takes no membership row.
  records::Family family;
  family.family_key_id = "fam";
  family.dissolved_at = at("2026-02-01T00:00:00Z");
  directory.families["fam"] = family;
  try {
    admit_membership_row(directory, longest);
    ADD_FAILURE() << "admitted";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_group_dissolved");
  }
}

// The acceptance requirement asked directly: its outcome for carol joining "fam" as "member".
std::string requirement(const MapDirectory& directory, std::string_view at_text,
                        std::optional<std::string> role = std::string("member"),
                        std::string_view scope = "family", std::string_view group = "fam") {
  try {
    require_member_acceptance(directory, scope, group, "carol", role, at(at_text));
    return "accepted";
  } catch (const FederationError& error) {
    if (const auto* refused = error.get<fe::MembershipAcceptanceRefused>()) {
      EXPECT_EQ(refused->member_key_id, "carol");
      EXPECT_EQ(refused->group_key_id, group);
      return refused->rule;
    }
    return error.what();
  }
}

TEST(MembershipAcceptance, TheRequirementOnItsOwn) {
  MapDirectory directory;
  // An expired proposal's acceptance (rank 3) and a wrong-role one (rank 2), in both orders.
  Attestation expired = proposal("p-old");
  expired.expires_at = at("2026-02-01T00:00:00Z");
  Attestation elder = proposal("p-elder");
  set(elder, "role", base::json::Value(std::string("elder")));
  Attestation elder_acceptance = acceptance("a-elder", "p-elder");
  set(elder_acceptance, "role", base::json::Value(std::string("elder")));
  for (const bool expired_first : {true, false}) {
    SCOPED_TRACE(expired_first);
    directory.rows = {expired, elder};
    if (expired_first) {
      directory.rows.push_back(acceptance("a-old", "p-old"));
      directory.rows.push_back(elder_acceptance);
    } else {
      directory.rows.push_back(elder_acceptance);
      directory.rows.push_back(acceptance("a-old", "p-old"));
    }
    EXPECT_EQ(requirement(directory, "2026-03-01T00:00:00Z"), "membership_proposal_expired");
  }

  // Exactly at the expiry, for the acceptance and the change alike; one second later for either.
  directory.rows = {proposal("p1"), acceptance("a1", "p1")};
  directory.rows[1].asserted_at = at("2026-04-01T00:00:00Z");
  EXPECT_EQ(requirement(directory, "2026-04-01T00:00:00Z"), "accepted");
  EXPECT_EQ(requirement(directory, "2026-04-01T00:00:01Z"), "membership_proposal_expired");
  directory.rows[1].asserted_at = at("2026-04-01T00:00:01Z");
  EXPECT_EQ(requirement(directory, "2026-04-01T00:00:00Z"), "membership_proposal_expired");

  // The role the change gives must be the one offered, none matching none only.
  directory.rows = {proposal("p1"), acceptance("a1", "p1")};
  EXPECT_EQ(requirement(directory, "2026-03-01T00:00:00Z", std::nullopt),
            "membership_acceptance_mismatch");
  // A community acceptance counts for the community's affiliations, not for a family.
  directory.rows = {proposal("pc", "community", "com"), acceptance("ac", "pc", "community", "com")};
  EXPECT_EQ(requirement(directory, "2026-03-01T00:00:00Z", "member", "affiliations", "com"),
            "accepted");
  EXPECT_EQ(requirement(directory, "2026-03-01T00:00:00Z", "member", "family", "com"),
            "membership_acceptance_unresolved");
}

TEST(MembershipAcceptance, AnsweredProposalAndWithdrawal) {
  MapDirectory directory;
  Attestation local = proposal("p-local");
  local.tier = "local";
  Attestation unhashed = acceptance("a-hash", "p1");
  set(unhashed, "proposal_hash", base::json::Value(std::string("other")));
  Attestation no_reference = acceptance("a-none", "p1");
  set(no_reference, "references_attestation_id", base::json::Value(std::int64_t{7}));
  directory.rows = {proposal("p1"), local};
  const auto answered = [&](const Attestation& reply) {
    const std::optional<MembershipProposal> found = answered_proposal(directory, reply);
    return found ? found->row.attestation_id : std::string("none");
  };
  EXPECT_EQ(answered(acceptance("a1", "p1")), "p1");
  EXPECT_EQ(answered(reply("d1", "membership:decline:v1", "p1")), "p1");
  EXPECT_EQ(answered(acceptance("a2", "p-local")), "none");
  EXPECT_EQ(answered(acceptance("a3", "p-missing")), "none");
  EXPECT_EQ(answered(unhashed), "none");
  EXPECT_EQ(answered(no_reference), "none");

  const MembershipProposal held = *parse_membership_proposal(proposal("p1"));
  EXPECT_FALSE(proposal_withdrawn(directory, held));
  directory.rows.push_back(withdrawal("w-mallory", "mallory", "p1"));
  EXPECT_FALSE(proposal_withdrawn(directory, held));
  directory.principals["alice-phone"] = "alice";
  directory.rows.push_back(withdrawal("w-phone", "alice-phone", "p1"));
  EXPECT_TRUE(proposal_withdrawn(directory, held));
}

TEST(MembershipAcceptance, GroupMemberKeySet) {
  MapDirectory directory;
  directory.active_families["fam"] = {{"dave", at("2026-01-01T00:00:00Z"), "member"}};
  directory.active_communities["com"] = {{"erin", at("2026-01-01T00:00:00Z"), "member"}};
  // Not held here: empty, whatever the roster events say.
  EXPECT_TRUE(group_member_key_set(directory, true, "fam").empty());
  EXPECT_TRUE(group_member_key_set(directory, false, "com").empty());
  records::Family family;
  family.family_key_id = "fam";
  family.members = {{"bob", at("2026-01-01T00:00:00Z"), "member"},
                    {"alice", at("2026-01-01T00:00:00Z"), "founder"}};
  directory.families["fam"] = family;
  records::Community community;
  community.community_key_id = "com";
  community.members = {{"frank", at("2026-01-01T00:00:00Z"), "member"}};
  directory.communities["com"] = community;
  EXPECT_EQ(group_member_key_set(directory, true, "fam"),
            (std::set<std::string>{"alice", "bob", "dave"}));
  EXPECT_EQ(group_member_key_set(directory, false, "com"),
            (std::set<std::string>{"erin", "frank"}));
  // The family flag decides which kind of group is looked up.
  EXPECT_TRUE(group_member_key_set(directory, false, "fam").empty());
}

TEST(MembershipAcceptance, LiveInvitees) {
  // Proposals made by alice's phone (a live occurrence of member alice) into "fam", each for
  // another invitee; the clock is the real one, so expiries sit far from it.
  const base::Instant now = base::Instant::now();
  const auto invite = [&](std::string id, std::string invitee, std::int64_t expires_in_seconds,
                          std::string scope = "family", std::string by = "alice-phone") {
    Attestation row = membership_row(id, std::move(by), invitee, "membership:proposal:v1",
                                     std::move(scope), "fam");
    row.subject_key_ids = {invitee};
    row.expires_at = base::Instant{now.seconds + expires_in_seconds, 0};
    return row;
  };
  MapDirectory directory;
  directory.devices["alice"] = {"alice-phone"};
  directory.principals["alice-phone"] = "alice";
  Attestation declined = reply("d-dora", "membership:decline:v1", "p-dora");
  declined.attesting_key_id = "dora";
  declined.attested_key_id = "dora";
  Attestation accepted = acceptance("a-carl", "p-carl");
  accepted.attesting_key_id = "carl";
  accepted.attested_key_id = "carl";
  Attestation local = invite("p-local", "lena", 3600);
  local.tier = "local";
  directory.rows = {
      invite("p-carl", "carl", 3600),                     // accepted: still a live invitee
      accepted,
      invite("p-dora", "dora", 3600), declined,           // declined
      invite("p-old", "otto", -3600),                     // expired
      invite("p-will", "will", 3600),                     // withdrawn by alice's own device
      withdrawal("w-will", "alice-phone", "p-will"),
      invite("p-mal", "mia", 3600),                       // withdrawn by a stranger: counts
      withdrawal("w-mal", "mallory", "p-mal"),
      invite("p-aff", "ada", 3600, "affiliations"),       // a community-kind scope
      invite("p-gone", "gus", 3600, "family", "old-phone"),  // not a live occurrence
      local,
  };
  EXPECT_EQ(live_invitees(directory, "family", "fam", {"alice"}),
            (std::set<std::string>{"carl", "mia"}));
  EXPECT_EQ(live_invitees(directory, "community", "fam", {"alice"}),
            (std::set<std::string>{"ada"}));
  EXPECT_TRUE(live_invitees(directory, "family", "fam", {"bob"}).empty());
  EXPECT_TRUE(live_invitees(directory, "self", "fam", {"alice"}).empty());
}

}  // namespace
}  // namespace fenra::federation::membership
