/*
 * Feeds JSON texts to read_correlation and checks the resulting records, the refusal messages and
 * a second read of written output. The object inputs largely come from with(), which splices extra
 * members between a fixed head and a fixed last member, so a case states just the part it varies.
 * The last test empties fields of a record already read and checks which one
 * correlation_write_refusal names.
 */
#include "fenra/codecs/correlation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::Correlation;
using records::CorrelationRetentionPolicy;
using records::CorrelationStatus;
using records::CorrelationType;
using test_support::parse_message_of;
using test_support::without_position;

const std::string kHead =
    R"({"correlation_id":"c1","service_type":"llm","handler_name":"h","action_type":"speak",)"
    R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z",)";

// `members` must be empty or end in a comma, because the closing member follows it directly; kHead
// already ends in one.
std::string with(const std::string& members) {
  return kHead + members + R"("agent_occurrence_id":"a1"})";
}

TEST(CorrelationCodec, ReadsDefaultsAndOptionalMembers) {
  const Correlation bare = read_correlation(with(""));
  EXPECT_EQ(bare.status, CorrelationStatus::Pending);
  EXPECT_EQ(bare.correlation_type, CorrelationType::ServiceInteraction);
  EXPECT_EQ(bare.retention_policy, CorrelationRetentionPolicy::Raw);
  EXPECT_FALSE(bare.request_data);
  EXPECT_FALSE(bare.timestamp);
  // Null reads as absent in every optional member.
  EXPECT_EQ(read_correlation(with(R"("request_data":null,"tags":null,"metric_value":null,)"
                                  R"("timestamp":null,"span_id":null,)")),
            bare);

  // A variant may be an object with a null payload, the integer 3 reads as 3.0, and the unknown
  // member `x` is skipped. 12:00 at +02:00, with a blank in place of `T`, is the instant 10:00Z.
  const Correlation metric = read_correlation(
      with(R"("correlation_type":{"metric":null},"metric_name":"latency","metric_value":3,)"
           R"("status":"completed","retention_policy":"retained_indefinitely",)"
           R"("timestamp":"2024-05-01 12:00:00+02:00","tags":{"b":1,"a":[true]},"x":9,)"));
  EXPECT_EQ(metric.correlation_type, CorrelationType::Metric);
  EXPECT_EQ(metric.metric_value, 3.0);
  EXPECT_EQ(metric.status, CorrelationStatus::Completed);
  EXPECT_EQ(metric.retention_policy, CorrelationRetentionPolicy::RetainedIndefinitely);
  EXPECT_EQ(metric.timestamp, base::parse_rfc3339("2024-05-01T10:00:00Z"));
  EXPECT_EQ(read_correlation(write_correlation(metric)), metric);
  EXPECT_EQ(read_correlation(with(R"("timestamp":"2024-05-01t10:00:00utc",)")).timestamp,
            base::parse_rfc3339("2024-05-01T10:00:00Z"));

  // The array form carries all twenty values.
  const Correlation array = read_correlation(
      R"(["c1","llm","h","speak",null,null,"pending","2024-05-01T10:00:00Z",)"
      R"("2024-05-01T10:00:00Z","service_interaction",null,null,null,null,null,null,null,)"
      R"(null,"raw","a1"])");
  // The nulls match absent members, while status, type and retention policy spell out the words
  // the object form defaults to.
  EXPECT_EQ(array, bare);
}

TEST(CorrelationCodec, Refusals) {
  // A null message means that some refusal is required but its wording is left open. Unlike the
  // optional members, `status` may be absent but not null. The repeated correlation_id is a
  // duplicate because kHead already supplies one.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {with(R"("status":null,)"), "invalid type: null, expected enum CorrelationStatus"},
      {with(R"("status":"done",)"),
       "unknown variant `done`, expected one of `pending`, `active`, `completed`, `failed`, "
       "`cancelled`"},
      {with(R"("retention_policy":"Raw",)"),
       "unknown variant `Raw`, expected one of `raw`, `aggregated`, `summary`, "
       "`retained_indefinitely`"},
      {with(R"("timestamp":"2024-05-01T12:00:00",)"), nullptr},
      {with(R"("correlation_id":"again",)"), "duplicate field `correlation_id`"},
      {R"({"correlation_id":"c1"})", "missing field `service_type`"},
      {R"(["c1","llm","h","speak",null,null,"pending","2024-05-01T10:00:00Z",)"
       R"("2024-05-01T10:00:00Z","service_interaction",null,null,null,null,null,null,null,)"
       R"(null,"raw"])",
       "invalid length 19, expected struct Correlation with 20 elements"},
      {with("") + R"( {"second":1})", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = parse_message_of([&] { read_correlation(c.text); });
    if (c.message == nullptr) {
      EXPECT_FALSE(message.empty());
    } else {
      EXPECT_EQ(without_position(message), c.message);
    }
  }
}

// Fields are emptied from the latest checked to the earliest and stay empty, so each new answer
// proves that the earlier member wins over those already cleared.
TEST(CorrelationWriteRefusal, FirstEmptyRequiredMemberInOrder) {
  Correlation row = read_correlation(with(""));
  EXPECT_EQ(records::correlation_write_refusal(row), std::nullopt);
  row.service_type = " ";  // blanks are not empty
  EXPECT_EQ(records::correlation_write_refusal(row), std::nullopt);
  row.agent_occurrence_id.clear();
  EXPECT_EQ(records::correlation_write_refusal(row), "agent_occurrence_id required");
  row.handler_name.clear();
  EXPECT_EQ(records::correlation_write_refusal(row), "handler_name required");
  row.correlation_id.clear();
  EXPECT_EQ(records::correlation_write_refusal(row), "correlation_id required");
}

}  // namespace
}  // namespace fenra::codecs
