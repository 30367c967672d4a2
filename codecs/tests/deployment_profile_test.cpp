/*
 * Exercises the codecs for deployment profiles, correlation metadata and trace levels. Each can be
 * read from text or from a parsed json::Value, and written as text or as a Value; the tests hold
 * these paths against one another. Refusals met while reading text end in a line and column,
 * whereas those from a Value have no position, so the expected strings differ between the two
 * paths.
 */
#include "fenra/codecs/deployment_profile.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/trace_event.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::CorrelationMetadata;
using records::DeploymentProfile;
using records::TraceLevel;
using test_support::error_of;

TEST(DeploymentProfileCodec, ReadsAndWritesAllSixMembers) {
  const std::string full =
      R"({"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
      R"("deployment_type":"y","deployment_region":"eu","deployment_trust_mode":"m"})";
  struct Case {
    const char* text;
    // Can point into `full`, so that string must outlive the table and stay unmodified.
    const char* written;
  };
  // A region that is absent or null is written as null, so the output has six members in each
  // case. Empty strings are kept as values and not turned into null. The unknown `extra` is
  // skipped whatever it contains.
  const Case cases[] = {
      {R"({"deployment_trust_mode":"m","deployment_type":"y","deployment_domain":"d",)"
       R"("agent_template":"t","agent_role":"r","extra":[{}]})",
       R"({"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
       R"("deployment_type":"y","deployment_region":null,"deployment_trust_mode":"m"})"},
      {R"(["r","t","d","y","eu","m"])", full.c_str()},
      {R"(["","","","",null,""])",
       R"({"agent_role":"","agent_template":"","deployment_domain":"","deployment_type":"",)"
       R"("deployment_region":null,"deployment_trust_mode":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto profile = read_deployment_profile_text(c.text);
    ASSERT_TRUE(profile);
    EXPECT_EQ(write_deployment_profile(*profile), c.written);
    // Compares the optionals themselves: parsing to a Value first, or passing through
    // deployment_profile_value, must give the same profile as the direct text read.
    EXPECT_EQ(read_deployment_profile(json::parse(c.text)), profile);
    EXPECT_EQ(read_deployment_profile(deployment_profile_value(*profile)), profile);
  }
  // A JSON null means no profile and gives an empty optional, not a refusal.
  EXPECT_FALSE(read_deployment_profile_text("null"));
  EXPECT_FALSE(read_deployment_profile(json::Value()));
  // The Value path writes members sorted by name, so region and trust mode come before type here;
  // write_deployment_profile keeps its own order, with type first.
  EXPECT_EQ(json::write_compact(deployment_profile_value(*read_deployment_profile_text(full))),
            R"({"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
            R"("deployment_region":"eu","deployment_trust_mode":"m","deployment_type":"y"})");
}

TEST(DeploymentProfileCodec, RefusalTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the last character consumed: the null in the first case ends
  // at column 18. Missing members are reported at the closing brace, and the first one in table
  // order is named: the third text lacks both agent_template and deployment_type. A left-out
  // region is not an error in the object form.
  const Case cases[] = {
      {R"({"agent_role":null})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"agent_role":"r","agent_template":"t","deployment_domain":"d","deployment_type":"y"})",
       "missing field `deployment_trust_mode` at line 1 column 85"},
      {R"({"agent_role":"r","deployment_domain":"d","deployment_trust_mode":"m"})",
       "missing field `agent_template` at line 1 column 70"},
      // The region's element is required in the array form, even as the fifth of five.
      {R"(["r","t","d","y","eu"])",
       "invalid length 5, expected struct DeploymentProfile with 6 elements at line 1 column 22"},
      {R"(["r","t","d","y","eu","m",1])", "trailing characters at line 1 column 27"},
      {"true",
       "invalid type: boolean `true`, expected struct DeploymentProfile at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of([&] { read_deployment_profile_text(c.text); }), c.error);
  }
  // The same surplus element is worded differently here: the text reader stops at the seventh
  // element as trailing characters, while a parsed array already knows its length.
  EXPECT_EQ(
      error_of([] { read_deployment_profile(json::parse(R"(["r","t","d","y","eu","m",1])")); }),
      "invalid length 7, expected fewer elements in array");
}

TEST(CorrelationMetadataCodec, OnlyPresentFieldsAreWrittenInTableOrder) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Unlike a profile, metadata may come from an array that stops early; the remaining fields are
  // then absent. Absent and null fields are both left out of the output, so `["eu",null]` yields a
  // single member.
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "{}"},
      {R"(["eu",null])", R"({"deployment_region":"eu"})"},
      {R"({"user_longitude":"-122.4","user_latitude":"37.7","user_timezone":null,"x":1})",
       R"({"user_latitude":"37.7","user_longitude":"-122.4"})"},
      {R"(["eu","t","r","a","loc","tz","1","2"])",
       R"({"deployment_region":"eu","deployment_type":"t","agent_role":"r","agent_template":"a",)"
       R"("user_location":"loc","user_timezone":"tz","user_latitude":"1","user_longitude":"2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto metadata = read_correlation_metadata_text(c.text);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(write_correlation_metadata(*metadata), c.written);
    EXPECT_EQ(read_correlation_metadata(json::parse(c.text)), metadata);
    EXPECT_EQ(read_correlation_metadata(correlation_metadata_value(*metadata)), metadata);
  }
  // Null gives no metadata at all, whereas `{}` gives metadata with no fields set.
  EXPECT_FALSE(read_correlation_metadata_text(" null "));

  EXPECT_EQ(error_of([] { read_correlation_metadata_text(R"({"user_latitude":37.7})"); }),
            "invalid type: floating point `37.7`, expected a string at line 1 column 21");
  // Column 30 is the closing quote of the second key, so the repeat is refused before its value is
  // read, even though both values are equal.
  EXPECT_EQ(
      error_of([] { read_correlation_metadata_text(R"({"agent_role":"a","agent_role":"a"})"); }),
      "duplicate field `agent_role` at line 1 column 30");
  // Nine elements are one too many, but the first has the wrong type and is refused first. The
  // nine nulls below get past the eight fields, so there the surplus is found: eight times `null,`
  // after the bracket puts the ninth at column 42.
  EXPECT_EQ(error_of([] { read_correlation_metadata_text(R"([1,2,3,4,5,6,7,8,9])"); }),
            "invalid type: integer `1`, expected a string at line 1 column 2");
  EXPECT_EQ(error_of([] {
              read_correlation_metadata_text(R"([null,null,null,null,null,null,null,null,null])");
            }),
            "trailing characters at line 1 column 42");
}

