// The roster head pieces: which signed membership changes a group holds and when each was
// admitted, which rows a stored head has not reflected, the signed head through any directory,
// a version's roster against its fold, and the refusal of a lineage root that disagrees.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "federation/tests/roster/roster_head_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/roster/group_version_authority.hpp"
#include "fenra/federation/roster/membership_admissions.hpp"
#include "fenra/federation/roster/signed_head.hpp"
#include "fenra/federation/roster/version_roster_fold.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::roster {
namespace {

using records::FederationError;
using test::at;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// In the filter and community tests kT2 serves as the head's instant, with kT1 before it and kT3
// after it.
const base::Instant kT1 = at("2026-02-01T00:00:00Z");
const base::Instant kT2 = at("2026-03-01T00:00:00Z");
const base::Instant kT3 = at("2026-04-01T00:00:00Z");

// Keeps two clocks apart: effective goes into the signed record, filling both of its instants,
// while admitted sits on the served wrapper around it. The filters below depend on the two
// differing.
records::ServedFamilyMembershipWidening served_widening(std::string group, std::string member,
                                                        base::Instant effective,
                                                        base::Instant admitted) {
  records::ServedFamilyMembershipWidening s;
  s.widening.family_membership_widening = {std::move(group), std::move(member), effective,
                                           effective,        "member",          ""};
  s.widening.authority_key_id = "signer";
  s.admitted_at = admitted;
  return s;
}

records::ServedFamilyMembershipRevocation served_revocation(std::string group, std::string member,
                                                            base::Instant effective,
                                                            base::Instant admitted) {
  records::ServedFamilyMembershipRevocation s;
  s.revocation.family_membership_revocation = {
      std::move(group), std::move(member), effective, effective, "left", {}, ""};
  s.revocation.authority_key_id = "signer";
  s.admitted_at = admitted;
  return s;
}

// Sets no charter digest, so a family built here is not a lineage root until a test adds one or
// gives it the accord key.
records::Family family(std::string key, std::vector<records::FamilyMember> members) {
  records::Family f;
  f.family_key_id = std::move(key);
  f.family_name = "the family";
  f.members = std::move(members);
  f.founded_at = at("2026-01-01T00:00:00Z");
  f.consensus_protocol = "majority";
  return f;
}

// Leaves the role unset by default, which the roster comparison treats as equal to "member".
records::FamilyMember fm(std::string key, std::optional<std::string> role = std::nullopt) {
  return {std::move(key), at("2026-01-01T00:00:00Z"), std::move(role)};
}

// Turns a FederationError into its kind token and message so both can be compared at once.
// Exceptions of other types pass through and fail the test.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    return std::string(error.kind_token()) + " | " + error.what();
  }
  return "no error";
}

// ---- Admissions -------------------------------------------------------------------------------

TEST(MembershipChangeAdmissions, KeepTheGroupsOwnChangesWithTheirLatestAdmission) {
  test::HeadDirectory dir;
  // The three rows for m effective at kT1 were admitted at kT2, kT3 and kT1. The latest sits in
  // the middle, so keeping the first or the last row seen would give the wrong answer. "fa" and
  // "fam2" are near misses of the group key, and "M" must stay a separate member.
  dir.family_widening_feed = {
      served_widening("fam", "m", kT1, kT2), served_widening("fam", "m", kT1, kT3),
      served_widening("fam", "m", kT1, kT1), served_widening("fam", "m", kT2, kT2),
      served_widening("fa", "x", kT1, kT1),  served_widening("fam2", "y", kT1, kT1),
      served_widening("fam", "M", kT1, kT1)};
  dir.family_revocation_feed = {served_revocation("fam", "m", kT1, kT2)};
  const MembershipAdmissions admissions = membership_change_admissions(dir, family("fam", {}));
  using K = MembershipChangeKey;
  // A change is identified by kind, member and effective instant. The revocation and the widening
  // of m at kT1 therefore keep separate admissions, kT2 and kT3, and the widening at kT2 is a
  // third change.
  const MembershipAdmissions expected = {{K{MembershipChangeKind::Revocation, "m", kT1}, kT2},
                                         {K{MembershipChangeKind::Widening, "M", kT1}, kT1},
                                         {K{MembershipChangeKind::Widening, "m", kT1}, kT3},
                                         {K{MembershipChangeKind::Widening, "m", kT2}, kT2}};
  EXPECT_EQ(admissions, expected);
  EXPECT_EQ(admissions.begin()->first.kind, MembershipChangeKind::Revocation);
  EXPECT_THAT(dir.head_reads, ElementsAre("family widenings", "family revocations"))
      << "a family never reads the community feeds";

  // A community of the same key id sees only community rows.
  records::Community c;
  // Shares its key with the family above, so a lookup by key alone in the wrong feeds would return
  // rows.
  c.community_key_id = "fam";
  dir.head_reads.clear();
  EXPECT_THAT(membership_change_admissions(dir, c), IsEmpty());
  EXPECT_THAT(dir.head_reads, ElementsAre("community widenings", "community revocations"));
}

