// The two reads of the scores plane on every backend: the subject-joined listing with its
// order, keyset pages, lifecycle hiding, filter fields and visibility gates, the argument
// refusals, the audit record written before any check, and the verdict folded from what the
// caller may see with each attester's own retractions.
//
// Rows are laid into each store's tables as its write path stores them (the admission gates are
// not under test here), subject rows included.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/rules/local_attestation_gate.hpp"
#include "fenra/records/scores.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::error_of;
using records::Attestation;
using records::AttestationCursor;
using records::AttestationFilter;
using records::ScoresPage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the two score reads by laying rows with chosen ids and seconds and comparing the ids,
// bands and counts that come back. SetUp registers the author keys, row and retraction build
// attestations in memory, and lay_all stores them. Listing tests then mostly go through listed,
// while verdict tests call resolve_scores on the directory. A row is unseen until it is laid, so
// tests lay first and read after, and one test reads on both sides of a lay to show what the new
// row changes.
template <typename Store>
class ScoreReads : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that call, so it has to be
    // tested here before the directory is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const char* key : {"author-a", "author-b", "author-c", "author-h", "author-z"}) {
      put(this->dir(), admissible(key));
    }
  }

  // A federation-tier row by `author` about `subject`, asserted `second` seconds after a fixed
  // origin.
  Attestation row(std::string id, std::string author, std::int64_t second,
                  std::string envelope = R"({"dimension":"trust:x:v1","score":1})",
                  std::string subject = "subj", std::string type = "scores") {
    // The author serves as both attester and scrub key, so it is copied into its fields rather
    // than moved. The id is moved away here, which is why the row hash below reads it back from
    // the attestation.
    Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = author;
    a.attested_key_id = std::move(subject);
    a.attestation_type = std::move(type);
    a.asserted_at = at("2026-03-01T00:00:00Z");
    // The second alone fixes a row's place in time: row("a", "author-a", 10) is asserted at
    // 00:00:10, the instant that the cursor and window cases spell out.
    a.asserted_at.seconds += second;
    a.attestation_envelope = base::json::parse(envelope);
    a.original_content_hash = "00ff";
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = author;
    a.scrub_timestamp = a.asserted_at;
    a.persist_row_hash = "h-" + a.attestation_id;
    return a;
  }
  // A retraction of `target` by `author`.
  Attestation retraction(std::string id, std::string author, std::string type,
                         const std::string& target, std::int64_t second) {
    // The target is named only inside the envelope, and is joined in without escaping, so ids must
    // hold no quotes. The retraction is itself a row about "subj", so a listing meant to show just
    // the scores has to filter by type.
    return row(std::move(id), std::move(author), second,
               R"({"dimension":"trust:x:v1","references_attestation_id":")" + target + "\"}",
               "subj", std::move(type));
  }
  void lay_all(const std::vector<Attestation>& rows) {
    for (const Attestation& r : rows) lay(this->store_, r);
  }
  std::vector<std::string> listed(const AttestationFilter& filter, std::string caller = "",
                                  std::int64_t limit = 100) {
    // Reads one page from the start with no cursor. The default limit of 100 is far above the rows
    // any test lays, so nothing is cut off.
    std::vector<std::string> ids;
    for (const Attestation& a : this->dir().list_scores(filter, std::nullopt, limit, caller).items)
      ids.push_back(a.attestation_id);
    return ids;
  }
};

TYPED_TEST_SUITE(ScoreReads, AllBackends);

