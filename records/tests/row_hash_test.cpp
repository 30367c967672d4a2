/*
 * Checks the two byte forms derived from a record: the row hash and the signing preimage. Both
 * leave out the top-level persist_row_hash, but they differ otherwise. The row hash also leaves
 * out the top-level consent_role and cuts timestamps to microseconds, while the signing form keeps
 * both in full. The tests edit copies of a record and look at which edits change which result.
 */
#include "fenra/records/row_hash.hpp"

#include <gtest/gtest.h>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/signing_value.hpp"
#include "test_support.hpp"

namespace fenra::records {
namespace {

namespace json = base::json;

// Digits past the sixth are cut, never rounded: .999999999 becomes .999999. Zeros left at the end
// are then dropped, so .123000456 becomes .123, and .000000789 loses the fraction and its point. A
// fraction that already has six digits is not rewritten, so .123000 keeps its zeros.
TEST(NormalizeTimestampPrecision, CutRule) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-05-01T12:00:00.123456789Z", "2026-05-01T12:00:00.123456Z"},
      {"2026-05-01T12:00:00.123000456Z", "2026-05-01T12:00:00.123Z"},
      {"2026-05-01T12:00:00.000000789Z", "2026-05-01T12:00:00Z"},
      {"2026-05-01T12:00:00.1234567+02:00", "2026-05-01T12:00:00.123456+02:00"},
      {"2026-05-01T12:00:00.000123456Z", "2026-05-01T12:00:00.000123Z"},
      {"2026-05-01T12:00:00.999999999-05:30", "2026-05-01T12:00:00.999999-05:30"},
      // Never touched: six digits or fewer, no fraction, or not a date-time.
      {"2026-05-01T12:00:00.123456Z", "2026-05-01T12:00:00.123456Z"},
      {"2026-05-01T12:00:00.123000Z", "2026-05-01T12:00:00.123000Z"},
      {"2026-05-01T12:00:00.5Z", "2026-05-01T12:00:00.5Z"},
      {"2026-05-01T12:00:00Z", "2026-05-01T12:00:00Z"},
      {"3.14159265", "3.14159265"},
      {"v1.1234567 build", "v1.1234567 build"},
      {"2026-05-01T12:00:00.1234567", "2026-05-01T12:00:00.1234567"},  // no offset
      {"2026-13-01T12:00:00.1234567Z", "2026-13-01T12:00:00.1234567Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The function changes the value in place, so each row works on its own one.
    json::Value v(c.in);
    normalize_timestamp_precision(v);
    EXPECT_EQ(v, json::Value(c.out));
  }

  // Inside arrays and objects at any depth; keys stay; numbers are not strings.
  json::Value nested = json::parse(
      R"({"2026-05-01T12:00:00.1234567Z":[{"at":"2026-05-01T12:00:00.1234567Z"}],"n":3.14159265})");
  // The key looks like a timestamp with seven digits and must survive, while the equal string used
  // as a value is cut.
  normalize_timestamp_precision(nested);
  EXPECT_EQ(
      nested,
      json::parse(
          R"({"2026-05-01T12:00:00.1234567Z":[{"at":"2026-05-01T12:00:00.123456Z"}],"n":3.14159265})"));
}

// Compares with stored results, so a change that altered the hash consistently everywhere would
// still be noticed.
TEST(PersistRowHash, MatchesTheIndependentComputation) {
  for (const auto& c : test::vectors().find("row_hashes")->as_array()) {
    EXPECT_EQ(compute_persist_row_hash(*c.find("value")),
              test::vector_string(c, "persist_row_hash"));
  }
}

TEST(PersistRowHash, LeavesOutTheHashAndConsentRoleAtTopLevelOnly) {
  const json::Value base = json::parse(
      R"({"key_id":"A1","scrub_timestamp":"2026-05-01T12:00:00.123456789Z","nested":{"consent_role":"x"}})");
  const std::string hash = compute_persist_row_hash(base);
  // A 256-bit digest in hex has 64 characters; the next check requires lowercase letters.
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Edits a copy and hashes it, so base stays the common starting point for the comparisons below.
  auto variant = [&](auto&& edit) {
    json::Value v = base;
    edit(v.as_object());
    return compute_persist_row_hash(std::move(v));
  };
  // Same hash: consent_role set or changed, persist_row_hash filled in, nanoseconds differing
  // beyond the sixth digit.
  EXPECT_EQ(variant([](json::Object& o) { o.set("consent_role", "peer"); }), hash);
  EXPECT_EQ(variant([](json::Object& o) { o.set("persist_row_hash", std::string(64, 'f')); }),
            hash);
  EXPECT_EQ(
      variant([](json::Object& o) { o.set("scrub_timestamp", "2026-05-01T12:00:00.123456001Z"); }),
      hash);
  // Different hash: a digit within microseconds, a nested consent_role, any other member.
  EXPECT_NE(
      variant([](json::Object& o) { o.set("scrub_timestamp", "2026-05-01T12:00:00.123457789Z"); }),
      hash);
  EXPECT_NE(variant([](json::Object& o) {
              o.set("nested", json::Object{{"consent_role", "y"}});
            }),
            hash);
  // Even an empty list counts: a member that is present but empty hashes differently from one that
  // is absent.
  EXPECT_NE(variant([](json::Object& o) { o.set("roles", json::Array{}); }), hash);
}

TEST(SigningValue, CoversEverythingButTheRowHash) {
  const json::Value record = json::parse(
      R"({"family_key_id":"fam","joined_at":"2026-05-01T12:00:00.123456789Z","consent_role":"peer","persist_row_hash":"","inner":{"persist_row_hash":"kept"}})");
  const std::string preimage = signing_preimage(record);
  // Timestamps keep every digit; consent_role and nested keys stay; the top-level hash goes.
  EXPECT_EQ(
      preimage,
      R"({"consent_role":"peer","family_key_id":"fam","inner":{"persist_row_hash":"kept"},"joined_at":"2026-05-01T12:00:00.123456789Z"})");

  // Filling in the row hash afterwards leaves the signed bytes as they were, so a signature made
  // before that step still fits.
  json::Value hashed = record;
  hashed.as_object().set("persist_row_hash", compute_persist_row_hash(record));
  EXPECT_EQ(signing_preimage(hashed), preimage);
  EXPECT_EQ(signing_value(hashed), signing_value(record));

  json::Value changed = record;
  // Only the ninth digit differs, 789 against 788. The signing form keeps it, while the row hash
  // sees .123456 in both.
  changed.as_object().set("joined_at", "2026-05-01T12:00:00.123456788Z");
  EXPECT_NE(signing_preimage(changed), preimage);
  // ...while the row hash, which cuts to microseconds, does not see that change.
  EXPECT_EQ(compute_persist_row_hash(changed), compute_persist_row_hash(record));

  json::Value broken = record;
  // 1e400 is beyond the range of a double, and canonical JSON writes numbers as doubles, so it has
  // no canonical form and must raise an error.
  broken.as_object().set("n", json::Number{"1e400"});
  const auto e = test::expect_throw<json::JcsError>([&] { signing_preimage(broken); });
  EXPECT_EQ(std::string(e.what()).rfind("jcs (rfc 8785): ", 0), 0u);
}

}  // namespace
}  // namespace fenra::records