TEST(MembershipChangeAdmissions, AFailedReadIsReturnedAndNoMap) {
  test::HeadDirectory dir;
  dir.family_widening_feed = {served_widening("fam", "m", kT1, kT2)};
  // Fails the second read, after the widenings have been collected: the exception leaves the
  // caller without a partial map.
  dir.fail = {"family revocations"};
  EXPECT_EQ(error_text([&] { membership_change_admissions(dir, family("fam", {})); }),
            "federation_backend | backend: family revocations failed");
  dir.fail = {"family widenings"};
  // Empties the log so that it shows the failure of the first read stopping the second from being
  // made.
  dir.head_reads.clear();
  EXPECT_NE(error_text([&] { membership_change_admissions(dir, family("fam", {})); }), "no error");
  EXPECT_THAT(dir.head_reads, ElementsAre("family widenings"));
}

// ---- Filters ----------------------------------------------------------------------------------

TEST(RosterRowFilters, JudgeRowsByTheirEffectAndAdmissionAgainstTheHead) {
  // Two rows have an admission on record; ahead, unmapped and the widening of late have none.
  const MembershipAdmissions admissions = {{{MembershipChangeKind::Revocation, "late", kT1}, kT3},
                                           {{MembershipChangeKind::Revocation, "tie", kT2}, kT2}};
  const RosterEventAuthority late =
      test::revocation("late", kT1);  // effective before, admitted after
  const RosterEventAuthority tie = test::revocation("tie", kT2);  // both exactly at the head
  const RosterEventAuthority ahead = test::revocation("ahead", kT3);
  const RosterEventAuthority unmapped = test::revocation("unmapped", kT1);
  const RosterEventAuthority late_widening = test::widening("late", kT1);  // another kind

  const std::optional<base::Instant> none;
  const std::optional<base::Instant> head = kT2;
  // Without a head instant nothing can count as reflected, so this filter keeps each row it is
  // given.
  const RosterRowFilter all = version_fold_filter(none, admissions);
  const RosterRowFilter fold = version_fold_filter(head, admissions);
  for (const auto* row : {&late, &tie, &ahead, &unmapped}) EXPECT_TRUE(all(*row));
  // A row is kept when its effective or its admission instant lies strictly after the head. With
  // the head at kT2, late is effective at kT1 but admitted at kT3, so it stays; tie has kT2 for
  // both and drops out.
  EXPECT_TRUE(fold(late));
  EXPECT_FALSE(fold(tie)) << "ties count as reflected";
  // Has no admission on record, but its effective instant kT3 is already past the head.
  EXPECT_TRUE(fold(ahead));
  EXPECT_FALSE(fold(unmapped)) << "judged by its effective_at alone";
  EXPECT_FALSE(fold(late_widening)) << "the admission belongs to the revocation";

  // The lag filter keeps the unreflected rows admitted at or before its bound.
  const RosterRowFilter due_at_t3 = roster_lag_filter(head, admissions, kT3);
  // A bound one second below kT3, so the admission of late at kT3 falls just outside it.
  const RosterRowFilter due_before =
      roster_lag_filter(head, admissions, at("2026-03-31T23:59:59Z"));
  EXPECT_TRUE(due_at_t3(late));
  EXPECT_FALSE(due_before(late));
  EXPECT_FALSE(due_at_t3(tie));
  // With no admission on record the effective instant kT3 stands in for it, and that meets the
  // bound exactly.
  EXPECT_TRUE(due_at_t3(ahead));
  // The fallback seen directly: kT1 is the row's own effective instant, while late below answers
  // with its recorded admission.
  EXPECT_EQ(membership_change_admitted_at(admissions, unmapped), kT1);
  EXPECT_EQ(membership_change_admitted_at(admissions, late), kT3);
}

