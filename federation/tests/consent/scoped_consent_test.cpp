// The scoped consent fold over hand-built rows about one target: which rows count for the
// subject, latest-wins with its tie-break, the withdrawal and supersession pass and the
// stricter-stance rule, scopes and qualifiers, expiry rows by another party; then the
// directory's resolve_scoped_consent with its retain bound, and the scope-token grammar the
// fold reads.

#include "fenra/federation/consent/scoped_consent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <string>
#include <variant>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/consent/scope_tokens.hpp"
#include "fenra/federation/rules/consent_role.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::consent {
namespace {

using records::Attestation;
using records::FederationError;

// Times in the tests are whole seconds after this base, so t(86'400) is one day after t(0) and the
// arithmetic of windows and lapses can be read off the offsets.
constexpr std::int64_t kT0 = 1'780'000'000;
base::Instant t(std::int64_t offset) { return base::Instant{kT0 + offset, 0}; }

// A row about "target" signed by `by`, with the envelope members `members` (a JSON object text).
Attestation row(std::string id, std::string by, std::int64_t at, std::string members,
                std::string type = "consents") {
  // Neither a tier nor an expiry is set here; a case that needs `expires_at` sets it on the
  // returned row. Every row is about "target", which matters once the directory below filters by
  // the attested key.
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(by);
  a.attested_key_id = "target";
  a.attestation_type = std::move(type);
  a.asserted_at = t(at);
  // The text goes through the JSON parser, so a row can also carry an envelope that is no object,
  // as the "array" row of the walk test does.
  a.attestation_envelope = base::json::parse(members);
  return a;
}

// The withdrawn row is named only inside the envelope. The id is spliced in without escaping, so
// it has to be plain text free of quotes and backslashes.
Attestation withdraws(std::string id, std::string by, std::int64_t at, std::string target_id) {
  return row(std::move(id), std::move(by), at,
             R"({"references_attestation_id":")" + target_id + R"("})", "withdraws");
}

// The grant carries a scope but no `retain` token, so it has no lapse. The revocation below
// carries no scope at all, which is why it answers a question about "analyze" as well as one
// without a scope.
constexpr const char* kGrant = R"({"dimension":"consent:state:granted","scope":"analyze"})";
constexpr const char* kRevoke = R"({"dimension":"consent:state:revoked"})";

// One question to the fold with its rows. An empty `scope` or `qualifier` means the question is
// asked without it. The rows are held in list order, and some cases put the older or stricter row
// first on purpose.
struct FoldCase {
  const char* name;
  std::vector<Attestation> rows;
  std::optional<std::string> scope;
  std::optional<std::string> qualifier;
  ConsentStance stance;
  // A governing row and a stance are separate answers: "an unrecognised state" expects Unspecified
  // together with row "u", while the other Unspecified cases expect no governing row.
  const char* governing;  // null: no governing row
};

TEST(FoldScopedConsent, AnswersTheStanceAndTheRowThatGovernsIt) {
  // Its `expires_at` equals the instant the fold is asked about, t(100). The case expects it not
  // to count, so a row counts only while that instant is strictly before its expiry.
  Attestation expiring = row("g", "subj", 0, kGrant);
  expiring.expires_at = t(100);
  // The window `1d` runs from `asserted_at` t(0) and ends at t(86'400). A sweeper's expiry row at
  // 86'400 therefore counts and one at 86'399 does not.
  Attestation lapsing = row("g", "subj", 0, R"({"dimension":"consent:state:granted","scope":["analyze","retain:1d"]})");
  // Plain order is by `asserted_at`, and at one instant the revocation beats the grant.
  // Withdrawing does not simply erase: with "r" at 0 and "g" at 10 withdrawn at 20, the revocation
  // governs, and a withdrawn revocation at 10 still beats the grant at 0. A `consent_supersedes`
  // that names no row of the subject, or is not text, makes its row outrank later ones.
  // "consent:state:granted" has 21 characters, so "consent:state:granted:v1" reads as a grant.
  const FoldCase cases[] = {
      {"no consent row of the subject", {row("x", "other", 0, kGrant), row("m", "subj", 0, R"({"dimension":"mood"})")}, std::nullopt, std::nullopt, ConsentStance::Unspecified, nullptr},
      {"grant and revocation at one instant", {row("r", "subj", 0, kRevoke), row("g", "subj", 0, kGrant)}, std::nullopt, std::nullopt, ConsentStance::Revoked, "r"},
      {"a later grant wins", {row("r", "subj", 0, kRevoke), row("g", "subj", 10, kGrant)}, std::nullopt, std::nullopt, ConsentStance::Granted, "g"},
      {"a withdrawn later revocation still stands", {row("g", "subj", 0, kGrant), row("r", "subj", 10, kRevoke), withdraws("w", "subj", 20, "r")}, std::nullopt, std::nullopt, ConsentStance::Revoked, "r"},
      {"a withdrawn later grant falls to the stricter pass", {row("r", "subj", 0, kRevoke), row("g", "subj", 10, kGrant), withdraws("w", "subj", 20, "g")}, std::nullopt, std::nullopt, ConsentStance::Revoked, "r"},
      {"a claim outside the subject's rows outranks later rows", {row("r", "subj", 0, R"({"dimension":"consent:state:revoked","consent_supersedes":"never-signed"})"), row("g", "subj", 10, kGrant)}, std::nullopt, std::nullopt, ConsentStance::Revoked, "r"},
      {"a malformed claim outranks later rows", {row("r", "subj", 0, R"({"dimension":"consent:state:revoked","consent_supersedes":7})"), row("g", "subj", 10, kGrant)}, std::nullopt, std::nullopt, ConsentStance::Revoked, "r"},
      {"a superseded grant is taken out", {row("g1", "subj", 0, kGrant), row("r", "subj", 5, R"({"dimension":"consent:state:revoked","consent_supersedes":"g1"})")}, std::nullopt, std::nullopt, ConsentStance::Revoked, "r"},
      {"a grant expiring now no longer counts", {expiring}, std::nullopt, std::nullopt, ConsentStance::Unspecified, nullptr},
      {"a scope-less grant does not count for a scope", {row("g", "subj", 0, R"({"dimension":"consent:state:granted"})")}, "analyze", std::nullopt, ConsentStance::Unspecified, nullptr},
      {"a scope-less revocation counts for every scope", {row("g", "subj", 0, kGrant), row("r", "subj", 5, kRevoke)}, "analyze", "reported", ConsentStance::Revoked, "r"},
      {"a grant for another scope does not count", {row("g", "subj", 0, kGrant)}, "share", std::nullopt, ConsentStance::Unspecified, nullptr},
      {"the qualifier must equal the content class", {row("g", "subj", 0, R"({"dimension":"consent:state:granted","scope":"analyze","content_class":"reported"})")}, "analyze", "infohazard", ConsentStance::Unspecified, nullptr},
      {"the qualifier matches", {row("g", "subj", 0, R"({"dimension":"consent:state:granted","scope":"analyze","content_class":"reported"})")}, "analyze", "reported", ConsentStance::Granted, "g"},
      {"an expiry by another party at the lapse counts", {lapsing, row("e", "sweeper", 86'400, R"({"dimension":"consent:state:expired","consent_supersedes":"g"})")}, std::nullopt, std::nullopt, ConsentStance::Expired, "e"},
      {"an expiry before the lapse is ignored", {lapsing, row("e", "sweeper", 86'399, R"({"dimension":"consent:state:expired","consent_supersedes":"g"})")}, std::nullopt, std::nullopt, ConsentStance::Granted, "g"},
      {"another party's revocation is ignored", {row("g", "subj", 0, kGrant), row("r", "other", 5, kRevoke)}, std::nullopt, std::nullopt, ConsentStance::Granted, "g"},
      {"only the first 21 characters are read", {row("g", "subj", 0, R"({"dimension":"consent:state:granted:v1","scope":"analyze"})")}, std::nullopt, std::nullopt, ConsentStance::Granted, "g"},
      {"an unrecognised state", {row("u", "subj", 0, R"({"dimension":"consent:state:paused"})")}, std::nullopt, std::nullopt, ConsentStance::Unspecified, "u"},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into the case's own string, which lives in `cases` for the whole loop, so it
    // stays valid through the call to the fold.
    const std::optional<std::string_view> scope =
        c.scope ? std::optional<std::string_view>(*c.scope) : std::nullopt;
    const std::optional<std::string_view> qualifier =
        c.qualifier ? std::optional<std::string_view>(*c.qualifier) : std::nullopt;
    // Each case is judged at t(100), even those whose expiry row is asserted at t(86'400). That
    // row still governs, so the fold does not drop rows for being asserted after the instant asked
    // about.
    const ConsentFold fold = fold_scoped_consent(c.rows, "subj", t(100), scope, qualifier);
    EXPECT_EQ(fold.stance, c.stance);
    if (c.governing == nullptr) {
      EXPECT_EQ(fold.governing, nullptr);
    } else {
      // The assertion has to come before the dereference below: it leaves the test when the
      // pointer is null, where an EXPECT would go on and read through it.
      ASSERT_NE(fold.governing, nullptr);
      // The governing row is identified by its id, so the ids within one case must differ for the
      // expectation to tell its rows apart.
      EXPECT_EQ(fold.governing->attestation_id, c.governing);
    }
  }
}

// The ids next_consent_state_row yields for "subj" from `from` to `end`, one call at a time.
std::vector<std::string> walked(const std::vector<Attestation>& rows, std::size_t from,
                                std::size_t end) {
  // The cursor starts at `from`, and each call moves `position` forward inside it. The range is
  // half-open: 3 to 5 covers the entries at indexes 3 and 4.
  ConsentStateRows walk{rows, from, end, "subj"};
  std::vector<std::string> out;
  // Null is the end signal, so the loop stops at the first null and collects ids in list order.
  while (const Attestation* next = next_consent_state_row(walk)) {
    out.push_back(next->attestation_id);
    EXPECT_LE(walk.position, end);
  }
  // The cursor must land exactly on `end`, also when the last entries were skipped. Stopping at
  // the last yielded row would leave them to be examined again by the next call.
  EXPECT_EQ(walk.position, end);
  EXPECT_EQ(next_consent_state_row(walk), nullptr);  // an ended walk stays ended
  return out;
}

// Two rules let a row through: it is a consent-state row signed by the key itself, or it is an
// expiry marker by another party over a grant of that key that had lapsed by then.
TEST(NextConsentStateRow, YieldsTheKeysRowsAndExpiriesOverItsLapsedGrants) {
  using Ids = std::vector<std::string>;
  // An empty list with an empty range ends at once and yields nothing.
  EXPECT_EQ(walked({}, 0, 0), Ids{});

  // The prefix test: "consent:state:" alone is a consent-state row, anything shorter is not.
  const std::vector<Attestation> dimensions = {
      row("bare", "subj", 0, R"({"dimension":"consent:state:"})"),
      row("short", "subj", 0, R"({"dimension":"consent:stat"})"),
      row("number", "subj", 0, R"({"dimension":14})"),
      row("array", "subj", 0, R"(["consent:state:granted"])"),
      row("mine", "subj", 0, kGrant),
      row("theirs", "other", 0, kGrant),
  };
  // "consent:stat" has 12 characters and the prefix 14, so "short" fails. A numeric dimension and
  // an array envelope hold no dimension text to compare, and they are passed over without an
  // error. "theirs" has the right prefix but another signer, and it is a grant, not an expiry.
  EXPECT_EQ(walked(dimensions, 0, dimensions.size()), (Ids{"bare", "mine"}));

  // Expiry markers by another party: only over the key's own grant, at or after its lapse.
  constexpr const char* kRetained =
      R"({"dimension":"consent:state:granted","scope":["analyze","retain:1h"]})";
  // The marker names its grant through `consent_supersedes`. Signer "sweeper" is never the key
  // itself, so these rows can pass only by the expiry rule.
  const auto marker = [](std::string id, std::int64_t at, std::string grant,
                         std::string dimension = "consent:state:expired") {
    return row(std::move(id), "sweeper", at,
               R"({"dimension":")" + dimension + R"(","consent_supersedes":")" + grant + R"("})");
  };
  // `retain:1h` gives a lapse 3'600 seconds after t(0), so "at-lapse" sits exactly on it and
  // "early" one second short. The other markers use 7'200, well past it, so that time is not what
  // keeps them out.
  const std::vector<Attestation> markers = {
      row("g", "subj", 0, kRetained),
      row("g-other", "other", 0, kRetained),
      row("g-open", "subj", 0, kGrant),  // no retention window: never lapses
      marker("at-lapse", 3'600, "g"),
      marker("early", 3'599, "g"),
      marker("other-key", 7'200, "g-other"),
      marker("open", 7'200, "g-open"),
      marker("unknown", 7'200, "missing"),
      marker("versioned", 7'200, "g", "consent:state:expired:v1"),
      marker("revoked", 7'200, "g", "consent:state:revoked"),
  };
  // "open" fails because its grant never lapses, "other-key" because its grant is another key's,
  // "unknown" because no row has that id, and "revoked" because only an expiry is accepted from
  // another party. "versioned" passes, since text after the state does not spoil it.
  EXPECT_EQ(walked(markers, 0, markers.size()), (Ids{"g", "g-open", "at-lapse", "versioned"}));
  // The walk covers only its range, yet finds the grant anywhere in the whole list.
  EXPECT_EQ(walked(markers, 3, 5), (Ids{"at-lapse"}));
  // Collecting over the whole list applies the same two rules and so gives the same four rows as
  // the full walk.
  EXPECT_EQ(subject_consent_rows(markers, "subj").size(), 4u);
}

// The attestations about each target, from a map; resolve_scoped_consent reads only these.
class ConsentDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // Left public so that a test can add rows between two calls on the same directory.
  std::vector<Attestation> rows;
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    // This key stands for a store that fails. The tests below check that the error reaches the
    // caller with its text intact and is not turned into a stance.
    if (key == "broken") throw FederationError::backend("list_attestations_for: disk gone");
    std::vector<Attestation> out;
    for (const auto& a : rows) {
      // Matching on the attested key is what makes target and subject distinct: each row here is
      // about "target", so a question about any other key finds no rows.
      if (a.attested_key_id == key) out.push_back(a);
    }
    return out;
  }
};

TEST(ResolveScopedConsent, ReadsTheTargetsRowsAndAppliesTheRetainBound) {
  ConsentDirectory dir;
  // With no rows at all the answer is Unspecified; having nothing on record is not an error.
  EXPECT_EQ(dir.resolve_scoped_consent("target", "subj", "retain", std::nullopt, t(0)),
            ConsentStance::Unspecified);
  dir.rows.push_back(row("g", "subj", 0, R"({"dimension":"consent:state:granted","scope":["retain:30d","analyze:capacity"]})"));
  // The grant is asserted at t(0) with `retain:30d`, so its window ends at t(2'592'000).
  const base::Instant bound = t(30 * 86'400);
  // One nanosecond before the bound: a full second is taken off and 999'999'999 nanoseconds are
  // put back. The pair of expectations pins the window as half-open, Granted up to here and
  // Expired from the bound on.
  base::Instant just_before = bound;
  just_before.seconds -= 1;
  just_before.nanos = 999'999'999;
  EXPECT_EQ(dir.resolve_scoped_consent("target", "subj", "retain", std::nullopt, just_before),
            ConsentStance::Granted);
  // No expiry row exists in the directory, so Expired follows from the grant's window alone. A
  // query for `retain:7d` is answered by the grant because 30 days cover 7.
  EXPECT_EQ(dir.resolve_scoped_consent("target", "subj", "retain:7d", std::nullopt, bound),
            ConsentStance::Expired);
  // Another scope of the same grant carries no bound.
  EXPECT_EQ(dir.resolve_scoped_consent("target", "subj", "analyze:capacity", std::nullopt, bound),
            ConsentStance::Granted);
  // Unlike the directory call, this function also returns the instant at which the retention ends,
  // and it does so even when that instant has been reached.
  const records::ScopedStance stance = stance_with_bound(dir.rows, "subj", bound, "retain", std::nullopt);
  EXPECT_EQ(stance.retain_until, bound);
  // Swapping target and subject asks another question.
  EXPECT_EQ(dir.resolve_scoped_consent("subj", "target", "retain", std::nullopt, t(1)),
            ConsentStance::Unspecified);
  // A try block is used so that the message itself can be compared. Should nothing be thrown, the
  // ADD_FAILURE after the call makes the test fail.
  try {
    dir.resolve_scoped_consent("broken", "subj", "retain", std::nullopt, t(1));
    ADD_FAILURE() << "no error";
  } catch (const FederationError& error) {
    EXPECT_EQ(std::string(error.what()), "backend: list_attestations_for: disk gone");
  }
  try {
    // The question without a scope is a separate entry point, so the passing on of store errors is
    // checked for it too.
    dir.resolve_unscoped_consent("broken", "subj", t(1));
    ADD_FAILURE() << "no error";
  } catch (const FederationError& error) {
    EXPECT_EQ(std::string(error.what()), "backend: list_attestations_for: disk gone");
  }
}

// A window whose end lies past the last representable instant bounds nothing: the grant stands.
TEST(ResolveScopedConsent, AWindowEndingPastTheRepresentableRangeBoundsNothing) {
  Attestation grant =
      row("g", "subj", 0, R"({"dimension":"consent:state:granted","scope":["retain:1d"]})");
  // Only 10 seconds remain below the largest representable second, while the one-day window needs
  // 86'400. Adding them as signed integers would overflow, so the sum must be recognised as out of
  // range before it is used.
  grant.asserted_at = base::Instant{std::numeric_limits<std::int64_t>::max() - 10, 0};
  const std::vector<Attestation> rows = {grant};
  const records::ScopedStance stance =
      stance_with_bound(rows, "subj", grant.asserted_at, "retain", std::nullopt);
  // Comparing the whole struct checks both halves: the stance is Granted, and no `retain_until` is
  // reported in place of a clamped or wrapped one.
  EXPECT_EQ(stance, (records::ScopedStance{ConsentStance::Granted, std::nullopt}));
  // The lapse calculation agrees, so a grant like this has no instant at which another party's
  // expiry row could begin to count.
  EXPECT_EQ(consent_lapse_instant(grant), std::nullopt);
}

// Refusals are compared in full, so a change of wording breaks this test even when the grammar is
// unchanged.
TEST(ScopeTokens, ParseAndRefuseByTheGrammar) {
  // Segments are checked against the character grammar before the rules of the kind. "30D" fails
  // on its capital letter, while "-5d" uses only permitted characters and is refused by the
  // `retain` rule. Leading zeros are accepted, so "007d" parses, but a window of zero is not.
  const struct {
    const char* token;
    const char* refusal;  // null: parses
  } cases[] = {
      {"retain:30d", nullptr},
      {"retain:007d", nullptr},
      {"retain", nullptr},
      {"share:cohort:family", nullptr},
      {"publish:blog:eu", nullptr},
      {"retain:0d", "scope token `retain:0d`: the `retain` kind takes `<n>d` or `<n>h` (a positive retention window)"},
      {"retain:-5d", "scope token `retain:-5d`: the `retain` kind takes `<n>d` or `<n>h` (a positive retention window)"},
      {"retain:5m", "scope token `retain:5m`: the `retain` kind takes `<n>d` or `<n>h` (a positive retention window)"},
      {"retain:30D", "scope token `retain:30D`: segment `30D` is outside the grammar (kind `[a-z][a-z0-9_]*`, sub-scope segments `[a-z0-9_-]+`)"},
      {"retain:", "scope token `retain:` has an empty segment"},
      {"share:cohort:planet", "scope token `share:cohort:planet`: `planet` is not a cohort scope (self / family / community / affiliations / species / biosphere / federation)"},
      {"share:family", "scope token `share:family`: the `share` kind takes `cohort:<cohort_scope>` (an audience narrowing)"},
      {"analyze:a:b", "scope token `analyze:a:b`: the `analyze` kind takes `<family>` (one dimension family, e.g. `capacity`)"},
      {"Share:x", "scope token `Share:x`: segment `Share` is outside the grammar (kind `[a-z][a-z0-9_]*`, sub-scope segments `[a-z0-9_-]+`)"},
      {"", "scope token is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto parsed = parse_scope_token(c.token);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(std::holds_alternative<ScopeToken>(parsed));
    } else {
      // The alternative is asserted first because std::get throws when the variant holds the other
      // one, which would end the test without naming the mismatch.
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_EQ(std::get<std::string>(parsed), c.refusal);
    }
  }
  // 12 hours times 3'600 seconds is 43'200, so the parsed window is already in seconds whichever
  // unit the token used.
  EXPECT_EQ(std::get<ScopeToken>(parse_scope_token("retain:12h")).window_seconds, 43'200);
}

TEST(ScopeTokens, CoverageFollowsKindWidthAndPrefix) {
  // For texts that parse only: a refused token makes std::get throw std::bad_variant_access, so a
  // typing error in the table shows up as an exception.
  const auto token = [](const char* text) { return std::get<ScopeToken>(parse_scope_token(text)); };
  // Coverage runs one way, from the row's token to the queried one. In the cohort order, community
  // reaches family but not affiliations, and a bare `share` query is met only by a row as wide as
  // federation. For `publish`, the row's segments must be a prefix of the query's: "publish:blog"
  // covers "publish:blog:eu", but "publish:blog:eu:fr" does not.
  const struct {
    const char* row;
    const char* query;
    bool covers;
  } cases[] = {
      {"share:cohort:community", "share:cohort:family", true},
      {"share:cohort:community", "share:cohort:community", true},
      {"share:cohort:community", "share:cohort:affiliations", false},
      {"share:cohort:community", "share", false},
      {"share:cohort:federation", "share", true},
      {"analyze:capacity", "analyze", false},
      {"analyze", "analyze:capacity", true},
      {"publish:blog", "publish:blog:eu", true},
      {"publish:blog:eu:fr", "publish:blog:eu", false},
      {"retain:30d", "retain:7d", true},
      {"retain:30d", "share", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " / " + c.query);
    EXPECT_EQ(scope_token_covers(token(c.row), token(c.query)), c.covers);
  }
  // Of two retention windows on one grant the shorter one decides: 7 days, or t(604'800), and not
  // 30.
  Attestation grant = row("g", "subj", 0, R"({"dimension":"consent:state:granted","scope":["retain:30d","retain:7d"]})");
  EXPECT_EQ(consent_lapse_instant(grant), t(7 * 86'400));
  // An explicit expiry joins the same comparison. At one day it comes before the 7-day window, so
  // the lapse moves forward to it.
  grant.expires_at = t(86'400);
  EXPECT_EQ(consent_lapse_instant(grant), t(86'400));
}

// The write-time check reads only consent-state rows, and only their text tokens.
TEST(ScopeTokens, TheWriteCheckReadsOnlyConsentStateRowsAndTheirTextTokens) {
  // Entries that are not text are skipped, and so is the empty text inside an array, although
  // parse_scope_token refuses an empty token. "Bad" passes where the dimension is not a consent
  // state, since the scope is then not read.
  for (const char* passes :
       {R"({"dimension":"consent:state:granted","scope":5})",
        R"({"dimension":"consent:state:granted","scope":{"retain":"0d"}})",
        R"({"dimension":"consent:state:granted","scope":[5,null,"retain:30d",""]})",
        R"({"dimension":"consent:stat","scope":"Bad"})", R"({"dimension":7,"scope":"Bad"})",
        R"(["consent:state:granted"])"}) {
    EXPECT_NO_THROW(validate_consent_scope_tokens(base::json::parse(passes))) << passes;
  }
  // The row's state is `expired`, so the check is not confined to grants. The number 5 is skipped
  // and does not end the scan, which goes on to reach "Bad".
  try {
    validate_consent_scope_tokens(
        base::json::parse(R"({"dimension":"consent:state:expired","scope":[5,"Bad"]})"));
    ADD_FAILURE() << "passed";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_consent_scope_token_invalid");
    // A find result of 0 means that the message begins with this text. What follows is the
    // grammar's own wording, which the parse test pins.
    EXPECT_EQ(std::string(error.what()).find("consent scope token `Bad` refused: scope token `Bad`"),
              0u)
        << error.what();
  }
}

class KeyDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // Each key id selects one outcome: a store failure, an unknown key, or a record whose role is
  // set, set to "unregistered", or left as constructed.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    if (key_id == "broken") throw FederationError::backend("lookup_public_key: disk gone");
    if (key_id == "unknown") return std::nullopt;
    records::KeyRecord record;
    record.key_id = std::string(key_id);
    if (key_id == "peer") record.consent_role = "peer";
    if (key_id == "default") record.consent_role = "unregistered";
    return record;
  }
};

// Three different situations give no role: the role text "unregistered", a record without a role,
// and a key the directory does not know. A failed lookup is kept apart from them and throws, so a
// store error cannot pass for a key without a role.
TEST(ConsentRole, AKeysAssignedRoleOrNone) {
  const KeyDirectory dir;
  EXPECT_EQ(rules::consent_role_of(dir, "peer"), "peer");
  EXPECT_EQ(rules::consent_role_of(dir, "default"), std::nullopt);
  EXPECT_EQ(rules::consent_role_of(dir, "no-role"), std::nullopt);
  EXPECT_EQ(rules::consent_role_of(dir, "unknown"), std::nullopt);
  EXPECT_THROW(rules::consent_role_of(dir, "broken"), FederationError);
}

}  // namespace
}  // namespace fenra::federation::consent