TYPED_TEST(ScoreReads, ListsSubjectRowsNewestFirstInKeysetPages) {
  // Row c names two subjects, so a join on subject rows could return it twice; the listing must
  // still give it once. Rows b and ba share second 11, which makes the id decide between them:
  // "ba" sorts above "b" and comes first.
  Attestation two_subjects = this->row("c", "author-b", 12);
  two_subjects.subject_key_ids = {"other", "subj"};
  this->lay_all({this->row("a", "author-a", 10), this->row("b", "author-a", 11), two_subjects,
                 this->row("ba", "author-a", 11),
                 this->row("t", "author-a", 13, R"({"dimension":"trust:x:v1"})", "subj",
                           "vouches")});
  const federation::FederationDirectory& dir = this->dir();

  // Every type with subject rows, each attestation once, equal instants by id descending.
  EXPECT_THAT(this->listed({}), ElementsAre("t", "c", "ba", "b", "a"));

  std::vector<std::vector<std::string>> pages;
  std::optional<AttestationCursor> cursor;
  // Five rows at two per page give pages of 2, 2 and 1. The short third page has no cursor and
  // ends the loop; the cap of ten pages keeps a cursor that fails to advance from looping forever.
  do {
    const ScoresPage page = dir.list_scores({}, cursor, 2, "");
    std::vector<std::string> ids;
    for (const Attestation& a : page.items) ids.push_back(a.attestation_id);
    pages.push_back(ids);
    cursor = page.next_cursor;
    if (cursor) EXPECT_EQ(cursor->version, "v1");
  } while (cursor && pages.size() < 10);
  // A page that ends at the last row still carries a cursor; the page it leads to is empty.
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"t", "c"}, {"ba", "b"}, {"a"}}));
  // This cursor is the position of a, the oldest row. Paging continues strictly after the cursor's
  // row, so a is not repeated and nothing is left.
  const ScoresPage last = dir.list_scores({}, AttestationCursor{"v1", at("2026-03-01T00:00:10Z"),
                                                                "a"},
                                          1, "");
  EXPECT_THAT(last.items, IsEmpty());
  EXPECT_EQ(last.next_cursor, std::nullopt);
  // The limit equals the number of rows. A full page hands out a cursor even though no row
  // follows, so callers must accept an empty page as the end.
  const ScoresPage exact = dir.list_scores({}, std::nullopt, 5, "");
  ASSERT_TRUE(exact.next_cursor.has_value());
  EXPECT_THAT(dir.list_scores({}, exact.next_cursor, 5, "").items, IsEmpty());
}

