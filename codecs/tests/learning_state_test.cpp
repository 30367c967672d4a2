/*
 * Pins the learning state codec, which reads an object, an array or null and writes an object in
 * field order. Two helpers run the same text through the text reader and the parsed-value reader
 * and demand the same record or the same refusal, so a case written once covers both. Faults that
 * are checked on text alone call that reader directly. The sample record and the text constant
 * describe the same state and must be changed together.
 */
#include "fenra/codecs/learning_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::LearningState;
using test_support::parse_message_of;

// The rate 0.1 is held in 32 bits and must be written with the fewest digits that give that float
// back; widened to a double it would print as 0.10000000149011612. The first count is the largest
// u64, which a signed or floating path would spoil.
const std::string kWritten =
    R"({"effectiveness":0.1,"false_positive_rate":1.0,"true_positive_count":18446744073709551615,)"
    R"("false_positive_count":0,"last_triggered":"2024-05-01T10:00:00Z","created_at":)"
    R"("2024-05-01T09:00:00Z","created_by":"ops","enabled":true})";

// The values are positional, so they depend on the order in which the struct declares its fields.
LearningState sample() {
  return {0.1f,
          1.0f,
          18446744073709551615u,
          0,
          base::parse_rfc3339("2024-05-01T10:00:00Z"),
          base::parse_rfc3339("2024-05-01T09:00:00Z"),
          "ops",
          true};
}

// Both readers agree on the record; a refusal's text is the same, the value reader's unplaced.
std::optional<LearningState> both(const std::string& text) {
  const std::optional<LearningState> from_text = read_learning_state_text(text);
  EXPECT_EQ(read_learning_state_value(base::json::parse(text)), from_text) << text;
  return from_text;
}

// If the value reader accepts the text, from_value stays empty and the comparison fails, so a
// refusal by just one reader is caught.
std::string refusal(const std::string& text) {
  const std::string from_text = parse_message_of([&] { read_learning_state_text(text); });
  std::string from_value;
  try {
    read_learning_state_value(base::json::parse(text));
  } catch (const ValueReadError& e) {
    from_value = e.what();
  }
  EXPECT_EQ(from_text, from_value) << text;
  return from_text;
}

TEST(LearningStateCodec, ReadsObjectArrayAndNull) {
  EXPECT_EQ(both(kWritten), sample());
  EXPECT_EQ(write_learning_state(sample()), kWritten);
  EXPECT_EQ(read_learning_state_value(learning_state_value(sample())), sample());
  // A null document is a successful read with no record, not an error.
  EXPECT_EQ(both("null"), std::nullopt);

  // Leaving last_triggered out of the object or giving null for it in the array both read as
  // empty. The object also shows that member order is free, that a whole number serves as a rate,
  // and that an unknown member is skipped.
  LearningState never = sample();
  never.last_triggered.reset();
  never.effectiveness = 0.5f;
  EXPECT_EQ(both(R"({"enabled":true,"created_by":"ops","created_at":"2024-05-01T09:00:00Z",)"
                 R"("false_positive_count":0,"true_positive_count":18446744073709551615,)"
                 R"("false_positive_rate":1,"effectiveness":0.5,"other":{}})"),
            never);
  EXPECT_EQ(both(R"([0.5,1,18446744073709551615,0,null,"2024-05-01T09:00:00Z","ops",true])"),
            never);
  // A rate wider than 32 bits is narrowed.
  EXPECT_EQ(both(R"([0.1000000000001,1,18446744073709551615,0,"2024-05-01T10:00:00Z",)"
                 R"("2024-05-01T09:00:00Z","ops",true])"),
            sample());
}

TEST(LearningStateCodec, Refusals) {
  // Replaces the first match, and the searched text must be present, since replace throws when
  // given npos. The boolean case searches for true with the closing brace because the bare word
  // occurs earlier, inside true_positive_count.
  auto with = [](std::string_view from, std::string_view to) {
    std::string text = kWritten;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // 18446744073709551616 is one above the largest u64 and is reported as an integer out of range,
  // while 2.5 is reported as the wrong type. The array of seven lacks its last element, enabled,
  // which is required.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {R"("x")", "invalid type: string \"x\", expected struct LearningState"},
      {with("18446744073709551615", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("18446744073709551615", "2.5"), "invalid type: floating point `2.5`, expected u64"},
      {with("18446744073709551615", "18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {with("true}", "1}"), "invalid type: integer `1`, expected a boolean"},
      {with("0.1", "\"0.1\""), "invalid type: string \"0.1\", expected f32"},
      {with(R"("created_by":"ops",)", ""), "missing field `created_by`"},
      {R"([0.5,1,1,0,null,"2024-05-01T09:00:00Z","ops"])",
       "invalid length 7, expected struct LearningState with 8 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(c.text), c.message);
  }
  // A repeated member and a ninth value: the text reader sees what a parsed value cannot hold.
  EXPECT_EQ(
      parse_message_of([&] {
        read_learning_state_text(with(R"("enabled":true)", R"("enabled":true,"enabled":false)"));
      }),
      "duplicate field `enabled`");
  // Checks that some message comes back, without fixing its wording.
  EXPECT_NE(parse_message_of([] {
              read_learning_state_text(R"([0.5,1,1,0,null,"2024-05-01T09:00:00Z","ops",true,9])");
            }),
            "");
}

}  // namespace
}  // namespace fenra::codecs
