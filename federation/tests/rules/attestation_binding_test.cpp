// The binding of an attestation row's typed columns to the mirror in its signed envelope, the
// stamping that puts the mirror and the signed instants in, the re-seal rule and the seed and
// ceremony rows built on them.

#include "fenra/federation/rules/attestation_binding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation::rules {
namespace {

using base::json::parse;
using records::Attestation;
using records::FederationError;

// The instant has microseconds on purpose: stamping cuts .123456 to .123, and a value with whole
// milliseconds could not show that.
const base::Instant kAsserted = base::parse_rfc3339("2026-03-01T10:00:00.123456Z");
const base::Instant kNow = base::parse_rfc3339("2026-03-01T10:01:00Z");

// The refusal text, or "" when `call` passes.
std::string refusal(const std::function<void()>& call) {
  // Only FederationError becomes text. Another exception type escapes and fails the test, so it
  // cannot be mistaken for a refusal.
  try {
    call();
  } catch (const FederationError& error) {
    return error.what();
  }
  return "";
}

bool starts_with(const std::string& text, const std::string& prefix) {
  // Searching backwards from position 0 can match only at the start, so a prefix that occurs later
  // in the text does not count.
  return text.rfind(prefix, 0) == 0;
}

// A row stamped as a local write stamps it, the mirror and the signed instants in its envelope,
// then held as a store holds it (the envelope in its storage-stable form).
Attestation bound_row() {
  Attestation row;
  row.attestation_id = "a-1";
  row.attesting_key_id = "alice";
  row.attested_key_id = "bob";
  row.attestation_type = "scores";
  row.subject_key_ids = {"s1", "s2"};
  row.cohort_scope = "family";
  row.tier = "federation";
  row.weight = 0.5;
  row.asserted_at = kAsserted;
  // The envelope arrives with a stale row object, so a stamping that kept or merged an existing
  // mirror would be caught by the exact mirror text expected below.
  row.attestation_envelope = parse(R"({"dimension":"trust:x","row":{"stale":true}})");
  // The flag false asks for stamping, and true would ask for verification only. The stable form
  // has to come second, because stamping changes the envelope that it normalizes.
  bind_attestation_row(row, false);
  records::ensure_storage_stable_envelope(row.attestation_envelope);
  return row;
}

// Sets `member` of the signed mirror to `value` (JSON text), or removes it when empty.
Attestation with_mirror(const std::string& member, const std::string& value) {
  // The typed columns keep their values and just the signed side changes, so a refusal comes from
  // the difference between the two. A test that wants them to agree again adjusts the typed column
  // itself.
  Attestation row = bound_row();
  // bound_row has stamped the envelope, so the row member exists and is an object; the result of
  // find is used without a null check for that reason.
  base::json::Object& mirror = row.attestation_envelope.as_object().find("row")->as_object();
  if (value.empty()) {
    mirror.erase(member);
  } else {
    // The value is parsed as JSON, so a string needs its own quotes, and a number can be given in
    // a chosen spelling such as 0.50 or 5e-1.
    mirror.set(member, parse(value));
  }
  return row;
}

TEST(AttestationBinding, StampedRowBindsItsEnvelope) {
  const Attestation row = bound_row();
  // The mirror holds seven members. The tier is not among them, and the instants are signed beside
  // the mirror, at the top level of the envelope.
  EXPECT_EQ(base::json::write_compact(*row.attestation_envelope.find("row")),
            R"({"attestation_id":"a-1","attestation_type":"scores","attested_key_id":"bob",)"
            R"("attesting_key_id":"alice","cohort_scope":"family","subject_key_ids":["s1","s2"],)"
            R"("weight":0.5})");
  // The instants are cut to milliseconds in the row and signed with three fraction digits.
  EXPECT_EQ(row.asserted_at, base::parse_rfc3339("2026-03-01T10:00:00.123Z"));
  EXPECT_EQ(row.attestation_envelope.find("asserted_at")->as_string(), "2026-03-01T10:00:00.123Z");
  EXPECT_EQ(row.attestation_envelope.find("expires_at"), nullptr);
  EXPECT_EQ(refusal([&] { check_attestation_binds_envelope(row); }), "");

  // An integral weight is signed in the records' float form, as the engine's own envelope
  // assembly writes it.
  Attestation whole = row;
  // The row was already stamped with 0.5, so this also shows that a second stamping replaces the
  // signed weight. A plain 2 in place of 2.0 would be different signed text.
  whole.weight = 2.0;
  bind_attestation_row(whole, false);
  EXPECT_EQ(base::json::write_compact(*whole.attestation_envelope.find("row")->find("weight")),
            "2.0");
  EXPECT_EQ(refusal([&] { check_attestation_binds_envelope(whole); }), "");

  // Verify-only leaves the envelope as it came.
  Attestation checked = row;
  // The text is not even an instant, yet the verify-only call neither rewrites nor refuses it.
  checked.attestation_envelope.as_object().set("asserted_at", "elsewhere");
  bind_attestation_row(checked, true);
  EXPECT_EQ(checked.attestation_envelope.find("asserted_at")->as_string(), "elsewhere");

  // A row without an expiry loses a signed one; a row with one signs it.
  Attestation expiring = row;
  expiring.expires_at = base::parse_rfc3339("2027-01-01T00:00:00Z");
  bind_attestation_row(expiring, false);
  EXPECT_EQ(expiring.attestation_envelope.find("expires_at")->as_string(),
            "2027-01-01T00:00:00.000Z");
  expiring.expires_at.reset();
  bind_attestation_row(expiring, false);
  EXPECT_EQ(expiring.attestation_envelope.find("expires_at"), nullptr);

  Attestation not_object = row;
  not_object.attestation_envelope = parse("[1]");
  EXPECT_EQ(refusal([&] { bind_attestation_row(not_object, false); }),
            "invalid argument: attestation a-1: attestation_envelope must be a JSON object to "
            "carry the signed `asserted_at` / `expires_at` instants (FenraPersist#598)");
}

// Each case starts from a row that binds and changes one thing, apart from the case that needs two
// differences. The three prefixes stand for three outcomes: no mirror at all, a mirror of the
// wrong shape, and a mirror whose values differ from the columns.
TEST(AttestationBinding, RefusesEveryUnboundRow) {
  const std::string unbound =
      "invalid argument: attestation a-1 carries no signed `row` object in its envelope.";
  const std::string malformed =
      "invalid argument: attestation a-1: signed envelope `row` is not a well-formed "
      "typed-column mirror: ";
  const std::string diverges = "invalid argument: attestation a-1: typed `";
  struct Case {
    const char* name;
    Attestation row;
    std::string text;  // "" binds; otherwise the start of the refusal
  };
  Attestation no_row = bound_row();
  no_row.attestation_envelope.as_object().erase("row");
  Attestation array = bound_row();
  array.attestation_envelope = parse("[]");
  Attestation empty = bound_row();
  empty.attestation_envelope = parse("{}");
  // A mirror without subject_key_ids stands for an empty list, so the typed list is cleared to
  // match it.
  Attestation no_subjects = with_mirror("subject_key_ids", "");
  no_subjects.subject_key_ids.clear();
  // Two columns differ, and the refusal names attested_key_id, so that column is compared before
  // cohort_scope. Changing the order of the comparisons changes this text.
  Attestation both_differ = bound_row();
  both_differ.attested_key_id = "carol";
  both_differ.cohort_scope = "self";
  // The signed weight is removed as well, so the refusal is about the NaN itself and not about a
  // difference from 0.5.
  Attestation nan_weight = with_mirror("weight", "");
  nan_weight.weight = std::nan("");
  Attestation null_unweighted = with_mirror("weight", "null");
  null_unweighted.weight.reset();
  // The two zeros have different signs and different text but compare equal as doubles, so weights
  // are matched by value. The cases signed as 0.50 and 5e-1 rest on the same rule.
  Attestation negative_zero = with_mirror("weight", "-0.0");
  negative_zero.weight = 0.0;
  // The eighth member is malformed even though its value agrees with the typed tier, so the shape
  // is strict. The literal 1e400 is valid JSON but above the largest double, about 1.8e308, and it
  // is refused with its own text instead of being compared as infinity.
  const std::vector<Case> cases = {
      {"no row member", no_row, unbound},
      {"envelope an array", array, unbound},
      {"envelope an empty object", empty, unbound},
      {"eighth member", with_mirror("tier", R"("federation")"), malformed},
      {"no cohort_scope", with_mirror("cohort_scope", ""), malformed},
      {"row a string",
       [] {
         Attestation row = bound_row();
         // The member is present but is not an object, so this counts as a malformed mirror and
         // not as a missing one.
         row.attestation_envelope.as_object().set("row", "a-1");
         return row;
       }(),
       malformed},
      {"no subject_key_ids for an empty list", no_subjects, ""},
      {"subjects in another order", with_mirror("subject_key_ids", R"(["s2","s1"])"),
       diverges + "subject_key_ids` [\"s1\", \"s2\"] diverges from the signed envelope's "
                  "[\"s2\", \"s1\"] (rejected \u2014 FenraPersist#643)"},
      {"only the first divergence", both_differ,
       diverges + "attested_key_id` \"carol\" diverges from the signed envelope's \"bob\""},
      {"signed 0.50", with_mirror("weight", "0.50"), ""},
      {"signed 5e-1", with_mirror("weight", "5e-1"), ""},
      {"-0.0 equals 0.0", negative_zero, ""},
      {"signed weight beyond a double", with_mirror("weight", "1e400"),
       "invalid argument: attestation a-1: signed envelope `row.weight` 1e400 is not a finite "
       "JSON number (FenraPersist#643)"},
      {"typed NaN with no signed weight", nan_weight,
       "invalid argument: attestation a-1: `weight` NaN is not finite and cannot be bound into "
       "the signed envelope (FenraPersist#643)"},
      {"null weight binds no weight", null_unweighted, ""},
      {"null weight against a weighted row", with_mirror("weight", "null"),
       diverges + "weight` Some(0.5) diverges from the signed envelope's None"},
      {"absent typed weight", [] {
         Attestation row = bound_row();
         row.weight.reset();
         return row;
       }(),
       diverges + "weight` None diverges from the signed envelope's Some(0.5)"},
  };
  for (const Case& c : cases) {
    const std::string text = refusal([&] { check_attestation_binds_envelope(c.row); });
    // A row that should bind needs its own branch: a string always starts with "", so the prefix
    // test below would accept whatever refusal it got.
    if (c.text.empty()) {
      EXPECT_EQ(text, "") << c.name;
    } else {
      EXPECT_TRUE(starts_with(text, c.text)) << c.name << ": " << text;
    }
  }
}

// A re-seal is compared with the stored row first, and the other rules follow. The cases that
// change a mirrored column also break the binding to the envelope, yet they get the re-seal text,
// which fixes that order.
TEST(AttestationBinding, ResealKeepsMeaningAndPlacement) {
  const Attestation stored = bound_row();
  const std::string tail =
      " \u2014 a v31 re-seal changes the SEAL, never the row's meaning or its placement "
      "(FENRAPersist#650)";
  struct Case {
    const char* name;
    std::function<void(Attestation&)> change;
    std::string text;  // the whole refusal
  };
  // The last case builds its scope with an explicit length of 11 bytes, because a zero byte inside
  // would end a plain literal. Quotes, backslashes and control characters come out escaped, while
  // the two-byte accented letter is shown as it is.
  const std::vector<Case> cases = {
      {"tier", [](Attestation& r) { r.tier = "local"; },
       "`tier` \"local\" diverges from the stored \"federation\""},
      {"attester and weight: the attester only",
       [](Attestation& r) {
         // Both columns change, but the refusal stops at the attester, so the attester is compared
         // before the weight.
         r.attesting_key_id = "mallory";
         r.weight = 2.0;
       },
       "`attesting_key_id` \"mallory\" diverges from the stored \"alice\""},
      {"weight changed", [](Attestation& r) { r.weight = 1.0; },
       "`weight` Some(1.0) diverges from the stored Some(0.5)"},
      {"subjects reordered", [](Attestation& r) { r.subject_key_ids = {"s2", "s1"}; },
       "`subject_key_ids` [\"s2\", \"s1\"] diverges from the stored [\"s1\", \"s2\"]"},
      {"another id, named by the stored one", [](Attestation& r) { r.attestation_id = "a-2"; },
       "`attestation_id` \"a-2\" diverges from the stored \"a-1\""},
      {"scope with characters that are escaped",
       [](Attestation& r) { r.cohort_scope = std::string("q\"b\\t\t\0\x01\x7f\u00e9", 11); },
       "`cohort_scope` \"q\\\"b\\\\t\\t\\0\\u{1}\\u{7f}\u00e9\" diverges from the stored \"family\""},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    Attestation resealed = stored;
    c.change(resealed);
    EXPECT_EQ(refusal([&] { check_attestation_reseal(stored, resealed, kNow); }),
              "invalid argument: reseal of attestation a-1: " + c.text + tail)
        << c.name;
  }

  // Absent against present, and NaN against NaN (never equal), render in the quoted debug form.
  Attestation unweighted = stored;
  unweighted.weight.reset();
  Attestation weighted = stored;
  weighted.weight = 1.0;
  EXPECT_EQ(refusal([&] { check_attestation_reseal(unweighted, weighted, kNow); }),
            "invalid argument: reseal of attestation a-1: `weight` Some(1.0) diverges from the "
            "stored None" + tail);
  // The same row is passed as stored and as re-sealed, and it is still refused, because NaN does
  // not equal itself. A row holding NaN therefore cannot be re-sealed.
  Attestation nan = stored;
  nan.weight = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(refusal([&] { check_attestation_reseal(nan, nan, kNow); }),
            "invalid argument: reseal of attestation a-1: `weight` Some(NaN) diverges from the "
            "stored Some(NaN)" + tail);

  // A new seal over the same row passes; the later rules still run on it.
  Attestation resealed = stored;
  resealed.scrub_signature_classical = "new-seal";
  EXPECT_EQ(refusal([&] { check_attestation_reseal(stored, resealed, kNow); }), "");
  Attestation unmirrored = stored;
  // The typed columns still equal the stored ones, so the comparison passes and the refusal comes
  // from the binding check that follows it.
  unmirrored.attestation_envelope.as_object().erase("row");
  EXPECT_TRUE(starts_with(refusal([&] { check_attestation_reseal(stored, unmirrored, kNow); }),
                          "invalid argument: attestation a-1 carries no signed `row` object"));
  Attestation loose_numbers = stored;
  // The added member touches neither the typed columns nor the mirror, so this refusal is about
  // the form of the envelope.
  loose_numbers.attestation_envelope.as_object().set("extra", parse("1.0"));
  EXPECT_TRUE(starts_with(refusal([&] { check_attestation_reseal(stored, loose_numbers, kNow); }),
                          "invalid argument: envelope is not canonical at rest"));
  // The row is unchanged and the clock is what differs: at 09:00 an assertion made just after
  // 10:00 still lies in the future.
  Attestation early = stored;
  EXPECT_TRUE(starts_with(
      refusal([&] {
        check_attestation_reseal(stored, early, base::parse_rfc3339("2026-03-01T09:00:00Z"));
      }),
      "invalid argument: attestation a-1: asserted_at "));
}

// This check returns its refusal as a string and does not throw, so the results are compared
// directly, without the refusal helper. An empty string means that the row passed.
TEST(AttestationBinding, SeedRowsAnswerTheFirstFailureAsText) {
  Attestation seed = bound_row();
  EXPECT_EQ(check_seed_attestation_row(seed), "");
  seed.cohort_scope = "self";
  EXPECT_TRUE(starts_with(check_seed_attestation_row(seed),
                          "invalid argument: attestation a-1: typed `cohort_scope` \"self\""));
  Attestation shifted = bound_row();
  // The typed instant is one millisecond later than the signed .123. That is the smallest
  // difference left at the signed precision, and it is still refused.
  shifted.asserted_at = base::parse_rfc3339("2026-03-01T10:00:00.124Z");
  EXPECT_TRUE(starts_with(check_seed_attestation_row(shifted),
                          "invalid argument: attestation a-1: typed `asserted_at` "));
}

TEST(AttestationBinding, CeremonyRowsCarryTheirMirror) {
  // The caller gives neither a weight nor a scope: the function supplies 1.0 and "federation", and
  // it uses the attester "root" as the scrub key too.
  const Attestation row = ceremony_attestation_row(
      "root", "g-1", "node", "delegates_to", parse(R"({"dimension":"genesis"})"), kAsserted);
  EXPECT_EQ(row.weight, 1.0);
  EXPECT_EQ(row.scrub_key_id, "root");
  EXPECT_EQ(row.cohort_scope, "federation");
  EXPECT_EQ(row.tier, "federation");
  // The scrub and completion instants equal the argument with its microseconds, unlike the signed
  // asserted_at, which stamping cuts to milliseconds.
  EXPECT_EQ(row.scrub_timestamp, kAsserted);
  EXPECT_EQ(row.pqc_completed_at, kAsserted);
  EXPECT_FALSE(row.expires_at.has_value());
  EXPECT_TRUE(row.original_content_hash.empty());
  // An empty subject list is written out as [], although the binding check would also accept a
  // mirror without that member.
  EXPECT_EQ(base::json::write_compact(*row.attestation_envelope.find("row")),
            R"({"attestation_id":"g-1","attestation_type":"delegates_to","attested_key_id":)"
            R"("node","attesting_key_id":"root","cohort_scope":"federation",)"
            R"("subject_key_ids":[],"weight":1.0})");
  // Binding holds before the envelope is in stable form, since it compares values; the seed check
  // below asks for the stable form as well.
  EXPECT_EQ(refusal([&] { check_attestation_binds_envelope(row); }), "");
  // Stamped members are appended; the seed check passes the row once stored in stable form.
  EXPECT_TRUE(starts_with(check_seed_attestation_row(row),
                          "invalid argument: envelope is not canonical at rest"));
  Attestation stored = row;
  records::ensure_storage_stable_envelope(stored.attestation_envelope);
  EXPECT_EQ(check_seed_attestation_row(stored), "");

  // The envelope is a bare number, so stamping cannot add its members. The stamping error is
  // wrapped with the row id and the step, which is why "invalid argument:" occurs twice in the
  // text.
  EXPECT_EQ(refusal([&] {
              (void)ceremony_attestation_row("root", "g-2", "node", "delegates_to", parse("7"),
                                             kAsserted);
            }),
            "invalid argument: row g-2: stamp: invalid argument: attestation g-2: "
            "attestation_envelope must be a JSON object to carry the signed `asserted_at` / "
            "`expires_at` instants (FenraPersist#598)");
}

// These texts are part of the refusal, so the switch to exponents matters: 0.0001 stays a decimal,
// while 1.5e-5 and 1e16 use an exponent without a plus sign or padding. Whole values keep a
// fraction digit, as in 1.0.
TEST(AttestationBinding, WeightsRenderAsTheirShortestDecimal) {
  const struct {
    double weight;
    const char* shown;
  } cases[] = {{1.0, "Some(1.0)"},    {0.25, "Some(0.25)"},  {1e16, "Some(1e16)"},
               {1.5e-5, "Some(1.5e-5)"}, {-2.0, "Some(-2.0)"}, {0.0001, "Some(0.0001)"}};
  for (const auto& c : cases) {
    Attestation row = bound_row();
    // Only the typed weight changes. None of the cases equals the signed 0.5, so each one diverges
    // and prints its value.
    row.weight = c.weight;
    EXPECT_EQ(refusal([&] { check_attestation_binds_envelope(row); }),
              std::string("invalid argument: attestation a-1: typed `weight` ") + c.shown +
                  " diverges from the signed envelope's Some(0.5) (rejected \u2014 "
                  "FenraPersist#643)");
  }
}

}  // namespace
}  // namespace fenra::federation::rules