TYPED_TEST(ScoreReads, ArgumentsAreRefusedAfterTheReadIsAudited) {
  const federation::FederationDirectory& dir = this->dir();
  // A cursor of an unsupported version. Its instant and id never matter, since the version is
  // refused first.
  const AttestationCursor v2{"v2", at("2026-03-01T00:00:00Z"), "x"};
  struct Case {
    std::int64_t limit;
    std::optional<AttestationCursor> cursor;
    std::string text;
  };
  // The third case is wrong in both arguments and reports the limit, so the limit is checked
  // before the cursor version. The fourth has the largest allowed limit, which lets the version
  // check be reached.
  const std::vector<Case> cases = {
      {0, std::nullopt, "invalid argument: limit must be in [1, 10000], got 0"},
      {-5, std::nullopt, "invalid argument: limit must be in [1, 10000], got -5"},
      {10001, v2, "invalid argument: limit must be in [1, 10000], got 10001"},
      {10000, v2, "invalid argument: AttestationCursor version v2 unsupported; v1 only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each case means that the single event counted below belongs to this call.
    base::log::Capture capture;
    // The caller is two blanks, which the audit line records as unauthenticated, the same as
    // having no caller.
    const records::FederationError error =
        error_of([&] { (void)dir.list_scores({}, c.cursor, c.limit, "  "); });
    EXPECT_EQ(std::string(error.what()), c.text);
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    // The call threw, yet its event is there: the audit record cannot be moved below the argument
    // checks.
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_THAT(capture.lines()[0],
                ::testing::HasSubstr("fenra_persist_scores_read: scores-plane read "
                                     "site=list_scores caller_key_id=unauthenticated"));
  }
  // Both ends of the range, 1 and 10000, are accepted.
  EXPECT_THAT(dir.list_scores({}, std::nullopt, 10000, "").items, IsEmpty());
  EXPECT_THAT(dir.list_scores({}, std::nullopt, 1, "").items, IsEmpty());
}

TYPED_TEST(ScoreReads, LifecycleHidesRowsByTheirOwnAttesterOrAnAdmissionRule) {
  // author-z did not write r3, so only the admission rule set on the next line gives this
  // withdrawal effect. w-other below is the same kind of row without a rule, and has none.
  Attestation ruled = this->retraction("w-rule", "author-z", "withdraws", "r3", 25);
  ruled.withdraws_admission_rule = 2;
  // As a result r1 is withdrawn by its author, r3 is withdrawn through the rule, and r2 is
  // superseded by its author but not withdrawn.
  this->lay_all({this->row("r1", "author-a", 10), this->row("r2", "author-b", 11),
                 this->row("r3", "author-c", 12),
                 this->retraction("w-own", "author-a", "withdraws", "r1", 20),
                 this->retraction("w-other", "author-z", "withdraws", "r2", 21), ruled,
                 this->retraction("s-own", "author-b", "supersedes", "r2", 22)});
  AttestationFilter filter;
  // Keeps the retractions, which are about the same subject, out of the lists.
  filter.attestation_type = "scores";
  using L = records::LifecycleFilter;
  // Each Include value lets back just its own kind of hidden row. Nothing here is recanted, so
  // IncludeRecanted shows as little as Live does.
  const std::vector<std::pair<L, std::vector<std::string>>> cases = {
      {L::Live, {}},
      {L::IncludeWithdrawn, {"r3", "r1"}},
      {L::IncludeSuperseded, {"r2"}},
      {L::IncludeRecanted, {}},
      {L::All, {"r3", "r2", "r1"}},
  };
  for (const auto& [lifecycle, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(lifecycle));
    filter.lifecycle = lifecycle;
    EXPECT_EQ(this->listed(filter), expected);
  }
}

TYPED_TEST(ScoreReads, FilterFieldsAndTheCallersGates) {
  // Written by author-a about "me" in the self scope. Visibility follows the subject and not the
  // attester: "me" sees it below and author-a does not.
  Attestation self_row = this->row("self", "author-a", 10, R"({"dimension":"trust:x:v1"})", "me");
  self_row.cohort_scope = "self";
  Attestation local = this->row("local", "author-a", 11);
  local.tier = "local";
  Attestation weighted = this->row("w", "author-b", 12, R"({"dimension":"abd"})");
  weighted.weight = 0.8;
  this->lay_all({self_row, local, weighted, this->row("abc", "author-b", 13, R"({"dimension":"abc"})"),
                 this->row("abcx", "author-c", 14, R"({"dimension":"abc:x"})")});
  // The default filter leaves local rows out even for their attester, as the last check of this
  // group shows, so the gate on local rows can only be seen with the tier opened up.
  AttestationFilter any_tier;
  any_tier.tier = records::TierFilter::Any;
  // Unauthenticated: broad scopes only and no local row; the key itself sees its self row, and
  // the local row only as its attester.
  EXPECT_THAT(this->listed(any_tier), ElementsAre("abcx", "abc", "w"));
  EXPECT_THAT(this->listed(any_tier, "me"), ElementsAre("abcx", "abc", "w", "self"));
  EXPECT_THAT(this->listed(any_tier, "author-a"), ElementsAre("abcx", "abc", "w", "local"));
  EXPECT_THAT(this->listed({}, "author-a"), ElementsAre("abcx", "abc", "w"));

  AttestationFilter prefix;
  // "abc" matches both "abc" and "abc:x" but not "abd".
  prefix.dimension_prefixes = {"abc"};
  EXPECT_THAT(this->listed(prefix), ElementsAre("abcx", "abc"));
  AttestationFilter floor;
  // Only w was given a weight, 0.8. Rows without one do not pass a floor.
  floor.confidence_floor = 0.5;
  EXPECT_THAT(this->listed(floor), ElementsAre("w"));
  AttestationFilter nobody;
  // An explicit list with no keys matches no attester; it does not mean that the filter is unset.
  nobody.attester_filter = records::attester_filter::Explicit{};
  EXPECT_THAT(this->listed(nobody), IsEmpty());
  AttestationFilter two;
  // The single key and the key list are not intersected. That would leave author-c alone, whose
  // row has dimension "abc:x", and the answer would be empty; the abc row found is by author-b,
  // who is only in the list.
  two.attesting_key_id = "author-c";
  two.attesting_key_ids = {"author-b", "author-c"};
  two.dimension_exact = "abc";
  EXPECT_THAT(this->listed(two), ElementsAre("abc"));
  AttestationFilter window;
  // The window includes its start and excludes its end: w at second 12 is in, abcx at second 14 is
  // out.
  window.window = {at("2026-03-01T00:00:12Z"), at("2026-03-01T00:00:14Z")};
  EXPECT_THAT(this->listed(window), ElementsAre("abc", "w"));
}

TYPED_TEST(ScoreReads, ResolveFoldsWhatTheCallerSeesWithTheAttestersOwnRetractions) {
  const federation::FederationDirectory& dir = this->dir();
  // With no rows there is still a verdict, not an error, and an empty policy name selects the
  // signed mean.
  const records::ComposedVerdict empty = dir.resolve_scores({}, "", false, "");
  EXPECT_EQ(empty.band, records::VerdictBand::InsufficientWitnesses);
  EXPECT_EQ(empty.contributor_count, 0u);
  EXPECT_EQ(empty.policy_applied, "vr-4.4.2-signed-mean");
  EXPECT_EQ(empty.age_of_head, std::nullopt);

  // If this row leaked to a caller without a key, the count would be 3 and the mean (0.9 + 0.3 -
  // 1) / 3, about 0.07.
  Attestation hidden = this->row("hidden", "author-h", 40, R"({"dimension":"trust:x:v1","score":-1})");
  hidden.cohort_scope = "self";
  // author-a's newest score is withdrawn by author-a, so the fold falls back to the older 0.9
  // instead of dropping that attester.
  this->lay_all({
      this->row("a-old", "author-a", 10, R"({"dimension":"trust:x:v1","score":0.9})"),
      this->row("a-new", "author-a", 20, R"({"dimension":"trust:x:v1","score":-1})"),
      this->retraction("a-withdraws", "author-a", "withdraws", "a-new", 21),
      this->row("b", "author-b", 15, R"({"dimension":"trust:x:v1","score":0.3})"),
      // A withdrawal by another key leaves b standing.
      this->retraction("z-withdraws", "author-z", "withdraws", "b", 22),
      this->row("not-scores", "author-c", 16, R"({"dimension":"trust:x:v1","score":-1})", "subj",
                "vouches"),
      hidden,
  });
  // An unknown policy name is folded as the mean: boolean-min over these same rows gives Refuted
  // further down.
  const records::ComposedVerdict verdict = dir.resolve_scores({}, "anything", true, "");
  EXPECT_EQ(verdict.band, records::VerdictBand::Supported);  // (0.9 + 0.3) / 2
  EXPECT_EQ(verdict.contributor_count, 2u);
  EXPECT_EQ(verdict.open_contradictions, 0u);
  ASSERT_TRUE(verdict.trace.has_value());
  // The trace keeps the withdrawn a-new, marked as such, though it adds nothing to the verdict.
  // Retractions, other types and rows the caller may not see are not inputs.
  const base::json::Value& inputs = *verdict.trace->find("inputs");
  std::vector<std::string> states;
  for (const base::json::Value& input : inputs.as_array()) {
    states.push_back(input.find("attestation_id")->as_string() + ":" +
                     input.find("lifecycle_state")->as_string());
  }
  EXPECT_THAT(states, ElementsAre("a-new:withdrawn", "b:live", "a-old:live"));

  // The trace is present only when the third argument asks for it.
  const records::ComposedVerdict boolean = dir.resolve_scores({}, "boolean-min", false, "");
  EXPECT_EQ(boolean.policy_applied, "vr-4.4.2-boolean-min");
  EXPECT_EQ(boolean.band, records::VerdictBand::Refuted);  // minimum 0.3, head b agrees with a
  EXPECT_EQ(boolean.trace, std::nullopt);

  // The self row counts for its own key only.
  EXPECT_EQ(dir.resolve_scores({}, "", false, "subj").contributor_count, 3u);
  AttestationFilter nobody;
  nobody.attester_filter = records::attester_filter::Explicit{};
  EXPECT_EQ(dir.resolve_scores(nobody, "", false, "").band,
            records::VerdictBand::InsufficientWitnesses);
}

TYPED_TEST(ScoreReads, ACallerSeesTheSelfRowsOfTheNodesItOwns) {
  put(this->dir(), admissible("owner-u", "user"));
  // A self row about node-n, so owner-u, neither its subject nor its attester, cannot see it by
  // itself.
  Attestation about_node = this->row("node-self", "author-a", 10,
                                     R"({"dimension":"trust:x:v1","score":1})", "node-n");
  about_node.cohort_scope = "self";
  // The binding runs from the owner as attester to the node as subject, and its envelope states
  // the purpose.
  Attestation binding = this->row("bind", "owner-u", 5,
                                  R"({"delegation_purpose":"owner_binding"})", "node-n",
                                  "delegates_to");
  binding.scrub_key_id = "owner-u";
  this->lay_all({about_node});
  AttestationFilter filter;
  // The binding is also a row, so without this type filter it could show up in the lists.
  filter.attestation_type = "scores";
  EXPECT_THAT(this->listed(filter, "owner-u"), IsEmpty());
  // Once owner-u holds a live owner binding to node-n, node-n speaks for owner-u.
  this->lay_all({binding});
  // Only the binding was laid between the two reads, so it alone opens the row.
  EXPECT_THAT(this->listed(filter, "owner-u"), ElementsAre("node-self"));
  EXPECT_THAT(this->listed(filter, "author-z"), IsEmpty());
  EXPECT_EQ(this->dir().resolve_scores(filter, "", false, "owner-u").contributor_count, 1u);
}

}  // namespace
}  // namespace fenra::store::test