TEST(TraceLevelCodec, WordsAndTheirOneMemberObjectForm) {
  EXPECT_EQ(read_trace_level_text(R"("generic")"), TraceLevel::Generic);
  EXPECT_EQ(read_trace_level_text(R"({"generic":null})"), TraceLevel::Generic);
  EXPECT_EQ(read_trace_level(json::Value("full_traces")), TraceLevel::FullTraces);
  std::string out;
  write_trace_level(TraceLevel::Detailed, out);
  EXPECT_EQ(out, R"("detailed")");
  EXPECT_EQ(trace_level_value(TraceLevel::FullTraces), json::Value("full_traces"));

  // Words are matched with their case, so `Detailed` is unknown although `detailed` is valid.
  EXPECT_EQ(error_of([] { read_trace_level_text(R"("Detailed")"); }),
            "unknown variant `Detailed`, expected one of `generic`, `detailed`, `full_traces` "
            "at line 1 column 10");
  EXPECT_EQ(error_of([] { read_trace_level(json::Value("full")); }),
            "unknown variant `full`, expected one of `generic`, `detailed`, `full_traces`");
  EXPECT_EQ(error_of([] { read_trace_level_text("2"); }),
            "invalid type: integer `2`, expected enum TraceLevel at line 1 column 1");
}

}  // namespace
}  // namespace fenra::codecs
