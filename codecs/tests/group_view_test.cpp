/*
 * Holds the JSON form of group references and group versions, in both directions. Records are
 * written through small string helpers, compared with the expected text, and read back to an equal
 * record. The two types treat absence differently: a reference leaves out its unset members, while
 * a version writes a null authorization but omits superseded_at. Texts with an unknown cohort
 * word, a missing required member or a version number that is too large end in ParseError.
 */
#include "fenra/codecs/group_view.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::GroupRef;
using records::GroupVersion;
using records::RosteredCohort;
using test_support::without_position;

// The codec appends to a string supplied by the caller, so this overload and the next start from
// an empty one and hand back the result.
std::string write(const GroupRef& group) {
  std::string out;
  write_group_ref(group, out);
  return out;
}

std::string write(const GroupVersion& version) {
  std::string out;
  write_group_version(version, out);
  return out;
}

TEST(GroupRefCodec, SelfLeavesOutItsAbsentMembersAndGroupsCarryThem) {
  const GroupRef self{RosteredCohort::self, "id-1", {}, {}, {}};
  EXPECT_EQ(write(self), R"({"cohort":"self","group_key_id":"id-1"})");
  EXPECT_EQ(read_group_ref_text(write(self)), self);

  // The founding time is given at offset +02:00 and written in UTC, so 12:00 becomes 10:00.
  // Reading it back still compares equal, because both texts name the same instant.
  const GroupRef family{RosteredCohort::family, "fam", "The Family", "quorum:2/3",
                        base::parse_rfc3339("2024-05-01T12:00:00+02:00")};
  EXPECT_EQ(write(family), R"({"cohort":"family","group_key_id":"fam","name":"The Family",)"
                           R"("consensus_protocol":"quorum:2/3",)"
                           R"("founded_at":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(read_group_ref_text(write(family)), family);
}

TEST(GroupRefCodec, EveryCohortWordRoundTripsAndOthersAreRefused) {
  for (auto cohort : {RosteredCohort::self, RosteredCohort::family, RosteredCohort::community,
                      RosteredCohort::affiliations}) {
    // The optional members are unset even for cohorts other than self, so reading must not insist
    // on a name, a protocol or a founding time.
    const GroupRef group{cohort, "g", {}, {}, {}};
    EXPECT_EQ(read_group_ref_text(write(group)).cohort, cohort);
    EXPECT_EQ(records::cohort_from_word(records::cohort_word(cohort)), cohort);
  }
  // Cohort words are matched with their case: "Family" is no cohort, in the word lookup or in the
  // JSON.
  EXPECT_EQ(records::cohort_from_word("Family"), std::nullopt);
  for (const char* text :
       {R"({"cohort":"Family","group_key_id":"g"})", R"({"cohort":"household","group_key_id":"g"})",
        R"({"group_key_id":"g"})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read_group_ref_text(text), base::json::ParseError);
  }
}

TEST(GroupVersionCodec, LiveAndSupersededVersionsRoundTrip) {
  GroupVersion live{records::Cohort::community,
                    "com",
                    3,
                    base::json::parse(R"({"community_key_id":"com"})"),
                    {},
                    {},
                    true};
  EXPECT_EQ(write(live), R"({"cohort":"community","group_key_id":"com","version":3,)"
                         R"("snapshot":{"community_key_id":"com"},"authorization":null,)"
                         R"("is_current":true})");
  EXPECT_EQ(read_group_version_text(write(live)), live);

  GroupVersion old = live;
  old.cohort = records::Cohort::affiliations;
  // This is the largest 32-bit value, 2^32 - 1, and it must survive the round trip; the next test
  // refuses the number one above it.
  old.version = 4294967295u;
  old.snapshot = base::json::Value();  // a snapshot that could not be serialized
  old.authorization = base::json::parse(R"({"envelope":{},"cosignatures":[]})");
  old.superseded_at = base::parse_rfc3339("2024-06-01T00:00:00Z");
  old.is_current = false;
  const std::string text = write(old);
  // These two finds check the members that differ in form from the live version: the null snapshot
  // is written and not dropped, and superseded_at now appears.
  EXPECT_NE(text.find(R"("snapshot":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("superseded_at":"2024-06-01T00:00:00Z")"), std::string::npos);
  EXPECT_EQ(read_group_version_text(text), old);
}

TEST(GroupVersionCodec, VersionBeyondThirtyTwoBitsIsRefused) {
  const std::string what = test_support::error_of<base::json::ParseError>([] {
    read_group_version_text(
        R"({"cohort":"family","group_key_id":"f","version":4294967296,"snapshot":{},)"
        R"("is_current":true})");
  });
  EXPECT_FALSE(what.empty());
  // The first 26 characters are exactly the text up to the closing backquote, which cuts off the
  // position. No authorization is given either, but the refusal names is_current.
  EXPECT_EQ(test_support::error_of<base::json::ParseError>([] {
              read_group_version_text(
                  R"({"cohort":"family","group_key_id":"f","version":1,"snapshot":{}})");
            }).substr(0, 26),
            "missing field `is_current`");
}

}  // namespace
}  // namespace fenra::codecs
