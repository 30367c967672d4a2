// The row checks that read only the row: the signed instants and the skew bound at its edges,
// the tier and private-use vocabulary, session leases, the local capacity refusal, the ledger
// binding, consent-record members and the scope readers.

#include "fenra/federation/admission/row_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::parse;
using records::Attestation;
using records::FederationError;

// A fixed clock that is handed to the timestamp check as an argument, which keeps the skew edges
// exact whenever the tests run.
const base::Instant kNow = base::parse_rfc3339("2026-03-01T10:00:00Z");

// The refusal text, or "" when `call` passes.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    // The text is copied into the returned string, because the pointer from what() does not
    // outlive the caught error.
    return error.what();
  }
  return "";
}

// The typed columns and the envelope JSON are passed separately, so a case can make them disagree.
// Both key ids are "k", which makes the row a statement by a key about itself; the session test
// relies on that.
Attestation row_with(std::string envelope, base::Instant asserted,
                     std::optional<base::Instant> expires = std::nullopt) {
  Attestation row;
  row.attestation_id = "a-1";
  row.attesting_key_id = "k";
  row.attested_key_id = "k";
  row.asserted_at = asserted;
  row.expires_at = expires;
  row.attestation_envelope = parse(envelope);
  return row;
}

TEST(RowChecks, TimestampsAreBoundToTheEnvelopeAndAtMost300SecondsAhead) {
  // Exactly 300 seconds after kNow, the last instant that the tolerance still admits.
  const base::Instant t = base::parse_rfc3339("2026-03-01T10:05:00Z");
  const base::Instant micro = base::parse_rfc3339("2026-03-01T09:00:00.123456Z");
  // The seventh fractional digit is what puts this below a microsecond; `micro` stops at six and
  // is accepted.
  const base::Instant nano = base::parse_rfc3339("2026-03-01T09:00:00.1234567Z");
  struct Case {
    const char* name;
    Attestation row;
    std::string text;  // "" passes; otherwise the start of the refusal
  };
  // In the skew and precision cases the column and the envelope agree, so just the rule under test
  // can refuse. At 300.000001 s the row is refused although the message says 300s: the comparison
  // uses the full instant and the text shows whole seconds. An `expires_at` of null counts as
  // absent and matches an empty column, while a signed expiry without a column is a divergence.
  const std::vector<Case> cases = {
      {"exactly 300 s ahead", row_with(R"({"asserted_at":"2026-03-01T10:05:00Z"})", t), ""},
      {"300.000001 s ahead reports 300 whole seconds",
       row_with(R"({"asserted_at":"2026-03-01T10:05:00.000001Z"})",
                base::parse_rfc3339("2026-03-01T10:05:00.000001Z")),
       "invalid argument: attestation a-1: asserted_at 2026-03-01T10:05:00.000001+00:00 is 300s "
       "ahead of now"},
      {"301 s ahead",
       row_with(R"({"asserted_at":"2026-03-01T10:05:01Z"})",
                base::parse_rfc3339("2026-03-01T10:05:01Z")),
       "invalid argument: attestation a-1: asserted_at 2026-03-01T10:05:01+00:00 is 301s ahead of "
       "now (2026-03-01T10:00:00+00:00), beyond the 300s skew tolerance \u2014 a lying clock "
       "cannot mint a claim no later row can out-sort (FenraPersist#598)"},
      {"six fractional digits", row_with(R"({"asserted_at":"2026-03-01T09:00:00.123456Z"})", micro),
       ""},
      {"seven fractional digits",
       row_with(R"({"asserted_at":"2026-03-01T09:00:00.1234567Z"})", nano),
       "invalid argument: attestation a-1: `asserted_at` = 2026-03-01T09:00:00.123456700+00:00 "
       "carries sub-microsecond precision"},
      {"no signed instant", row_with(R"({"x":1})", micro),
       "invalid argument: attestation a-1 carries no signed `asserted_at` string"},
      {"column differs", row_with(R"({"asserted_at":"2026-03-01T09:00:00Z"})", micro),
       "invalid argument: attestation a-1: typed `asserted_at` 2026-03-01T09:00:00.123456+00:00 "
       "diverges from the signed envelope's 2026-03-01T09:00:00+00:00"},
      {"null expiry, no column",
       row_with(R"({"asserted_at":"2026-03-01T09:00:00.123456Z","expires_at":null})", micro), ""},
      {"signed expiry, no column",
       row_with(R"({"asserted_at":"2026-03-01T09:00:00.123456Z","expires_at":"2026-04-01T00:00:00Z"})",
                micro),
       "invalid argument: attestation a-1: typed `expires_at` None diverges from the signed "
       "envelope's Some(\"2026-04-01T00:00:00+00:00\")"},
      {"expiry not a string",
       row_with(R"({"asserted_at":"2026-03-01T09:00:00.123456Z","expires_at":5})", micro),
       "invalid argument: attestation a-1: signed envelope `expires_at` must be an RFC-3339 "
       "string or absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        refusal([&] { check_attestation_timestamps(c.row, kNow, kAssertedAtTolerance); });
    // Passing cases need their own branch, since an empty string is a prefix of any text and the
    // check below would accept every refusal.
    if (c.text.empty()) {
      EXPECT_EQ(text, "");
    } else {
      // With a start position of 0, rfind can match just at the beginning, so this is a prefix
      // test that leaves the rest of the message open.
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    }
  }
}

// Matching is exact: "Federation" and "Family" are refused for their capital letter, and an empty
// tier is refused rather than given a default.
TEST(RowChecks, VocabulariesAreClosed) {
  EXPECT_EQ(refusal([] { check_attestation_tier("local"); }), "");
  EXPECT_NE(refusal([] { check_attestation_tier("Federation"); }), "");
  EXPECT_NE(refusal([] { check_attestation_tier(""); }), "");
  // Private use depends on the tier. The namespace passes at "local" and is refused at
  // "federation", even when nothing follows the colon.
  EXPECT_EQ(refusal([] { check_private_use_namespace("x_private:a", "local"); }), "");
  EXPECT_EQ(refusal([] { check_private_use_namespace("x_private:", "federation"); })
                .rfind("namespace private use is not federatable (VR 3.1.7 R2): \"x_private:\"", 0),
            0u);
  EXPECT_EQ(refusal([] { cohort_scope_or_refusal("Family"); }),
            "cohort_scope \"Family\" is not in the closed set {self, family, community, "
            "affiliations, species, biosphere, federation}");
}

TEST(RowChecks, SessionRowsAreSelfReportsWithLeasesOfAtMostADay) {
  // From midnight to midnight is 86400 s, exactly the bound, so this lease is the longest one that
  // passes.
  const std::string day =
      R"({"dimension":"session:x:v1","claimed_at":"2026-05-01T00:00:00Z","valid_until":"2026-05-02T00:00:00Z"})";
  Attestation self = row_with(day, kNow);
  EXPECT_EQ(refusal([&] { check_session_self_report(self); }), "");
  Attestation other = self;
  // Just the attested key changes and the lease stays valid, so the refusal can come from nothing
  // but the two keys differing.
  other.attested_key_id = "someone-else";
  EXPECT_EQ(refusal([&] { check_session_self_report(other); })
                .rfind("invalid argument: session:x:v1 is a substrate SELF-REPORT (VR 3.4.3)", 0),
            0u);
  // One second more than the day above gives 86401 s, which shows the bound is inclusive.
  EXPECT_EQ(
      refusal([] {
        check_session_lease("session:x:v1",
                            parse(R"({"claimed_at":"2026-05-01T00:00:00Z","valid_until":"2026-05-02T00:00:01Z"})"));
      }),
      "invalid argument: session:x:v1: the lease is 86401s, over the 86400s bound \u2014 a claim "
      "holds a session for at most a day; renew with a superseding row (VR 3.1.3.1)");
  // Both members are malformed, and the refusal names `claimed_at`, so that member is examined
  // first.
  EXPECT_EQ(refusal([] {
              check_session_lease("session:x:v1",
                                  parse(R"({"claimed_at":1,"valid_until":"nope"})"));
            }).rfind("invalid argument: session:x:v1: `claimed_at` is REQUIRED", 0),
            0u);
  // The lease ends 12 hours before it starts. Its negative length would pass a plain upper bound,
  // so the order of the two instants has a refusal of its own.
  EXPECT_EQ(refusal([] {
              check_session_lease("session:x:v1",
                                  parse(R"({"claimed_at":"2026-05-02T00:00:00Z","valid_until":"2026-05-01T12:00:00Z"})"));
            }),
            "invalid argument: session:x:v1: valid_until 2026-05-01 12:00:00 UTC precedes "
            "claimed_at 2026-05-02 00:00:00 UTC \u2014 a lease runs forward from its claim (VR "
            "3.1.3.1)");
  // "sessions:x" does not begin with "session:", so the lease rule does not apply and an empty
  // envelope passes.
  EXPECT_EQ(refusal([] { check_session_lease("sessions:x", parse("{}")); }), "");
}

TEST(RowChecks, CapacityIsNeverLocalTier) {
  // A call that passes yields "", in which the search finds npos, so this single expectation
  // proves both the refusal and the value it reports. The value is caught whether it arrives as
  // the type or, in the next call, as the dimension; plain "capacity" without the colon passes.
  EXPECT_NE(refusal([] { capacity_local_tier_refusal("capacity:energy", std::nullopt); })
                .find("got 'capacity:energy'"),
            std::string::npos);
  EXPECT_NE(refusal([] { capacity_local_tier_refusal("scores", "capacity:energy"); })
                .find("got 'capacity:energy'"),
            std::string::npos);
  EXPECT_EQ(refusal([] { capacity_local_tier_refusal("capacity", std::nullopt); }), "");
}

TEST(RowChecks, LedgerDimensionsBindTheirLedgerId) {
  // The arguments mirror the dimension "ledger:checkpoint:main:v3" used below: the subject key,
  // the name "main", and the version without its "v".
  const std::string derived = derive_ledger_id("subject-key", "main", "3");
  EXPECT_EQ(derived.rfind("ledger-", 0), 0u);
  // Seven characters for "ledger-" and 64 for the derived part.
  EXPECT_EQ(derived.size(), 7u + 64u);
  struct Case {
    const char* type;
    std::string envelope;
    bool passes;
  };
  // A promotion ledger accepts any id, while a checkpoint ledger must carry the id derived from
  // its subject, name and version. An empty name, a version without "v", a capital "V" and a
  // missing `ledger_id` are each refused. The last row shows that a "delegates_to" row passes even
  // with a malformed ledger dimension.
  const std::vector<Case> cases = {
      {"scores", R"({"dimension":"ledger:promotion:v3","ledger_id":"anything"})", true},
      {"scores", R"({"dimension":"ledger:checkpoint:main:v3","ledger_id":")" + derived + R"("})",
       true},
      {"scores", R"({"dimension":"ledger:checkpoint:main:v3","ledger_id":"ledger-00"})", false},
      {"scores", R"({"dimension":"ledger:checkpoint::v3","ledger_id":"x"})", false},
      {"scores", R"({"dimension":"ledger:promotion:3","ledger_id":"x"})", false},
      {"scores", R"({"dimension":"ledger:promotion:V3","ledger_id":"x"})", false},
      {"scores", R"({"dimension":"ledger:promotion:v3"})", false},
      {"delegates_to", R"({"dimension":"ledger:junk"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    const std::string text =
        refusal([&] { check_ledger_binding(c.type, parse(c.envelope), "subject-key"); });
    if (c.passes) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_EQ(text.rfind("dimension rejected by admission policy: ledger_l1_binding_violation", 0),
                0u)
          << text;
    }
  }
}

TEST(RowChecks, ScopeReadersAndConsentMembers) {
  // A scope covers names below it at a colon boundary: "infra" covers "infra:attest", but not
  // "infra:" with nothing after the colon, nor "infrastructure", which merely starts with the same
  // letters.
  EXPECT_TRUE(envelope_scope_covers(parse(R"({"scope":"infra"})"), "infra:attest"));
  EXPECT_FALSE(envelope_scope_covers(parse(R"({"scope":"infra"})"), "infra:"));
  EXPECT_FALSE(envelope_scope_covers(parse(R"({"scope":"infra"})"), "infrastructure"));
  // A list covers a name when one of its members does; the empty and unrelated members before
  // "infra" do not stop the search.
  EXPECT_TRUE(envelope_scope_covers(parse(R"({"scope":["","x","infra"]})"), "infra"));
  // A single string becomes a set of one and is not split at its colon.
  EXPECT_EQ(envelope_scope_set(parse(R"({"scope":"a:b"})")), std::set<std::string>{"a:b"});
  EXPECT_EQ(envelope_sub_delegation_depth(parse(R"({"sub_delegation_depth":3})")), 3u);
  // Negative and fractional depths read as no depth at all; they are not clamped to 0 or rounded
  // to 1.
  EXPECT_EQ(envelope_sub_delegation_depth(parse(R"({"sub_delegation_depth":-1})")), std::nullopt);
  EXPECT_EQ(envelope_sub_delegation_depth(parse(R"({"sub_delegation_depth":1.5})")), std::nullopt);
  // Blankness is judged on content, but the value comes back with its spaces intact: " x " is
  // returned as it stands, and three spaces are refused as empty.
  EXPECT_EQ(require_consent_record_string(parse(R"({"s":" x "})"), "s"), " x ");
  EXPECT_EQ(refusal([] { require_consent_record_string(parse(R"({"s":"   "})"), "s"); }),
            "invalid argument: consent_record requires a non-empty string 's' (MRG \u00a75.6.8.7 "
            "admission rule 1)");
}

TEST(RowChecks, AReservedDimensionFallsUnderItsFirstPrefix) {
  auto governing = [](std::string_view dimension) -> std::string {
    // Returns the first row that matches, so the table's order decides.
    // "detection:correlated_action:x" begins with both detection prefixes, and the narrower row
    // has to come before "detection:" to govern it.
    for (const ReservedPrefix& row : reserved_prefix_table())
      if (dimension.starts_with(row.prefix)) return row.prefix;
    return "";
  };
  EXPECT_EQ(governing("detection:correlated_action:x"), "detection:correlated_action:");
  EXPECT_EQ(governing("detection:other"), "detection:");
  // No table prefix begins this name, so the lambda falls through to the empty string.
  EXPECT_EQ(governing("systemx"), "");
}

}  // namespace
}  // namespace fenra::federation::admission
