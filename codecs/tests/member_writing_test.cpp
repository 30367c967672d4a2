// The member-writing rules every record writer shares, checked against the writers records use.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/trace_features.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;

TEST(MemberWriting, InstantFractionsAreZeroThreeSixOrNineDigits) {
  struct Case {
    base::Instant at;
    const char* text;
  };
  // The pairs are seconds and nanoseconds. The shortest group of three digits that loses nothing
  // is used: 120,500,000 ns needs six digits and gives .120500, and one nanosecond more needs all
  // nine.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{0, 120'000'000}, "1970-01-01T00:00:00.120Z"},
      {{0, 120'500'000}, "1970-01-01T00:00:00.120500Z"},
      {{0, 120'500'001}, "1970-01-01T00:00:00.120500001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::format_rfc3339(c.at), c.text);
}

TEST(MemberWriting, StringsEscapeOnlyWhatJsonRequires) {
  std::string out;
  json::write_string("a\nb\x01/\xc3\xa9\"\\\b\f\r\t", out);
  EXPECT_EQ(out, "\"a\\nb\\u0001/\xc3\xa9\\\"\\\\\\b\\f\\r\\t\"");
}

TEST(MemberWriting, EnvelopeNonceAndAbsentMembers) {
  records::EdgeEnvelope envelope;
  // Sixteen different bytes show that the nonce is written as a list of numbers in index order.
  for (int i = 0; i < 16; ++i) envelope.nonce[i] = static_cast<std::uint8_t>(i);
  const std::string text = write_edge_envelope(envelope);
  EXPECT_NE(text.find(R"("nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15])"), std::string::npos);
  // The tail compared is 15 characters long, the exact length of `"signature":""}`, so a member
  // written after the signature would break it.
  EXPECT_EQ(text.find("in_reply_to"), std::string::npos);
  // Absent optionals are left out, not written as null: the text ends at the signature.
  EXPECT_EQ(text.substr(text.size() - 15), R"("signature":""})");
}

// Two lists, both empty in a default record, follow different rules: `roles` is written as `[]`,
// but `additional_scrubs` is left out. The rule belongs to the member, not to the list type.
TEST(MemberWriting, ListsLeftOutWhenEmptyOrWrittenEmpty) {
  records::KeyRecord record;
  const std::string text = write_key_record(record);
  EXPECT_NE(text.find(R"("roles":[])"), std::string::npos);
  EXPECT_EQ(text.find("additional_scrubs"), std::string::npos);
}

TEST(MemberWriting, NonFiniteFloatIsNullAndNullWrittenOptionalsStay) {
  records::Features features;
  // JSON has no token for NaN, so the writer has to replace it. The text writer and the value tree
  // are both checked for null.
  features.cost_estimate = std::numeric_limits<double>::quiet_NaN();
  const std::string text = write_features(features);
  EXPECT_NE(text.find(R"("cost_estimate":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("declared":{"agent_role":null,)"), std::string::npos);
  EXPECT_EQ(json::write_compact(features_value(features).as_object().find("cost_estimate")[0]),
            "null");
}

TEST(MemberWriting, ValueTreeOrdersMembersByNameTextKeepsDeclarationOrder) {
  records::Features features;
  const std::string text = write_features(features);
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind(R"({"declared":)", 0), 0u);
  const std::string value = json::write_compact(features_value(features));
  // In the tree `component_blobs` and `cost_estimate` come before `declared`, though the text
  // starts with `declared`. Code comparing the two outputs as strings would see a difference where
  // the members are the same.
  EXPECT_EQ(value.rfind(R"({"component_blobs":{},"cost_estimate":0.0,"declared":)", 0), 0u) << value;
}

}  // namespace
}  // namespace fenra::codecs