// ---- Effective instant of a head -----------------------------------------------------------

TEST(CommunityHeadEffectiveAt, ReadsTheStoredHeadsUsableAmendedAtElseItsFoundedAt) {
  test::HeadDirectory dir;
  records::Community c;
  c.community_key_id = "c";
  c.founded_at = kT1;
  EXPECT_EQ(community_head_effective_at(family("fam", {}), dir), std::nullopt);
  EXPECT_THAT(dir.head_reads, IsEmpty()) << "a family reads nothing";
  // No value here means that no head is stored. Passed on to the fold filter, it makes the filter
  // keep all rows.
  EXPECT_EQ(community_head_effective_at(c, dir), std::nullopt) << "no stored head";

  records::SignedCommunity head;
  head.community = c;
  dir.heads["c"] = head;
  EXPECT_EQ(community_head_effective_at(c, dir), kT1) << "no supersede proof";

  struct Case {
    const char* envelope;
    base::Instant expected;
  };
  // The first case subtracts its offset, 12:00 at +02:00 being 10:00Z, and the second shows that a
  // space may replace the T. The others are not usable as an amendment instant: a number, an empty
  // string, a date without a time, trailing text and an envelope that is an array. They fall back
  // to kT1 without an error.
  const std::vector<Case> cases = {
      {R"({"amended_at":"2024-05-01T12:00:00+02:00"})", at("2024-05-01T10:00:00Z")},
      {R"({"amended_at":"2024-05-01 12:00:00Z"})", at("2024-05-01T12:00:00Z")},
      {R"({"amended_at":1714557600})", kT1},
      {R"({"amended_at":""})", kT1},
      {R"({"amended_at":"2024-05-01"})", kT1},
      {R"({"amended_at":"2024-05-01T12:00:00Z and more"})", kT1},
      {R"(["amended_at","2024-05-01T12:00:00Z"])", kT1},
  };
  for (const Case& k : cases) {
    // The proof is rebuilt and the head stored again for each case, because the map holds its own
    // copy.
    head.supersede_proof = records::GroupSupersedeProof{"prior", base::json::parse(k.envelope), {}};
    dir.heads["c"] = head;
    EXPECT_EQ(community_head_effective_at(c, dir), k.expected) << k.envelope;
  }

  // A failed lookup must reach the caller; answering with no value would look like a missing head
  // and cause reflected rows to be folded again.
  dir.fail = {"lookup_signed_community"};
  EXPECT_EQ(error_text([&] { community_head_effective_at(c, dir); }),
            "federation_backend | backend: lookup_signed_community failed");
}

// ---- The signed head through any directory -------------------------------------------------

TEST(FetchSignedCommunity, PagesTheFeedOnlyWhenTheLookupIsUnsupported) {
  test::HeadDirectory dir;
  // Builds c1000 to c1299, each admitted a second after the one before, which keeps the feed in
  // the order its paging needs.
  for (int i = 0; i < 300; ++i) {
    records::ServedCommunity row;
    row.community.community.community_key_id = "c" + std::to_string(1000 + i);
    row.admitted_at = base::Instant{kT1.seconds + i, 0};
    dir.community_feed.push_back(row);
  }
  // A directory with the lookup is never paged.
  EXPECT_EQ(fetch_signed_community(dir, "c1299"), std::nullopt);
  EXPECT_EQ(dir.count("list_signed_communities_since"), 0u);
  // Only an unsupported lookup leads to paging. A backend failure is passed up, and the feed stays
  // unread.
  dir.fail = {"lookup_signed_community"};
  EXPECT_NE(error_text([&] { fetch_signed_community(dir, "c1299"); }), "no error");
  EXPECT_EQ(dir.count("list_signed_communities_since"), 0u);

  // The scripted failure has to go first, since the directory raises it before it gets to the
  // unsupported answer.
  dir.fail.clear();
  dir.lookup_unsupported = true;
  const auto found = fetch_signed_community(dir, "c1299");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->community.community_key_id, "c1299");
  EXPECT_EQ(dir.count("list_signed_communities_since"), 2u) << "the 300th row is on page two";

  dir.head_reads.clear();
  // Exactly one full page of 256 rows. The reader cannot tell that the feed has ended, so it asks
  // again and stops at the empty second page.
  dir.community_feed.resize(256);
  EXPECT_EQ(fetch_signed_community(dir, "absent"), std::nullopt);
  EXPECT_EQ(dir.count("list_signed_communities_since"), 2u) << "a full page asks for the next";

  dir.head_reads.clear();
  // An empty first page is not full, so a single read settles the answer.
  dir.community_feed.clear();
  EXPECT_EQ(fetch_signed_community(dir, "absent"), std::nullopt);
  EXPECT_EQ(dir.count("list_signed_communities_since"), 1u);
}

// Over the paged feed a key is matched byte for byte, and a page that fails fails the read.
TEST(FetchSignedCommunity, ThePagedFeedMatchesExactlyAndPassesAFailureUp) {
  // Counts page requests and can fail a chosen one, which the name-based fail list cannot do
  // because each page is logged under the same name.
  class PageFails : public test::HeadDirectory {
   public:
    std::vector<records::ServedCommunity> list_signed_communities_since(
        const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override {
      // The count rises before the comparison, so it is at least 1 here and a fail_on_page of 0
      // never fails.
      if (++pages == fail_on_page) throw records::FederationError::backend("page two is gone");
      return test::HeadDirectory::list_signed_communities_since(since, limit);
    }
    mutable int pages = 0;
    int fail_on_page = 0;
  };
  PageFails dir;
  dir.lookup_unsupported = true;
  for (int i = 0; i < 300; ++i) {
    records::ServedCommunity row;
    row.community.community.community_key_id = "c" + std::to_string(1000 + i);
    row.admitted_at = base::Instant{kT1.seconds + i, 0};
    dir.community_feed.push_back(row);
  }
  // The key changes but the admission instants stay distinct, so the row keeps its place in feed
  // order and the paging still works.
  dir.community_feed[3].community.community.community_key_id = "Com";
  EXPECT_EQ(fetch_signed_community(dir, "com"), std::nullopt);
  // An absent key is known to be absent only after the second, shorter page.
  EXPECT_EQ(dir.pages, 2) << "the whole feed was read";
  dir.pages = 0;
  EXPECT_EQ(fetch_signed_community(dir, "Com")->community.community_key_id, "Com");
  // The match is on the first page, so reading stops there.
  EXPECT_EQ(dir.pages, 1);
  // The same key twice on one page: the first row in page order answers.
  dir.community_feed[5].community.community.community_key_id = "Com";
  // The two rows share a key, so the signer's id is what tells which of them was returned.
  dir.community_feed[5].community.authority_key_id = "later";
  dir.community_feed[3].community.authority_key_id = "earlier";
  dir.pages = 0;
  EXPECT_EQ(fetch_signed_community(dir, "Com")->authority_key_id, "earlier");
  dir.pages = 0;
  // c1299 is on page two, so the failure comes before the row is reached. The error must surface,
  // not an answer that the key is absent.
  dir.fail_on_page = 2;
  EXPECT_EQ(error_text([&] { fetch_signed_community(dir, "c1299"); }),
            "federation_backend | backend: page two is gone");
}

// ---- A version against its fold ------------------------------------------------------------

class VersionRosterFold : public ::testing::Test {
 protected:
  // Folds version's declared members with the rows in dir_ up to kT3 and returns the keys on which
  // the two differ. The default filter keeps each row.
  std::vector<std::string> disagreements(
      const records::Family& version,
      const RosterRowFilter& keep = [](const auto&) { return true; }) {
    return roster_fold_disagreements(dir_, version, keep, kT3, governance_);
  }
  // Adds to the plain revocation list and not to the signed feed, so such a row has no admission
  // on record and is judged by its effective instant.
  void revoke(std::string key, base::Instant when) {
    dir_.family_revocations.push_back({"fam", std::move(key), when, when, "left", {}, ""});
  }
  void widen(std::string key, base::Instant when, std::optional<std::string> role) {
    dir_.family_widenings.push_back({"fam", std::move(key), when, when, std::move(role), ""});
  }

  test::HeadDirectory dir_;
  test::ScriptedGovernance governance_;
};

TEST_F(VersionRosterFold, ReportsEveryKeyTheDeclaredRosterAndTheFoldDisagreeOn) {
  EXPECT_THAT(disagreements(family("fam", {})), IsEmpty());
  const records::Family f =
      family("fam", {fm("a", "founder"), fm("b"), fm("c", "member"), fm("d", "founder"), fm("Z")});
  EXPECT_THAT(disagreements(f), IsEmpty()) << "nothing to fold: the declared roster stands";

  revoke("b", kT1);               // a declared member the fold removes
  widen("e", kT1, std::nullopt);  // an active key the version does not list
  widen("d", kT2, "member");      // another role
  widen("c", kT2, std::nullopt);  // "member" written out equals no role
  widen("A", kT2, "member");      // upper case sorts first
  // Differences count in both directions: b is declared but folded away, A and e are folded in but
  // not declared, and d changed role. c is absent because no role equals "member", and a and Z
  // have no rows. The keys come in byte order.
  EXPECT_THAT(disagreements(f), ElementsAre("A", "b", "d", "e"));

  // Only the rows the filter keeps count.
  EXPECT_THAT(disagreements(f, [](const RosterEventAuthority& row) { return row.is_widening; }),
              ElementsAre("A", "d", "e"));
  EXPECT_THAT(disagreements(f, [](const auto&) { return false; }), IsEmpty());

  // A key declared twice is judged by its later entry.
  records::Family twice = family("fam", {fm("x", "founder"), fm("x", "member")});
  dir_.family_revocations.clear();
  dir_.family_widenings.clear();
  widen("x", kT1, "founder");
  // The widening gives x the founder role, which matches the first entry but not the later one. If
  // the first entry decided, nothing would be reported.
  EXPECT_THAT(disagreements(twice), ElementsAre("x"));
}

TEST_F(VersionRosterFold, ACommunityReadsItsFoundersThenItsRowsAndAFailureEndsIt) {
  records::Community c;
  c.community_key_id = "com";
  c.consensus_protocol = "majority";
  c.members = {{"f", kT1, "founder"}};
  dir_.community_revocations.push_back({"com", "f", kT1, kT1, "left", {}, ""});
  const auto keep_all = [](const auto&) { return true; };
  // The community's only member, a founder, is revoked at kT1. The fold ends without f while the
  // version still lists it.
  EXPECT_THAT(roster_fold_disagreements(dir_, c, keep_all, kT3, governance_), ElementsAre("f"));
  dir_.fail = {"list_community_membership_revocations_for"};
  EXPECT_EQ(error_text([&] { roster_fold_disagreements(dir_, c, keep_all, kT3, governance_); }),
            "federation_backend | backend: list_community_membership_revocations_for failed");
}

// ---- Group version authority ---------------------------------------------------------------

TEST_F(VersionRosterFold, OnlyLineageRootsAreHeldToTheirFold) {
  // This row contradicts any version that lists b, so the versions accepted below pass because the
  // fold is not consulted, not because it agrees.
  revoke("b", kT1);
  records::Family plain = family("fam", {fm("a"), fm("b")});
  // The check returns nothing and refuses by throwing, so a bare call passes when the version is
  // accepted.
  check_group_version_authority(plain, dir_, kT3, governance_);
  records::Family dissolved = plain;
  // A charter alone would make this a lineage root; being dissolved exempts it.
  dissolved.charter_digest = "charter";
  dissolved.dissolved_at = kT2;
  check_group_version_authority(dissolved, dir_, kT3, governance_);
  // Two logs are examined because the plain membership lists and the signed feeds record their
  // reads separately.
  EXPECT_THAT(dir_.reads, IsEmpty());
  EXPECT_THAT(dir_.head_reads, IsEmpty());

  records::Family chartered = plain;
  chartered.charter_digest = "charter";
  EXPECT_EQ(error_text([&] { check_group_version_authority(chartered, dir_, kT3, governance_); }),
            "federation_lineage_version_disagrees_with_roster_fold | "
            "lineage_version_disagrees_with_roster_fold: fam: the version's roster disagrees "
            "with the fold of the roster rows effective up to it at [\"b\"] (VR 3.2 T6)");
  // The signed feeds supply the admission instants; a family has no stored head to look up.
  EXPECT_THAT(dir_.head_reads, ElementsAre("family widenings", "family revocations"));
  records::Family agreeing = chartered;
  // Dropping b brings the declared roster in line with the revocation, so the same charter is now
  // accepted.
  agreeing.members = {fm("a")};
  check_group_version_authority(agreeing, dir_, kT3, governance_);

  // The accord family needs no charter; a failed read is the error, never the refusal.
  records::Family accord = plain;
  // The key alone makes this family a lineage root. Its roster still lists the revoked b, so the
  // error expected below shows that the failed read comes before any verdict on the roster.
  accord.family_key_id = std::string(kAccordFamilyKeyId);
  EXPECT_TRUE(is_lineage_root_group(accord));
  dir_.fail = {"family revocations"};
  EXPECT_EQ(error_text([&] { check_group_version_authority(accord, dir_, kT3, governance_); }),
            "federation_backend | backend: family revocations failed");
}

TEST_F(VersionRosterFold, ALineageRootCommunityFoldsOnlyWhatItsStoredHeadHasNotReflected) {
  struct Case {
    const char* policy;  // null: none
    const char* key;
    bool lineage_root;
  };
  // A community is a lineage root through its key or through an infrastructure_constraint entry in
  // an object under cohort_subkind_payload. Presence is enough, so null counts, but the same entry
  // inside an array does not.
  const std::vector<Case> cases = {
      {nullptr, "com", false},
      {nullptr, "fenra-canonical", true},
      {R"([1])", "com", false},
      {R"({"cohort_subkind_payload":{}})", "com", false},
      {R"({"cohort_subkind_payload":[{"infrastructure_constraint":1}]})", "com", false},
      {R"({"cohort_subkind_payload":{"infrastructure_constraint":null}})", "com", true},
  };
  for (const Case& k : cases) {
    records::Community c;
    c.community_key_id = k.key;
    if (k.policy) c.policy_blob = base::json::parse(k.policy);
    EXPECT_EQ(is_lineage_root_group(c), k.lineage_root)
        << k.key << " " << (k.policy ? k.policy : "");
  }

  records::Community c;
  c.community_key_id = "fenra-canonical";
  c.consensus_protocol = "majority";
  c.founded_at = kT1;
  c.members = {{"a", kT1, "member"}, {"b", kT1, "member"}};
  // Belongs to the key "com" and is there for the ordinary community below, which would disagree
  // with it if its rows were read.
  dir_.community_revocations.push_back({"com", "b", kT1, kT1, "left", {}, ""});
  dir_.community_revocations.push_back({c.community_key_id, "b", kT1, kT1, "left", {}, ""});

  // An ordinary community passes with nothing read, whatever its rows say.
  records::Community ordinary = c;
  ordinary.community_key_id = "com";
  check_group_version_authority(ordinary, dir_, kT3, governance_);
  EXPECT_THAT(dir_.reads, IsEmpty());
  EXPECT_THAT(dir_.head_reads, IsEmpty());
  // With no head stored there is no instant to compare against, so b's revocation is folded and
  // the version that lists b is refused.
  EXPECT_NE(error_text([&] { check_group_version_authority(c, dir_, kT3, governance_); }),
            "no error")
      << "no stored head: every row is folded";

  // The head took effect at kT2: b's revocation (effective and admitted at kT1) is reflected.
  records::SignedCommunity head;
  head.community = c;
  // The head carries no supersede proof, so its founding instant, kT2, is when it took effect.
  head.community.founded_at = kT2;
  dir_.heads[c.community_key_id] = head;
  // Effective at kT1, with no admission on record, the revocation lies before the head and is
  // filtered out. The fold then leaves b in place and the version agrees.
  check_group_version_authority(c, dir_, kT3, governance_);
  // Admitted by this node only after the head: not reflected yet.
  records::ServedCommunityMembershipRevocation admitted;
  // back() is the revocation filed under this community's own key. Kind, member and effective
  // instant must match the plain row for the admission at kT3 to apply to it.
  admitted.revocation.community_membership_revocation = dir_.community_revocations.back();
  admitted.revocation.authority_key_id = "signer";
  admitted.admitted_at = kT3;
  dir_.community_revocation_feed = {admitted};
  // The row is unchanged; its admission at kT3, after the head at kT2, alone turns the accepted
  // version into a refused one.
  EXPECT_EQ(error_text([&] { check_group_version_authority(c, dir_, kT3, governance_); }),
            "federation_lineage_version_disagrees_with_roster_fold | "
            "lineage_version_disagrees_with_roster_fold: fenra-canonical: the version's roster "
            "disagrees with the fold of the roster rows effective up to it at [\"b\"] (VR 3.2 T6)");
  // The second half with a head instant of the caller's own.
  check_version_roster_fold(c, dir_, kT3, at("2026-05-01T00:00:00Z"), governance_);
}

}  // namespace
}  // namespace fenra::federation::roster
